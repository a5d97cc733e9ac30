// Send File, Get File and Delete File against the simulated Q418, with the
// progress window seen during a transfer.
#include <QAction>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <array>

#include "WindowHarness.h"
#include "link/ComQ418.h"
#include "window/ProtocolStatus.h"
#include "window/Settings.h"

namespace q418::window::test {
namespace {

// Declaring StartWith here hides the harness's own, which also takes simulator options, so each
// test of this fixture starts with the default ones.
class TransferTest : public WindowTest {
 protected:
  // The files go in before CreateForm, so the window's first listing already shows them. A failed
  // check here ends only this helper, not the calling test.
  void StartWith(const std::vector<std::pair<std::string, std::string>>& files) {
    StartSimulator();
    for (const auto& [name, contents] : files) sim_->PutFile(name, contents);
    CreateForm();
    ASSERT_EQ(ComState, 0);
  }
};

TEST_F(TransferTest, SendCancelledDoesNothing) {
  StartWith({{"A.Q4I", "a\n"}});
  // Combo box indexes start at 0 and the dialog's filter positions at 1, so index 2 here must come
  // back as 3.
  form_->FilterBox->setCurrentIndex(2);
  const std::size_t commands = sim_->ReceivedCommands().size();
  form_->StatusText->setText("before");
  form_->SendCmd->click();
  ASSERT_EQ(prompts_->shown.size(), 1u);
  EXPECT_EQ(prompts_->shown[0].kind, Shown::Open);
  EXPECT_EQ(prompts_->shown[0].filterPosition, 3);  // "ISO + MultiStep": the third filter
  EXPECT_EQ(StatusText(), "before");
  EXPECT_EQ(sim_->ReceivedCommands().size(), commands);
}

// One local name is in lower case to show the conversion. OLD.Q4I separates the new listing, which
// holds all three files, from the selection, which holds just the two that were sent.
TEST_F(TransferTest, SendStoresUnderUpperCaseNamesAndSelectsThem) {
  StartWith({{"OLD.Q4I", "old\n"}});
  WriteLocal("prog7.q4i", "(SEVEN)\nG1 X7\n");
  WriteLocal("NEW2.Q4U", "(TWO)\n");
  prompts_->openAnswers.push_back({LocalPath("prog7.q4i"), LocalPath("NEW2.Q4U")});
  form_->SendCmd->click();
  EXPECT_TRUE(prompts_->Texts(Shown::Warning).isEmpty());
  EXPECT_EQ(sim_->ReadFile("PROG7.Q4I"), "(SEVEN)\nG1 X7\n");
  EXPECT_EQ(sim_->ReadFile("NEW2.Q4U"), "(TWO)\n");
  EXPECT_EQ(RowNames(), QStringList({"NEW2.Q4U", "OLD.Q4I", "PROG7.Q4I"}));
  EXPECT_EQ(SelectedRowNames(), QStringList({"NEW2.Q4U", "PROG7.Q4I"}));
  EXPECT_EQ(form_->FNbrBox->text(), "3");
  EXPECT_EQ(StatusText(), "Ready");
  EXPECT_EQ(form_->Link().SentFiles, 2u);
}

TEST_F(TransferTest, SendStopsAtTheFailingFileAndClearsTheListing) {
  StartWith({{"OLD.Q4I", "old\n"}});
  WriteLocal("ONE.Q4I", "1\n");
  WriteLocal("THREE.Q4I", "3\n");
  // MISSING.Q4I is never written to the folder, so the batch of three breaks at its second entry:
  // ONE.Q4I is already stored, THREE.Q4I must not be.
  prompts_->openAnswers.push_back(
      {LocalPath("ONE.Q4I"), LocalPath("MISSING.Q4I"), LocalPath("THREE.Q4I")});
  form_->SendCmd->click();
  EXPECT_EQ(prompts_->Texts(Shown::Warning), QStringList{"11 - Non-existent file selected"});
  EXPECT_EQ(StatusText(), "11 - Non-existent file selected");
  EXPECT_TRUE(sim_->ReadFile("ONE.Q4I").has_value());
  EXPECT_FALSE(sim_->ReadFile("THREE.Q4I").has_value());
  EXPECT_TRUE(form_->DirFreeBox->text().isEmpty());
  EXPECT_TRUE(form_->FNbrBox->text().isEmpty());
  EXPECT_TRUE(form_->DNbrBox->text().isEmpty());
  EXPECT_EQ(form_->DirList->topLevelItemCount(), 0);
  EXPECT_FALSE(form_->DirSizeBox->text().isEmpty());  // not among what is cleared
  EXPECT_EQ(ComState, 0);                             // a refresh is available at once

  form_->RefreshCmd->click();
  EXPECT_EQ(RowNames(), QStringList({"OLD.Q4I", "ONE.Q4I"}));
}

TEST_F(TransferTest, ProgressWindowDuringATransfer) {
  StartWith({});
  // 48 KiB are 393216 bits, which sent as they are at 115200 baud take over three seconds, against
  // a probe that looks every 10 ms.
  std::string big(48 * 1024, '\0');
  // The letters repeat every 26 bytes (0 gives A, 25 gives Z, 26 gives A again), so a dropped or
  // doubled byte puts the rest out of step and fails the comparison at the end.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('A' + i % 26);
  WriteLocal("BIGFILE.Q4I", big);
  sim::SimulatorOptions slow = sim_->Options();
  slow.baud = 115200;  // paced, so the transfer spans several refreshes
  sim_->SetOptions(slow);
  prompts_->openAnswers.push_back({LocalPath("BIGFILE.Q4I")});

  bool seenVisible = false;
  bool centred = false;
  QString fileNameShown;
  QTimer probe;
  // click() below returns only when the transfer is over, so the window is observed from a timer
  // that fires meanwhile. The child is looked up at each tick because it may not exist yet, and
  // ticks without a visible window are skipped.
  QObject::connect(&probe, &QTimer::timeout, [&] {
    auto* status = form_->findChild<TProtocolStatus*>();
    if (!status || !status->isVisible()) return;
    seenVisible = true;
    fileNameShown = status->ValueText("File name:");
    // The centres may differ by a few pixels: 2 off both ways still passes (2 + 2 = 4), 3 and 2
    // does not.
    centred =
        (status->frameGeometry().center() - form_->frameGeometry().center()).manhattanLength() <= 4;
  });
  probe.start(10);
  form_->SendCmd->click();
  probe.stop();
  EXPECT_TRUE(prompts_->Texts(Shown::Warning).isEmpty());
  EXPECT_TRUE(seenVisible);
  EXPECT_TRUE(centred);
  EXPECT_EQ(fileNameShown, "BIGFILE.Q4I");
  auto* status = form_->findChild<TProtocolStatus*>();
  ASSERT_NE(status, nullptr);
  EXPECT_FALSE(status->isVisible());
  EXPECT_EQ(sim_->ReadFile("BIGFILE.Q4I"), big);
}

// The device's text is ISO 8859-1: rows show each byte as its character,
// and Get and Delete send the name's bytes exactly as listed. The progress
// window names the file being fetched.
TEST_F(TransferTest, DeviceTextRowsAndExactNames) {
  // The literal is split because a hex escape takes every hex digit that follows, and the B of BUT
  // is one; the same holds for the B after the escape character below.
  std::string big = "(D\xC9" "BUT)\r\n";
  big.resize(48 * 1024, 'G');
  StartWith({{"CAF\xC9.Q4I", big}, {"A\x1b" "B.Q4I", "(ESC)\r\n"}});
  const QString cafe = QString::fromUtf8("CAF\u00C9");
  EXPECT_EQ(RowNames(), QStringList({QString("A") + QChar(0x1B) + "B.Q4I", cafe + ".Q4I"}));
  // Rows come sorted by name, so the file put in first is in row 1, after the one starting with A.
  // Its content column shows the first line's comment without the parentheses.
  const auto* row = form_->DirList->topLevelItem(1);
  EXPECT_EQ(row->text(2), QString::fromUtf8("D\u00C9" "BUT"));

  sim::SimulatorOptions slow = sim_->Options();
  slow.baud = 115200;  // paced, so the transfer spans several refreshes
  sim_->SetOptions(slow);
  QString fileNameShown;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    auto* status = form_->findChild<TProtocolStatus*>();
    if (status && status->isVisible()) fileNameShown = status->ValueText("File name:");
  });
  SelectRows({cafe + ".Q4I"});
  prompts_->saveAnswers.push_back(LocalPath(cafe + ".Q4I"));
  probe.start(10);
  form_->GetCmd->click();
  probe.stop();
  EXPECT_TRUE(prompts_->Texts(Shown::Warning).isEmpty()) << prompts_->Texts(Shown::Warning).join("|").toStdString();
  // The byte C9 must go out as it was listed; as UTF-8 the letter would be the two bytes C3 89.
  // This is also the last command, so Get does not read the listing again.
  EXPECT_EQ(sim_->ReceivedCommands().back(), "FILE CAF\xC9.Q4I R");
  EXPECT_EQ(ReadLocal(cafe + ".Q4I"), big);
  EXPECT_EQ(fileNameShown, cafe + ".Q4I") << "the target's name, not the hidden file's";

