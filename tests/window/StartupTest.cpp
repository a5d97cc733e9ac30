// Start-up, the initialisation outcomes, command gating, the settings file at
// exit and the Settings command.
#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <cctype>
#include <cstdio>

#include "WindowHarness.h"
#include "link/ComQ418.h"
#include "platform/files/IniFile.h"
#include "window/Settings.h"

namespace q418::window::test {
namespace {

const QString kNotInCom =
    "Q418 is not in communication mode.\r\nPlease select \"COM\" Menu on Q418";

// The files are put in out of name order, so the sorted rows expected below cannot simply repeat
// the order of insertion.
void Fill(sim::Simulator& sim) {
  sim.PutFile("PROG1.Q4I", "(FIRST PROGRAM)\nG0 X0\n");
  sim.PutFile("STEP2.Q4U", "(STEPS)\n");
  sim.PutFile("MACH.INI", "[machine]\n");
}

using StartupTest = WindowTest;

TEST_F(StartupTest, DefaultsWithoutStoredKeysAndAllWrittenAtExit) {
  // The extra text has a section of its own but none of the seven keys, so every setting falls
  // back to its default.
  StartSimulator({}, "[Notes]\nkeep=me\n");
  Fill(*sim_);
  CreateForm();
  EXPECT_TRUE(form_->isVisible());
  EXPECT_EQ(ComState, 0);
  EXPECT_EQ(ComNumber, 1);
  EXPECT_EQ(Baud, 115200);
  EXPECT_EQ(form_->FilterBox->currentIndex(), 5);
  EXPECT_EQ(form_->VerBox->text(), "Q418 V2.10 SIM");
  EXPECT_EQ(form_->DirSizeBox->text(), "512");
  EXPECT_EQ(form_->DirFreeBox->text(), "509");
  EXPECT_EQ(form_->FNbrBox->text(), "3");
  EXPECT_EQ(form_->DNbrBox->text(), "3");
  EXPECT_EQ(RowNames(), QStringList({"MACH.INI", "PROG1.Q4I", "STEP2.Q4U"}));
  // Picture 1 marks the column sorted in ascending order, here the name, and 0 leaves a header
  // bare.
  EXPECT_EQ(form_->HeaderPicture(0), 1);
  EXPECT_EQ(form_->HeaderPicture(1), 0);
  EXPECT_EQ(form_->HeaderPicture(2), 0);
  EXPECT_EQ(StatusText(), "Ready");
  EXPECT_TRUE(prompts_->shown.empty());
  for (QWidget* w : std::initializer_list<QWidget*>{form_->RefreshCmd, form_->SendCmd,
                                                    form_->GetCmd, form_->DelCmd, form_->FilterBox})
    EXPECT_TRUE(w->isEnabled());

  // Destroying the form is what writes the settings, so the file must not be read before this.
  // Foreign entries such as Notes/keep have to survive the write.
  DestroyForm();
  const platform::IniFile ini(Dir() + "Q418File.ini");
  EXPECT_EQ(ini.ReadRaw("Ports", "COM1"), sim_->DevicePath());
  EXPECT_EQ(ini.ReadRaw("Notes", "keep"), "me");
  EXPECT_EQ(ini.ReadRaw("Serial", "com"), "1");
  EXPECT_EQ(ini.ReadRaw("Serial", "speed"), "4");
  EXPECT_EQ(ini.ReadRaw("User", "filter"), "5");
  EXPECT_EQ(ini.ReadRaw("User", "sort"), "0");
  EXPECT_EQ(ini.ReadRaw("User", "sup"), "0");
  EXPECT_EQ(ini.ReadRaw("User", "ftpto"), "1");
  EXPECT_EQ(ini.ReadRaw("User", "ftplog"), "0");
}

TEST_F(StartupTest, CommandsHeldWhileTheFirstInitialisationRuns) {
  sim::SimulatorOptions slow;
  // With 150 ms for each answer and a probe every 20 ms, several samples fall within a single
  // wait.
  slow.answerDelay = std::chrono::milliseconds(150);
  StartSimulator(slow);
  // The answers are delayed, so the event loop runs inside the link's waits;
  // a timer looks at the window there.
  struct Seen {
    // The flags that must hold throughout start true and are and-ed with each sample, so one bad
    // sample is enough to fail. `busy` starts false and needs only one sighting of the wait
    // cursor.
    int samples = 0;
    bool buttonsOff = true, menusOff = true, helpOn = true, busy = false;
  } seen;
  // The raw pointer is taken before the next line moves the prompts into the form; afterwards
  // `pendingPrompts_` is empty.
  prompts_ = pendingPrompts_.get();
  // The form is built by hand instead of through CreateForm, because the probe must be running
  // before FormCreate starts the initialisation.
  form_ = std::make_unique<TFileForm>(std::move(pendingPrompts_), Dir());
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    // Ticks before the window is shown say nothing about what the user could press, so they are
    // not counted.
    if (!form_->isVisible()) return;
    ++seen.samples;
    seen.buttonsOff = seen.buttonsOff && !form_->RefreshCmd->isEnabled() &&
                      !form_->SendCmd->isEnabled() && !form_->GetCmd->isEnabled() &&
                      !form_->DelCmd->isEnabled() && !form_->FilterBox->isEnabled();
    seen.menusOff = seen.menusOff && !form_->FileMenu->isEnabled() && !form_->ComMenu->isEnabled();
    seen.helpOn = seen.helpOn && form_->HelpMenu->isEnabled();
    seen.busy = seen.busy || form_->DirList->cursor().shape() == Qt::WaitCursor;
  });
  probe.start(20);
  form_->FormCreate();
  probe.stop();
  // Without a sample the true flags would pass untested.
  ASSERT_GT(seen.samples, 0);
  EXPECT_TRUE(seen.buttonsOff);
  EXPECT_TRUE(seen.menusOff);
  EXPECT_TRUE(seen.helpOn);
  EXPECT_TRUE(seen.busy);
  EXPECT_EQ(ComState, 0);
  EXPECT_TRUE(form_->FileMenu->isEnabled());
  EXPECT_EQ(form_->DirList->cursor().shape(), Qt::ArrowCursor);
}

