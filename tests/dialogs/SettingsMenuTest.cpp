// "Settings ..." end to end: the real main window on the simulated Q418 (COM4
// in the program folder's port map), the real settings dialog in the
// window's hook, operated while it is up. Cancel reopens the port and leaves
// the settings file and the window alone; OK saves and initialises again,
// also when nothing was changed.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/PtyPair.h"
#include "QtPrinters.h"
#include "dialogs/Settings.h"
#include "link/ComQ418.h"
#include "sim/Simulator.h"
#include "window/FileManager.h"
#include "window/Settings.h"

namespace q418::dialogs {
namespace {

// Message boxes and file dialogs are not part of these flows: every box is
// recorded and answered with its default.
class QuietPrompts : public window::Prompts {
 public:
  // Keeps a reference to the caller's list, which therefore has to outlive this object.
  explicit QuietPrompts(QStringList& boxes) : boxes_(boxes) {}
  void Information(QWidget*, const QString& text) override { boxes_ << "info: " + text; }
  void Warning(QWidget*, const QString& text) override { boxes_ << "warning: " + text; }
  // Answers mrNo whatever the flag says, and records the question so that a test can notice an
  // unexpected box.
  int Confirm(QWidget*, const QString& text, bool) override {
    boxes_ << "confirm: " + text;
    return window::mrNo;
  }
  void Error(QWidget*, const QString& text) override { boxes_ << "error: " + text; }
  QStringList OpenFiles(QWidget*, window::FileDialogState&) override { return {}; }
  bool SaveFile(QWidget*, window::FileDialogState&) override { return false; }

 private:
  QStringList& boxes_;
};

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds a fresh program folder, simulator, main window and dialog for each test. The folder, the
// simulator and the list of boxes are declared before the form that uses them, so they are
// destroyed after it.
class SettingsMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    const std::string pty = sim.Start();
    std::ofstream ini(dir.filePath("Q418File.ini").toStdString());
    // The [Operator] entry is there to show that saving leaves other content of the file in place.
    ini << "[Serial]\ncom=4\nspeed=4\n[User]\nftpto=1\nftplog=0\n[Operator]\nnote=kept\n[Ports]\n";
    // Every number from 1 to 255 gets an entry, so the scan depends on this map and not on the
    // machine's own devices. Only 4 and 9 lead to something that exists.
    for (int n = 1; n <= 255; ++n) {
      std::string device = dir.filePath(QString("absent%1").arg(n)).toStdString();
      if (n == 4) device = pty;
      if (n == 9) device = spare.SlaveName();
      ini << "COM" << n << "=" << device << "\n";
    }
    // Closed here so that the text is on disk before the form reads the file.
    ini.close();

    form = std::make_unique<window::TFileForm>(std::make_unique<QuietPrompts>(boxes),
                                               dir.path().toStdString() + "/");
    form->FormCreate();
    // The tests start from an initialised link. If this fails, the recorded boxes are printed to
    // tell why.
    ASSERT_EQ(window::ComState, 0) << boxes.join("\n").toStdString();
    settings = std::make_unique<TSettingsFrm>(form.get(),
                                              [this](const QString& t) { form->ShowStatus(t); });
    // The hook blocks in exec() until the dialog is closed and hands its result back to the
    // window.
    form->SettingsDialog = [this] { return settings->exec(); };
  }
  void TearDown() override {
    // The dialog goes first, because it was given the form and its status callback uses it. The
    // form is checked for null since an assertion in SetUp can stop before it is created.
    settings.reset();
    if (form) form->FormDestroy();
    form.reset();
  }

  // Runs "Settings ..."; `operate` acts on the dialog while it is up.
  void RunSettings(const std::function<void(TSettingsFrm&)>& operate) {
    // Queued before the menu call, because that call does not return while the dialog is up. The
    // timer fires inside the dialog's own event loop, and the preselected port is noted before
    // `operate` can change it.
    QTimer::singleShot(0, settings.get(), [this, operate] {
      portsSeen = settings->ComBox->currentText();
      operate(*settings);
    });
    // Returns only once the dialog has closed, so `operate` has to end by clicking one of its
    // buttons or the test hangs here.
    form->SetMenuClick();
  }