  SelectRows({cafe + ".Q4I"});
  prompts_->confirmAnswers = {mrYes};
  form_->DelCmd->click();
  EXPECT_EQ(prompts_->Texts(Shown::Confirm).last(), "Do you want to delete : " + cafe + ".Q4I");
  EXPECT_TRUE(prompts_->Texts(Shown::Warning).isEmpty());
  EXPECT_EQ(sim_->FileNames(), std::vector<std::string>{"A\x1b" "B.Q4I"});
}

TEST_F(TransferTest, GetProposesNameFolderAndFilter) {
  StartWith({{"PROG1.Q4I", "p1\n"}, {"BRK1.BRK", "b\n"}, {"CONF.INI", "c\n"}});
  SelectRows({"PROG1.Q4I"});
  prompts_->saveAnswers.push_back(LocalPath("PROG1.Q4I"));
  form_->GetCmd->click();
  ASSERT_EQ(prompts_->shown.size(), 1u);
  EXPECT_EQ(prompts_->shown[0].text, "PROG1.Q4I");  // first Get of the run: the bare name
  EXPECT_EQ(prompts_->shown[0].filterPosition, 1);
  EXPECT_EQ(ReadLocal("PROG1.Q4I"), "p1\n");

  SelectRows({"BRK1.BRK"});
  prompts_->saveAnswers.push_back(std::nullopt);  // cancelled
  form_->GetCmd->click();
  EXPECT_EQ(prompts_->shown.back().text, LocalPath("BRK1.BRK"));  // folder of the last Get
  EXPECT_EQ(prompts_->shown.back().filterPosition, 6);
  EXPECT_FALSE(ReadLocal("BRK1.BRK").has_value());

  // The order of these names does not matter: SelectRows marks rows, and BRK1.BRK comes before
  // CONF.INI in the list, so the dialog is about BRK1.BRK.
  SelectRows({"CONF.INI", "BRK1.BRK"});
  prompts_->saveAnswers.push_back(LocalPath("renamed.brk"));
  form_->GetCmd->click();
  EXPECT_EQ(prompts_->shown.back().text, LocalPath("BRK1.BRK"));  // the first selected row
  EXPECT_EQ(prompts_->shown.back().filterPosition, 6);
  EXPECT_EQ(ReadLocal("renamed.brk"), "b\n");  // the confirmed name
  EXPECT_EQ(ReadLocal("CONF.INI"), "c\n");     // the others under their own names
  // The count runs on from one Get to the next: PROG1.Q4I, then the two of the last batch; the
  // cancelled Get adds nothing.
  EXPECT_EQ(form_->Link().ReceivedFiles, 3u);
  EXPECT_TRUE(prompts_->Texts(Shown::Warning).isEmpty());
}