// A case can act at two moments: `options` changes the simulator's settings before it starts,
// while `raw` overrides single answers once it is running. Either may be empty, and the test
// checks for that before calling it.
struct InitCase {
  const char* name;
  std::function<void(sim::SimulatorOptions&)> options;
  std::function<void(sim::Simulator&)> raw;
  bool badPort;
  int comState;
  QString warning;  // empty: no warning
  QString version;
  QString sizeBox;
  QString freeBox;
};

// GoogleTest finds this function through the type's namespace and prints the case by name instead
// of as raw bytes.
void PrintTo(const InitCase& c, std::ostream* os) {
  *os << c.name;
}

class InitOutcome : public WindowTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitOutcome, StateWarningAndFilledFields) {
  const InitCase& c = GetParam();
  sim::SimulatorOptions options;
  if (c.options) c.options(options);
  // The extra text begins with a bare COM7 key, so it continues the Ports section that precedes
  // it, and com=7 then selects that dead path.
  StartSimulator(options, c.badPort ? "COM7=/nonexistent/q418tty\n[Serial]\ncom=7\n" : "");
  Fill(*sim_);
  if (c.raw) c.raw(*sim_);
  CreateForm();
  // 0 means ready, 1 no link (silent device or invalid port), 2 not in communication mode, 3 a
  // time-out and 4 a wrong version answer.
  EXPECT_EQ(ComState, c.comState);
  const QStringList warnings = prompts_->Texts(Shown::Warning);
  if (c.warning.isEmpty()) {
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(" | ").toStdString();
  } else {
    EXPECT_EQ(warnings, QStringList{c.warning});
    EXPECT_EQ(StatusText(), c.warning);  // the warning stays in the status bar
  }
  // Initialisation stops at the first failure but keeps what it has already shown: when only
  // SFFREE goes unanswered, version and size are filled and the free box stays empty.
  EXPECT_EQ(form_->VerBox->text(), c.version);
  EXPECT_EQ(form_->DirSizeBox->text(), c.sizeBox);
  EXPECT_EQ(form_->DirFreeBox->text(), c.freeBox);
  // The directory is read last, so after any failure the counts and the list must be empty.
  if (c.comState != 0) {
    EXPECT_TRUE(form_->DNbrBox->text().isEmpty());
    EXPECT_TRUE(form_->FNbrBox->text().isEmpty());
    EXPECT_EQ(form_->DirList->topLevelItemCount(), 0);
  }
  EXPECT_TRUE(form_->RefreshCmd->isEnabled());  // enabled whatever the outcome
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InitOutcome,
    ::testing::Values(InitCase{"ok", {}, {}, false, 0, "", "Q418 V2.10 SIM", "512", "509"},
                      InitCase{"silent",
                               [](sim::SimulatorOptions& o) { o.silent = true; },
                               {},
                               false,
                               1,
                               "No communication with Q418",
                               "",
                               "",
                               ""},
                      InitCase{"not in com mode",
                               [](sim::SimulatorOptions& o) { o.notInComMode = true; },
                               {},
                               false,
                               2,
                               kNotInCom,
                               "",
                               "",
                               ""},
                      InitCase{"version time-out",
                               {},
                               [](sim::Simulator& s) { s.SetRawAnswer("VER", ""); },
                               false,
                               3,
                               "Time Out",
                               "",
                               "",
                               ""},
                      InitCase{"wrong version",
                               [](sim::SimulatorOptions& o) { o.version = "X200 V1.0"; },
                               {},
                               false,
                               4,
                               "Error : Wrong answer",
                               "",
                               "",
                               ""},
                      InitCase{"free memory time-out keeps what came before",
                               {},
                               [](sim::Simulator& s) { s.SetRawAnswer("SFFREE", ""); },
                               false,
                               3,
                               "Time Out",
                               "Q418 V2.10 SIM",
                               "512",
                               ""},
                      InitCase{
                          "invalid port", {}, {}, true, 1, "RS232 - Invalid Com Port", "", "", ""}),
    [](const ::testing::TestParamInfo<InitCase>& param) {
      // GoogleTest accepts only letters, digits and underscores in a case name, so "not in com
      // mode" becomes "not_in_com_mode". The cast is needed because isalnum is undefined for
      // negative char values.
      std::string n = param.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST_F(StartupTest, FailedStateGatesDeviceCommandsOnly) {
  sim::SimulatorOptions options;
  options.notInComMode = true;
  StartSimulator(options);
  CreateForm();
  ASSERT_EQ(ComState, 2);
  // Drops the warning from the failed start, so that the counts below cover only the five
  // commands.
  prompts_->shown.clear();
  // The failed start left the list empty. A selected row is added by hand so that Get and Delete
  // have something to act on and only the communication state can stop them.
  form_->DirList->addTopLevelItem(new QTreeWidgetItem(QStringList{"X", "Q4I", ""}));
  form_->DirList->topLevelItem(0)->setSelected(true);

  form_->RefreshCmd->click();
  form_->RefreshAll->trigger();
  form_->SendCmd->click();
  form_->GetCmd->click();
  form_->DelCmd->click();
  EXPECT_EQ(prompts_->Texts(Shown::Warning), QStringList(5, "Please init communication"));
  // The total equals the number of warnings, which proves no other kind of box was shown.
  EXPECT_EQ(prompts_->shown.size(), 5u);  // no file dialog, no question
  EXPECT_EQ(StatusText(), "Please init communication");

  form_->DirList->clearSelection();
  // Selecting rows needs no device, so it has to work even in the failed state.
  form_->SelectAll->trigger();
  EXPECT_EQ(SelectedRowNames(), QStringList{"X.Q4I"});

  // Init Com. with the Q418 back in its communication mode clears the state.
  sim::SimulatorOptions fixed = sim_->Options();
  fixed.notInComMode = false;
  sim_->SetOptions(fixed);
  form_->InitCom->trigger();
  EXPECT_EQ(ComState, 0);
  EXPECT_EQ(StatusText(), "Ready");
}

TEST_F(StartupTest, CloseDuringACommandWaitsForItsEnd) {
  StartSimulator();
  Fill(*sim_);
  CreateForm();
  sim::SimulatorOptions slow = sim_->Options();
  slow.answerDelay = std::chrono::milliseconds(100);
  // Slowed only after CreateForm, so the delay affects the refresh and not the start-up.
  sim_->SetOptions(slow);
  bool closed = false;
  bool visibleAfterClose = false;
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    // The timer keeps ticking, but only its first tick may close the window and record what
    // happened.
    if (closed) return;
    closed = true;
    form_->close();
    // Read straight after close() and still inside the refresh, where the request must have been
    // put off.
    visibleAfterClose = form_->isVisible();
  });
  // The first tick at 50 ms comes before the first answer at 100 ms, so the close lands in the
  // middle of the command.
  closer.start(50);
  // The click returns only when the whole command has ended, so the checks below see the final
  // state.
  form_->RefreshCmd->click();  // SFSIZE, SFFREE, DIR and FNBR, each answered late
  ASSERT_TRUE(closed);
  EXPECT_TRUE(visibleAfterClose);
  EXPECT_FALSE(form_->isVisible());
  EXPECT_EQ(form_->FNbrBox->text(), "3");  // the refresh ran to its end
}