  std::string Ini() const { return ReadFile(dir.filePath("Q418File.ini").toStdString()); }

  QTemporaryDir dir;
  sim::Simulator sim;
  q418::test::PtyPair spare;  // COM9
  QStringList boxes;
  std::unique_ptr<window::TFileForm> form;
  std::unique_ptr<TSettingsFrm> settings;
  QString portsSeen;  // the port preselected while the dialog was up
};

TEST_F(SettingsMenu, CancelReopensThePortAndChangesNothing) {
  const std::string iniBefore = Ini();
  const auto commandsBefore = sim.ReceivedCommands().size();
  const QString version = form->VerBox->text();

  RunSettings([](TSettingsFrm& d) {
    const int com9 = d.ComBox->findText("COM9");
    d.ComBox->setCurrentIndex(com9);
    // setCurrentIndex does not emit activated, which Qt reserves for a choice made by the user, so
    // the signal is sent by hand.
    emit d.ComBox->activated(com9);
    d.BaudBox->setCurrentIndex(0);
    d.FTPLogBox->setChecked(true);
    d.Button2->click();
  });

  EXPECT_EQ(portsSeen, "COM4") << "the window's own port is free while the dialog scans";
  EXPECT_TRUE(form->Link().Port().Open());
  // The dialog was left at rate index 0, yet the reopened port still runs at the rate of the saved
  // speed=4, which is 115200.
  EXPECT_EQ(form->Link().Port().Baud(), 115200u);
  EXPECT_EQ(window::ComNumber, 4);
  EXPECT_FALSE(window::LogTransferErrors);
  EXPECT_EQ(Ini(), iniBefore);
  EXPECT_EQ(sim.ReceivedCommands().size(), commandsBefore) << "no initialisation after Cancel";
  EXPECT_EQ(form->VerBox->text(), version);
  EXPECT_EQ(window::ComState, 0);
  EXPECT_TRUE(boxes.isEmpty()) << boxes.join("\n").toStdString();
}

TEST_F(SettingsMenu, OkSavesAndInitialisesAgain) {
  struct Case {
    const char* what;
    std::function<void(TSettingsFrm&)> operate;
    const char* speed;   // stored [Serial] speed
    const char* ftplog;  // stored [User] ftplog
    std::uint32_t baud;  // of the reopened port
  };
  // The cases share one window and run in order, so the second starts from the settings the first
  // one saved. There, index 3 is stored as speed=3 and reopens the port at 57600.
  const std::vector<Case> cases = {
      {"nothing changed", [](TSettingsFrm&) {}, "speed=4", "ftplog=0", 115200},
      {"rate and logging changed",
       [](TSettingsFrm& d) {
         d.BaudBox->setCurrentIndex(3);
         d.FTPLogBox->setChecked(true);
       },
       "speed=3", "ftplog=1", 57600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied so that the version text checked below can only come from the new initialisation.
    form->VerBox->clear();
    const auto commandsBefore = sim.ReceivedCommands().size();

    RunSettings([&c](TSettingsFrm& d) {
      c.operate(d);
      d.Button1->click();
    });

    EXPECT_EQ(portsSeen, "COM4");
    const std::string ini = Ini();
    EXPECT_NE(ini.find(c.speed), std::string::npos) << ini;
    EXPECT_NE(ini.find(c.ftplog), std::string::npos) << ini;
    EXPECT_NE(ini.find("note=kept"), std::string::npos) << ini;
    const auto commands = sim.ReceivedCommands();
    ASSERT_GT(commands.size(), commandsBefore);
    // The count taken before the dialog is also the index of the first command after it: with 5
    // commands before, commands[5] is the first new one.
    EXPECT_EQ(commands[commandsBefore], "FMODE?");
    EXPECT_EQ(form->VerBox->text(), "Q418 V2.10 SIM");
    EXPECT_EQ(window::ComState, 0);
    EXPECT_EQ(form->Link().Port().Baud(), c.baud);
    // The link has to follow the saved logging choice as well, not just the global variable.
    EXPECT_EQ(form->Link().LogErrors, window::LogTransferErrors);
  }
  EXPECT_TRUE(boxes.isEmpty()) << boxes.join("\n").toStdString();
}

}  // namespace
}  // namespace q418::dialogs