// One run of the overwrite questions: the answers in the order given, how many questions must
// appear, and which of the four files end up with the device's contents.
struct OverwriteCase {
  // Becomes part of the test's name, so it must be unique among the cases and hold only letters,
  // digits or underscores.
  const char* name;
  std::vector<int> answers;
  int questions;
  std::array<bool, 4> replaced;  // A, B, C, D
};

// GoogleTest finds this by the argument's type and prints the case's name in messages instead of
// its raw bytes.
void PrintTo(const OverwriteCase& c, std::ostream* os) {
  *os << c.name;
}

class GetOverwrite : public TransferTest, public ::testing::WithParamInterface<OverwriteCase> {};

TEST_P(GetOverwrite, AnswersAcrossABatch) {
  const OverwriteCase& c = GetParam();
  StartWith(
      {{"A.Q4I", "new A\n"}, {"B.Q4I", "new B\n"}, {"C.Q4I", "new C\n"}, {"D.Q4I", "new D\n"}});
  const QStringList names{"A.Q4I", "B.Q4I", "C.Q4I", "D.Q4I"};
  // Each file already exists locally with other contents, so each one would raise a question
  // unless an earlier answer settles it.
  for (const QString& n : names) WriteLocal(n, "old\n");
  SelectRows(names);
  prompts_->saveAnswers.push_back(LocalPath("A.Q4I"));
  prompts_->confirmAnswers.assign(c.answers.begin(), c.answers.end());
  form_->GetCmd->click();

  const QStringList asked = prompts_->Texts(Shown::ConfirmAll);
  ASSERT_EQ(asked.size(), c.questions);
  EXPECT_EQ(asked[0],
            "Overwrite file : " + LocalPath("A.Q4I") + "\r\n\r\nReplace with : Q418 :\\A.Q4I\r\n");
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i].toStdString());
    EXPECT_EQ(ReadLocal(names[i]), c.replaced[i] ? "new " + names[i].left(1).toStdString() + "\n"
                                                 : std::string("old\n"));
  }
  EXPECT_TRUE(prompts_->Texts(Shown::Warning).isEmpty());
  EXPECT_EQ(RowNames().size(), 4);  // Get changes nothing on the screen
}