TEST_F(StartupTest, SettingsChangedDuringTheRunAreWrittenAtExit) {
  StartSimulator({}, "; operator notes\n[User]\nfilter=0x01\ncolour=blue\n");
  Fill(*sim_);
  CreateForm();
  // The stored 0x01 is read as index 1. The later choice of 3 replaces it in the file.
  EXPECT_EQ(form_->FilterBox->currentIndex(), 1);
  form_->FilterBox->setCurrentIndex(3);
  // The first click moves the sort from column 0 to column 2, the second reverses it. At exit this
  // gives sort=2 and sup=1.
  ClickHeader(2);  // Content, ascending
  ClickHeader(2);  // descending
  DestroyForm();
  EXPECT_NE(ReadIni().find("; operator notes"), std::string::npos);
  const platform::IniFile ini(Dir() + "Q418File.ini");
  EXPECT_EQ(ini.ReadRaw("User", "colour"), "blue");
  EXPECT_EQ(ini.ReadRaw("User", "filter"), "3");
  EXPECT_EQ(ini.ReadRaw("User", "sort"), "2");
  EXPECT_EQ(ini.ReadRaw("User", "sup"), "1");
  EXPECT_EQ(ini.ReadRaw("Ports", "COM1"), sim_->DevicePath());
}

TEST_F(StartupTest, UnwritableSettingsAtExitShowTheErrorBox) {
  StartSimulator();
  CreateForm();
  // The settings file is replaced by a folder: no write can succeed.
  const std::string ini = Dir() + "Q418File.ini";
  // The file has to go first, since a folder cannot be made under a name that is taken. The inner
  // folder keeps the new one from being empty, so a plain delete cannot clear it away.
  ASSERT_EQ(std::remove(ini.c_str()), 0);
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(ini + "/inside")));
  DestroyForm();
  // An error while closing must end in a box, not in an exception that escapes. Its text is the
  // exception's message plus a full stop.
  EXPECT_EQ(prompts_->Texts(Shown::Error),
            QStringList{QString::fromStdString("Impossible d'écrire dans " + ini + ".")});
}

