// The window when the Q418 goes away in the middle of a transfer: the failure
// is reported, the window stays usable, and once the device is back "Init Com."
// brings the window back to a working state without restarting the program.
//
// COM1 is mapped to a fixed symlink in the program folder; each simulated
// device (the first, and the one that comes back) points it at its own pty,
// as a device plugged in again appears under the same port name.
#include <QAction>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QThread>
#include <QTreeWidget>
#include <fstream>

#include "WindowHarness.h"
#include "link/ComQ418.h"
#include "window/ProtocolStatus.h"
#include "window/Settings.h"

namespace q418::window::test {
namespace {

// Large enough for several 1 KB blocks, so the hang-up falls inside the data.
std::string BigContents(char seed) {
  std::string data(6 * 1024, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(seed + i % 23);
  return data;
}

const std::vector<std::pair<std::string, std::string>> kDeviceFiles{
    {"PROG1.Q4I", "(FIRST)\nG0 X0\n"}, {"STEP2.Q4U", "(STEPS)\n"}, {"BIG.Q4I", BigContents('a')}};

class DeviceLostTest : public WindowTest {
 protected:
  std::string PortLink() const { return Dir() + "ttyQ418"; }

  // A simulated device behind the COM1 symlink holding kDeviceFiles; the one
  // before it, if any, is stopped first (which removes its symlink).
  void PlugDevice(const sim::SimulatorOptions& base = {}) {
    if (sim_) sim_->Stop();
    sim::SimulatorOptions options = base;
    options.linkPath = PortLink();
    sim_ = std::make_unique<sim::Simulator>(options);
    sim_->Start();
    for (const auto& [name, contents] : kDeviceFiles) sim_->PutFile(name, contents);
  }

  void StartConnected() {
    PlugDevice();
    std::ofstream(Dir() + "Q418File.ini") << "[Ports]\nCOM1=" << PortLink() << "\n";
    CreateForm();
    ASSERT_EQ(ComState, 0);
    ASSERT_EQ(RowNames(), QStringList({"BIG.Q4I", "PROG1.Q4I", "STEP2.Q4U"}));
  }

  void HangUpAfterBlocks(std::uint32_t blocks) {
    sim::SimulatorOptions o = sim_->Options();
    o.hangUpAfterBlocks = blocks;
    sim_->SetOptions(o);
  }

  // The state in which the operator can start any command again.
  void ExpectUsable() {
    for (QWidget* w :
         std::initializer_list<QWidget*>{form_->RefreshCmd, form_->SendCmd, form_->GetCmd,
                                         form_->DelCmd, form_->FilterBox, form_->DirList})
      EXPECT_TRUE(w->isEnabled()) << w->metaObject()->className();
    EXPECT_TRUE(form_->ComMenu->menuAction()->isEnabled());
    EXPECT_TRUE(form_->FileMenu->menuAction()->isEnabled());
    EXPECT_TRUE(form_->DirList->isVisible());
    EXPECT_FALSE(form_->Link().TransferInProgress());
    auto* progress = form_->findChild<TProtocolStatus*>();
    EXPECT_TRUE(progress == nullptr || !progress->isVisible());
  }
};

struct LostCase {
  const char* name;
  bool send;            // Send File of a local file, else Get File of BIG.Q4I
  bool listingCleared;  // what the failed workflow leaves of the listing
};

void PrintTo(const LostCase& c, std::ostream* os) {
  *os << c.name;
}

class DeviceLostDuringTransfer : public DeviceLostTest,
                                 public ::testing::WithParamInterface<LostCase> {};

TEST_P(DeviceLostDuringTransfer, ReportedThenUsableThenReconnected) {
  const LostCase& c = GetParam();
  StartConnected();
  const std::string upload = BigContents('A');
  WriteLocal("UPLOAD.Q4I", upload);
  HangUpAfterBlocks(2);

  if (c.send) {
    prompts_->openAnswers.push_back({LocalPath("UPLOAD.Q4I")});
    form_->SendCmd->click();
  } else {
    SelectRows({"BIG.Q4I"});
    prompts_->saveAnswers.push_back(LocalPath("BIG.Q4I"));
    form_->GetCmd->click();
  }
  // The simulator notes the hang-up just after closing the line, so the window
  // may have seen it first.
  QDeadlineTimer noted(5000);
  while (!sim_->Stats().hungUp && !noted.hasExpired()) QThread::msleep(5);
  ASSERT_TRUE(sim_->Stats().hungUp) << "the device did not go away during the transfer";

  // One warning, in the workflows' "<code> - <message>" form, with the
  // transfer failure's code; it stays in the status bar.
  const QStringList warnings = prompts_->Texts(Shown::Warning);
  ASSERT_EQ(warnings.size(), 1) << warnings.join(" | ").toStdString();
  EXPECT_TRUE(warnings[0].startsWith("3 - ")) << warnings[0].toStdString();
  const QString lostNote = "(the serial device was lost: unplugged or switched off)";
  EXPECT_TRUE(warnings[0].endsWith(lostNote)) << warnings[0].toStdString();
  EXPECT_EQ(StatusText(), warnings[0]);
  EXPECT_EQ(ComState, 0);  // a transfer failure leaves the state to the next refresh
  ExpectUsable();
  if (c.listingCleared) {
    EXPECT_EQ(form_->DirList->topLevelItemCount(), 0);
    EXPECT_TRUE(form_->DNbrBox->text().isEmpty());
    EXPECT_TRUE(form_->FNbrBox->text().isEmpty());
    EXPECT_TRUE(form_->DirFreeBox->text().isEmpty());
  } else {
    EXPECT_EQ(RowNames(), QStringList({"BIG.Q4I", "PROG1.Q4I", "STEP2.Q4U"}));
    EXPECT_EQ(form_->FNbrBox->text(), "3");
    EXPECT_FALSE(ReadLocal("BIG.Q4I").has_value()) << "a broken get left a file under its name";
  }

  // The list still answers without the device: a header click rebuilds the
  // rows from the entries the link holds from the last listing.
  ClickHeader(0);
  EXPECT_EQ(RowNames(), QStringList({"STEP2.Q4U", "PROG1.Q4I", "BIG.Q4I"}));
  ClickHeader(0);

  // A Refresh against the vanished device fails with a link failure and
  // blocks the device commands until the next initialisation.
  form_->RefreshCmd->click();
  ASSERT_EQ(prompts_->Texts(Shown::Warning).size(), 2);
  const QString refreshWarning = prompts_->Texts(Shown::Warning).last();
  EXPECT_GT(ComState, 2);
  EXPECT_TRUE(refreshWarning.startsWith(QString::number(ComState - 2) + " - "))
      << refreshWarning.toStdString() << " with ComState " << ComState;
  EXPECT_TRUE(refreshWarning.endsWith(lostNote)) << refreshWarning.toStdString();
  ExpectUsable();
  form_->RefreshCmd->click();
  EXPECT_EQ(prompts_->Texts(Shown::Warning).last(), "Please init communication");

  // The device comes back under the same port name; Init Com. reconnects.
  PlugDevice();
  const std::size_t shownBefore = prompts_->shown.size();
  form_->InitCom->trigger();
  EXPECT_EQ(ComState, 0);
  EXPECT_EQ(prompts_->shown.size(), shownBefore) << prompts_->shown.back().text.toStdString();
  EXPECT_EQ(form_->VerBox->text(), "Q418 V2.10 SIM");
  EXPECT_EQ(RowNames(), QStringList({"BIG.Q4I", "PROG1.Q4I", "STEP2.Q4U"}));
  EXPECT_EQ(form_->FNbrBox->text(), "3");
  EXPECT_EQ(form_->DNbrBox->text(), "3");
  EXPECT_EQ(StatusText(), "Ready");
  ExpectUsable();

  // And the transfer that failed now goes through.
  if (c.send) {
    prompts_->openAnswers.push_back({LocalPath("UPLOAD.Q4I")});
    form_->SendCmd->click();
    EXPECT_EQ(sim_->ReadFile("UPLOAD.Q4I"), upload);
    EXPECT_EQ(RowNames(), QStringList({"BIG.Q4I", "PROG1.Q4I", "STEP2.Q4U", "UPLOAD.Q4I"}));
  } else {
    SelectRows({"BIG.Q4I"});
    prompts_->saveAnswers.push_back(LocalPath("BIG.Q4I"));
    form_->GetCmd->click();
    EXPECT_EQ(ReadLocal("BIG.Q4I"), BigContents('a'));
  }
  EXPECT_EQ(prompts_->shown.size() - shownBefore, 1u);  // only the file dialog
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceLostDuringTransfer,
                         ::testing::Values(LostCase{"Send", true, true},
                                           LostCase{"Get", false, false}),
                         [](const ::testing::TestParamInfo<LostCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace q418::window::test