// YesNoCancel replaces A, keeps B, and Cancel at C leaves both C and D old, with no question for
// D. All covers the current file and the rest: given at B in NoThenAll, it replaces B, C and D
// after two questions. Yes counts for one file, hence the four questions in YesAsksAgain.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetOverwrite,
    ::testing::Values(
        OverwriteCase{"YesNoCancel", {mrYes, mrNo, mrCancel}, 3, {true, false, false, false}},
        OverwriteCase{"AllAtOnce", {mrAll}, 1, {true, true, true, true}},
        OverwriteCase{"NoThenAll", {mrNo, mrAll}, 2, {false, true, true, true}},
        OverwriteCase{"YesAsksAgain", {mrYes, mrYes, mrYes, mrNo}, 4, {true, true, true, false}}),
    [](const ::testing::TestParamInfo<OverwriteCase>& param) {
      return std::string(param.param.name);
    });

TEST_F(TransferTest, GetFailureEndsTheBatchAndKeepsTheScreen) {
  StartWith({{"A.Q4I", "a\n"}, {"B.Q4I", "b\n"}, {"C.Q4I", "c\n"}});
  SelectRows({"A.Q4I", "B.Q4I", "C.Q4I"});
  // The row for B.Q4I stays, so Get still asks for it: A.Q4I is fetched, B.Q4I fails, C.Q4I is not
  // fetched. Unlike after a failed Send or Delete, the rows and figures remain.
  sim_->RemoveFile("B.Q4I");  // gone from the Q418 since the listing
  prompts_->saveAnswers.push_back(LocalPath("A.Q4I"));
  form_->GetCmd->click();
  const QStringList warnings = prompts_->Texts(Shown::Warning);
  ASSERT_EQ(warnings.size(), 1);
  EXPECT_TRUE(warnings[0].startsWith("2 - ")) << warnings[0].toStdString();
  EXPECT_EQ(ReadLocal("A.Q4I"), "a\n");
  EXPECT_FALSE(ReadLocal("C.Q4I").has_value());
  EXPECT_EQ(RowNames().size(), 3);
  EXPECT_FALSE(form_->FNbrBox->text().isEmpty());
}

TEST_F(TransferTest, GetRefusesNamesThatLeaveTheFolder) {
  StartWith({{"A.Q4I", "a\n"}});
  // Rows as a damaged listing could give them; the first is the operator's.
  form_->DirList->addTopLevelItem(new QTreeWidgetItem(QStringList{"../EVIL", "Q4I", ""}));
  // A.Q4I is the first selected row and takes the name from the dialog. The second would be saved
  // under its own name, which joined to the folder leads to the parent of the temporary folder.
  SelectRows({"A.Q4I", "../EVIL.Q4I"});
  prompts_->saveAnswers.push_back(LocalPath("A.Q4I"));
  form_->GetCmd->click();
  EXPECT_EQ(prompts_->Texts(Shown::Warning), QStringList{"Invalid file name : ../EVIL.Q4I"});
  EXPECT_EQ(ReadLocal("A.Q4I"), "a\n");
  EXPECT_FALSE(QFileInfo::exists(LocalPath("../EVIL.Q4I")));
}