TEST_F(StartupTest, SettingsConfirmedSavesThenReinitialisesWithCommandsHeld) {
  StartSimulator();
  Fill(*sim_);
  CreateForm();
  // Stands in for the dialog: it changes the globals as a user would and answers OK, so no real
  // box opens.
  form_->SettingsDialog = [] {
    LogTransferErrors = true;
    BaudIndex = 2;
    Baud = 38400;
    return int{mrOk};
  };
  // Set after CreateForm, so the first initialisation succeeded and ComState 3 below can only come
  // from the second.
  sim_->SetRawAnswer("VER", "");  // the new initialisation fails at the version
  bool heldDuringInit = true;
  // Looks at the button while the warning is up, that is, before the new initialisation has
  // finished. The expected "Time Out" box proves that this ran at least once.
  prompts_->onBox = [&] { heldDuringInit = heldDuringInit && !form_->RefreshCmd->isEnabled(); };
  form_->SetMenu->trigger();
  EXPECT_EQ(prompts_->Texts(Shown::Warning), QStringList{"Time Out"});
  EXPECT_EQ(ComState, 3);
  EXPECT_TRUE(heldDuringInit);
  EXPECT_TRUE(form_->RefreshCmd->isEnabled());
  // The link object must take over the new setting without a restart.
  EXPECT_TRUE(form_->Link().LogErrors);
  const platform::IniFile ini(Dir() + "Q418File.ini");
  // The new speed is in the file although the initialisation failed, so the save cannot depend on
  // its success.
  EXPECT_EQ(ini.ReadRaw("Serial", "speed"), "2");  // saved before the initialisation
  EXPECT_EQ(ini.ReadRaw("User", "ftplog"), "1");
}

TEST_F(StartupTest, SettingsCancelledReopensThePortUnprotected) {
  // COM9 joins the Ports section as a path that does not exist; the second half of the test
  // selects it.
  StartSimulator({}, "COM9=/nonexistent/q418tty\n");
  Fill(*sim_);
  CreateForm();
  const QStringList rows = RowNames();
  form_->SettingsDialog = [] { return int{mrCancel}; };
  form_->SetMenu->trigger();
  EXPECT_TRUE(prompts_->Texts(Shown::Error).isEmpty());
  EXPECT_EQ(RowNames(), rows);  // the window stays as it was
  // The refresh talks to the device, so its success proves that cancelling left a working port
  // behind.
  form_->RefreshCmd->click();
  EXPECT_TRUE(prompts_->Texts(Shown::Warning).isEmpty());  // the port is open again
  EXPECT_EQ(StatusText(), "Ready");

  // A port that has gone: the error box, and the program goes on.
  ComNumber = 9;
  // The dialog still answers Cancel, but the port number now points at COM9, so reopening fails.
  form_->SetMenu->trigger();
  // Shown as an error with a full stop, unlike the warning that the same fault gives during
  // initialisation.
  EXPECT_EQ(prompts_->Texts(Shown::Error), QStringList{"RS232 - Invalid Com Port."});
  // Cancelling runs no initialisation, so the state stays at 0 and the commands stay enabled even
  // though the port could not be opened.
  EXPECT_EQ(ComState, 0);
  EXPECT_TRUE(form_->RefreshCmd->isEnabled());
}

}  // namespace
}  // namespace q418::window::test