// A name with CR in it (a damaged listing could give one) would end the
// command line early and make its rest a command of its own.
TEST_F(TransferTest, NamesWithControlBytesNeverReachTheDevice) {
  StartWith({{"A.Q4I", "a\n"}});
  auto* row = new QTreeWidgetItem(QStringList{"X\rDEL A", "Q4I", ""});
  // The name is also set as bytes, extension included, beside the column text. Put into Get's
  // command it would give FILE X, then after the CR a second line, DEL A.Q4I R.
  row->setData(0, TFileForm::kDeviceNameRole, QByteArray("X\rDEL A.Q4I"));
  form_->DirList->addTopLevelItem(row);
  const std::size_t commandsBefore = sim_->ReceivedCommands().size();
  SelectRows({"X\rDEL A.Q4I"});
  prompts_->saveAnswers.push_back(LocalPath("X.Q4I"));
  form_->GetCmd->click();
  SelectRows({"X\rDEL A.Q4I"});
  prompts_->confirmAnswers = {mrYes};
  form_->DelCmd->click();
  const QStringList warnings = prompts_->Texts(Shown::Warning);
  ASSERT_EQ(warnings.size(), 2) << warnings.join("|").toStdString();
  for (const QString& w : warnings)
    EXPECT_EQ(w, "2 - Invalid file name : X\rDEL A.Q4I") << w.toStdString();
  const auto commands = sim_->ReceivedCommands();
  for (std::size_t i = commandsBefore; i < commands.size(); ++i)
    EXPECT_EQ(commands[i].find("DEL A"), std::string::npos) << commands[i];
  EXPECT_TRUE(sim_->ReadFile("A.Q4I").has_value());
  EXPECT_FALSE(QFileInfo::exists(LocalPath("X.Q4I")));
}

TEST_F(TransferTest, GetAndDeleteWithoutSelection) {
  StartWith({{"A.Q4I", "a\n"}});
  form_->GetCmd->click();
  form_->DelCmd->click();
  EXPECT_EQ(prompts_->Texts(Shown::Info), QStringList(2, "Please select a file"));
  EXPECT_EQ(prompts_->shown.size(), 2u);
}

TEST_F(TransferTest, DeleteAsksAndRereads) {
  StartWith({{"A.Q4I", "a\n"}, {"B.Q4U", "b\n"}, {"C.INI", "c\n"}, {"D.Q4I", "d\n"}});
  SelectRows({"B.Q4U"});
  prompts_->confirmAnswers = {mrNo};
  form_->DelCmd->click();
  EXPECT_EQ(prompts_->Texts(Shown::Confirm), QStringList{"Do you want to delete : B.Q4U"});
  EXPECT_EQ(RowNames().size(), 4);
  EXPECT_EQ(sim_->FileNames().size(), 4u);

  prompts_->confirmAnswers = {mrYes};
  form_->DelCmd->click();
  EXPECT_EQ(sim_->FileNames(), (std::vector<std::string>{"A.Q4I", "C.INI", "D.Q4I"}));
  EXPECT_EQ(RowNames(), QStringList({"A.Q4I", "C.INI", "D.Q4I"}));
  EXPECT_EQ(form_->FNbrBox->text(), "3");

  // Several files are asked about by number, and the one Yes covers all three.
  SelectRows({"A.Q4I", "C.INI", "D.Q4I"});
  prompts_->confirmAnswers = {mrYes};
  form_->DelCmd->click();
  EXPECT_EQ(prompts_->Texts(Shown::Confirm).last(), "Do you want to delete the 3 selected files");
  EXPECT_TRUE(sim_->FileNames().empty());
  EXPECT_EQ(form_->DNbrBox->text(), "0");
  EXPECT_TRUE(prompts_->Texts(Shown::Warning).isEmpty());
}

TEST_F(TransferTest, DeleteFailingAtTheSecondOfThree) {
  StartWith({{"A.Q4I", "a\n"}, {"B.Q4I", "b\n"}, {"C.Q4I", "c\n"}});
  SelectRows({"A.Q4I", "B.Q4I", "C.Q4I"});
  // Removed behind the window's back: A.Q4I is deleted, B.Q4I fails and C.Q4I stays, so the part
  // done before the failure is not undone.
  sim_->RemoveFile("B.Q4I");
  prompts_->confirmAnswers = {mrYes};
  form_->DelCmd->click();
  const QStringList warnings = prompts_->Texts(Shown::Warning);
  ASSERT_EQ(warnings.size(), 1);
  EXPECT_TRUE(warnings[0].startsWith("2 - ")) << warnings[0].toStdString();
  EXPECT_EQ(sim_->FileNames(), std::vector<std::string>{"C.Q4I"});
  EXPECT_TRUE(form_->DirFreeBox->text().isEmpty());
  EXPECT_TRUE(form_->FNbrBox->text().isEmpty());
  EXPECT_TRUE(form_->DNbrBox->text().isEmpty());
  EXPECT_EQ(form_->DirList->topLevelItemCount(), 0);
  EXPECT_EQ(StatusText(), warnings[0]);

  // A header click rebuilds the rows from the link's last listing.
  ClickHeader(0);
  // Three rows return although only C.Q4I is left on the device, because that listing dates from
  // before the deletion.
  EXPECT_EQ(RowNames().size(), 3);
}

}  // namespace
}  // namespace q418::window::test
