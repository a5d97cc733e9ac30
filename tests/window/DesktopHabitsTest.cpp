// The window on a desktop: where its settings live, keys and double click,
// files dropped onto the list, header clicks while a listing is read, the
// selection after a send, and the geometry grown to the fonts.
#include <QApplication>
#include <QDeadlineTimer>
#include <QComboBox>
#include <QDropEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "WindowHarness.h"
#include "link/ComQ418.h"
#include "platform/files/IniFile.h"
#include "tests/support/ScopedEnv.h"
#include "window/Settings.h"

namespace q418::window::test {
namespace {

namespace fs = std::filesystem;

using q418::test::ScopedEnv;

// Runs the event loop in slices of up to 10 ms until the condition holds or the time is up. The
// condition is tested once more at the end, so one that came true in the last slice still counts.
bool WaitFor(const std::function<bool()>& done, int ms = 10000) {
  QDeadlineTimer deadline(ms);
  while (!done() && !deadline.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

class DesktopTest : public WindowTest {
 protected:
  // Counts only commands equal to the whole text, not those that merely begin with it.
  long Count(const std::string& command) const {
    const std::vector<std::string> cmds = sim_->ReceivedCommands();
    return std::count(cmds.begin(), cmds.end(), command);
  }
  // Key presses need an active window, and the list must have the focus.
  void Activate() {
    form_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));
    form_->DirList->setFocus();
  }
  // Sends the two events straight to the viewport, the widget on which an item view receives
  // drags. The drop is sent even when the drag was refused, so the two answers are recorded
  // independently. The mime data belongs to this function and is gone when it returns; a handler
  // that works later must have taken the paths by then.
  void Drop(const QStringList& paths) {
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
    data->setUrls(urls);
    QWidget* target = form_->DirList->viewport();
    const QPointF at = target->rect().center();
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, data, Qt::LeftButton, {});
    QApplication::sendEvent(target, &enter);
    dragAccepted_ = enter.isAccepted();
    QDropEvent drop(at, Qt::CopyAction, data, Qt::LeftButton, {});
    QApplication::sendEvent(target, &drop);
    dropAccepted_ = drop.isAccepted();
    delete data;
  }
  // Both flags describe the latest Drop only.
  bool dragAccepted_ = false;
  bool dropAccepted_ = false;
};

TEST_F(DesktopTest, SettingsGoToTheUserFolderUnlessAFileLiesBesideTheProgram) {
  StartSimulator();
  const std::string config = Dir() + "config";
  const std::string state = Dir() + "state";
  const ScopedEnv configHome("XDG_CONFIG_HOME", config);
  const ScopedEnv stateHome("XDG_STATE_HOME", state);
  const std::string exeDir = Dir() + "bin/";
  fs::create_directories(exeDir);

  // No file beside the program: the user's configuration folder, made on
  // the first write, and its [Ports] map is the one the link uses.
  fs::create_directories(config + "/q418");
  // Moving the file, not copying it, leaves the user's folder as the only source of the port map,
  // so a ComState of 0 proves that it was read there.
  fs::rename(Dir() + "Q418File.ini", config + "/q418/Q418File.ini");
  {
    TFileForm form(std::make_unique<ScriptedPrompts>(), exeDir);
    form.FormCreate();
    EXPECT_EQ(ComState, 0) << "the port map of the user's file reached the link";
    EXPECT_EQ(LogPath(), state + "/q418/Q418File.log");
    // A value other than the default of 0 used for reading back below, so that the 1 found there
    // can only come from the write in FormDestroy.
    SortDescending = 1;
    form.FormDestroy();
  }
  EXPECT_FALSE(fs::exists(exeDir + "Q418File.ini"));
  EXPECT_EQ(platform::IniFile(config + "/q418/Q418File.ini").ReadInteger("User", "sup", 0), 1);

  // The folder itself missing: created when the settings are written.
  fs::remove_all(config);
  LoadSettings(exeDir);
  SaveSettings();
  EXPECT_TRUE(fs::is_regular_file(config + "/q418/Q418File.ini"));

  // A file beside the program wins, for the settings and for the log.
  std::ofstream(exeDir + "Q418File.ini") << "[User]\nfilter=2\n";
  // Loading again is what moves the settings to the new place; until now they belonged to the
  // user's folder.
  LoadSettings(exeDir);
  EXPECT_EQ(FilterIndex, 2);
  EXPECT_EQ(SettingsPath(), exeDir + "Q418File.ini");
  EXPECT_EQ(LogPath(), exeDir + "Q418File.log");
  SortColumn = 2;
  SaveSettings();
  EXPECT_EQ(platform::IniFile(exeDir + "Q418File.ini").ReadInteger("User", "sort", 0), 2);
  // The user's file still gives 0 while the other holds 2, so the save went to one place only.
  EXPECT_EQ(platform::IniFile(config + "/q418/Q418File.ini").ReadInteger("User", "sort", 0), 0);
}

TEST_F(DesktopTest, HeaderClickWhileAListingIsReadLeavesRowsAndCountRight) {
  sim::SimulatorOptions slow;
  // Eight lines at 40 ms each keep the listing busy for some 320 ms, long enough for several ticks
  // of the 60 ms timer.
  slow.listingLineGap = std::chrono::milliseconds(40);
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 8; ++i) files.push_back({"P" + std::to_string(i) + ".Q4I", "(P)\n"});
  StartWith(files, slow);
  const QStringList before = RowNames();
  ASSERT_EQ(before.size(), 8);

  int clicks = 0;
  QTimer clicker;
  QObject::connect(&clicker, &QTimer::timeout, [&] {
    // The disabled Refresh button marks the time while the listing is read; clicks outside it
    // would really sort.
    if (!form_->RefreshCmd->isEnabled()) {
      ClickHeader(0);
      ++clicks;
    }
  });
  clicker.start(60);
  // The click returns when the listing is complete and handles events meanwhile, which lets the
  // timer fire within it.
  form_->RefreshCmd->click();
  clicker.stop();
  // Without a single click during the reading, the checks below would prove nothing.
  ASSERT_GT(clicks, 0) << "the clicks came while the listing was read";
  EXPECT_EQ(RowNames(), before);
  EXPECT_EQ(form_->DNbrBox->text(), "8");
  EXPECT_EQ(SortDescending, 0) << "ignored, not merely undone";
  EXPECT_EQ(form_->HeaderPicture(0), 1);

  ClickHeader(0);  // idle again: the click sorts
  EXPECT_EQ(SortDescending, 1);
  EXPECT_EQ(RowNames().first(), "P7.Q4I");
  EXPECT_EQ(form_->DNbrBox->text(), "8");
}

TEST_F(DesktopTest, SendSelectsOnlyTheRowsOfTheSentFiles) {
  // PROG7.INI shares its name with the file to be sent and differs only in the extension, so
  // matching by name alone would select two rows.
  StartWith({{"PROG7.INI", "[x]\n"}, {"AAA.Q4I", "(A)\n"}});
  WriteLocal("prog7.q4i", "(SEVEN)\n");
  WriteLocal("STEP.Q4U", "(STEP)\n");
  prompts_->openAnswers.push_back({LocalPath("prog7.q4i")});
  form_->SendCmd->click();
  // The local prog7.q4i arrives under its name in capitals, and the selection has to find it by
  // that name.
  EXPECT_EQ(SelectedRowNames(), QStringList{"PROG7.Q4I"}) << "not PROG7.INI of the same name";

  // A file the filter does not list selects nothing, not the first row.
  form_->FilterBox->setCurrentIndex(0);  // ISO
  prompts_->openAnswers.push_back({LocalPath("STEP.Q4U")});
  form_->SendCmd->click();
  // The filter limits what is listed, not what is sent.
  EXPECT_EQ(sim_->ReadFile("STEP.Q4U"), "(STEP)\n");
  EXPECT_EQ(RowNames(), QStringList({"AAA.Q4I", "PROG7.Q4I"}));
  EXPECT_TRUE(SelectedRowNames().isEmpty());
}

TEST_F(DesktopTest, DroppingFilesSendsThemAsSendFileWould) {
  StartWith({{"OLD.Q4I", "old\n"}});
  WriteLocal("one.q4i", "(ONE)\n");
  WriteLocal("TWO.Q4U", "(TWO)\n");
  // A folder among the dropped paths must be passed over without spoiling the rest: three paths
  // are dropped and two files are sent.
  fs::create_directories(Dir() + "folder");
  Drop({LocalPath("one.q4i"), LocalPath("TWO.Q4U"), LocalPath("folder")});
  EXPECT_TRUE(dragAccepted_);
  EXPECT_TRUE(dropAccepted_);
  // The sending goes on after the drop event has returned, so the test waits. Three rows are OLD,
  // ONE and TWO; the enabled Send button shows that the commands are free again as well.
  ASSERT_TRUE(WaitFor([&] { return RowNames().size() == 3 && form_->SendCmd->isEnabled(); }));
  EXPECT_EQ(sim_->ReadFile("ONE.Q4I"), "(ONE)\n");
  EXPECT_EQ(sim_->ReadFile("TWO.Q4U"), "(TWO)\n");
  EXPECT_EQ(SelectedRowNames(), QStringList({"ONE.Q4I", "TWO.Q4U"}));
  EXPECT_EQ(form_->Link().SentFiles, 2u);
  EXPECT_FALSE(prompts_->Texts(Shown::Open).size()) << "no file dialog for a drop";

  // The same checks as Send File: while the line is not initialised, the
  // drop only asks for an initialisation.
  ComState = 3;
  Drop({LocalPath("one.q4i")});
  // Gives work put off by the drop its chance to run before the prompts are checked.
  QApplication::processEvents();
  EXPECT_EQ(prompts_->Texts(Shown::Warning), QStringList{"Please init communication"});

  // While a command runs, a drop is refused.
  ComState = 0;
  // Stands in for a running command, with no need to time the drop against a real one.
  form_->DisableCommands();
  Drop({LocalPath("one.q4i")});
  EXPECT_FALSE(dragAccepted_);
  EXPECT_FALSE(dropAccepted_);
  QApplication::processEvents();
  // Still the two from the first drop: neither the uninitialised line nor the held commands let a
  // file through.
  EXPECT_EQ(form_->Link().SentFiles, 2u);
  form_->EnableCommands();
}

TEST_F(DesktopTest, KeysAndDoubleClickActOnlyWhileCommandsAreEnabled) {
  StartWith({{"A.Q4I", "(A)\n"}, {"B.Q4I", "(B)\n"}});
  Activate();
  // With a row selected, Delete and Return have something to act on, so silence later comes from
  // the disabled commands and not from an empty selection.
  SelectRows({"B.Q4I"});

  form_->DisableCommands();
  ComState = 3;  // even the "Please init communication" guard stays silent
  for (const Qt::Key key : {Qt::Key_F5, Qt::Key_Delete, Qt::Key_Return, Qt::Key_Enter})
    QTest::keyClick(form_->DirList, key);
  // Row 1 is B.Q4I. The rectangle is taken once and used again after the refresh, which lists the
  // same two files.
  const QRect row = form_->DirList->visualItemRect(form_->DirList->topLevelItem(1));
  const auto doubleClick = [&] {
    // The view takes a double click only on the row its press went to.
    QTest::mousePress(form_->DirList->viewport(), Qt::LeftButton, {}, row.center());
    QTest::mouseDClick(form_->DirList->viewport(), Qt::LeftButton, {}, row.center());
  };
  doubleClick();
  EXPECT_TRUE(prompts_->shown.empty());
  // The one listing is from the start of the test, so F5 sent nothing.
  EXPECT_EQ(Count("DIR 5"), 1);
  ComState = 0;
  form_->EnableCommands();

  QTest::keyClick(form_->DirList, Qt::Key_F5);
  EXPECT_EQ(Count("DIR 5"), 2);
  // The row is selected again after F5 has read the list anew.
  SelectRows({"B.Q4I"});
  QTest::keyClick(form_->DirList, Qt::Key_Delete);  // answered No
  ASSERT_EQ(prompts_->shown.size(), 1u);
  EXPECT_EQ(prompts_->shown[0].text, "Do you want to delete : B.Q4I");
  QTest::keyClick(form_->DirList, Qt::Key_Return);  // Get: dialog cancelled
  ASSERT_EQ(prompts_->shown.size(), 2u);
  EXPECT_EQ(prompts_->shown[1].kind, Shown::Save);
  EXPECT_TRUE(prompts_->shown[1].text.endsWith("B.Q4I"));
  int doubleClicks = 0;
  QObject::connect(form_->DirList, &QTreeWidget::itemDoubleClicked, [&] { ++doubleClicks; });
  doubleClick();
  // Checks that the list itself reported the double click, so the third prompt is its doing.
  EXPECT_EQ(doubleClicks, 1);
  ASSERT_EQ(prompts_->shown.size(), 3u);
  EXPECT_EQ(prompts_->shown[2].kind, Shown::Save);
  // Both files are still there, as the deletion was declined.
  EXPECT_EQ(sim_->FileNames().size(), 2u);
}

TEST_F(DesktopTest, ContentColumnShowsThirtyCharactersAndNothingOverlaps) {
  // Thirty characters of a typical content, and twelve entries, which
  // narrow the column.
  std::vector<std::pair<std::string, std::string>> files;
  // BRACKET OP10 ROUGH CONTOUR R22 is exactly 30 characters long without its parentheses; the
  // FLANGE content has 28.
  files.push_back({"BRACKET.Q4I", "(BRACKET OP10 ROUGH CONTOUR R22)\n"});
  files.push_back({"FLANGE.Q4I", "(FLANGE D120 FINISH PASS 0.25)\n"});
  for (int i = 0; i < 10; ++i) files.push_back({"F" + std::to_string(i) + ".Q4I", "(x)\n"});
  StartWith(files);
  QTreeWidget* list = form_->DirList;
  ASSERT_EQ(list->topLevelItemCount(), 12);
  // Qt's item views keep the focus margin plus one pixel free on each side of the text. With a
  // margin of 2 that makes 6 pixels, and text that needs more than the rest is cut with dots.
  const int margin =
      (list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1) * 2;
  const QFontMetrics metrics(list->font());
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    const QString content = list->topLevelItem(i)->text(2);
    SCOPED_TRACE(content.toStdString());
    EXPECT_LE(metrics.horizontalAdvance(content) + margin, list->columnWidth(2));
  }
  // BRACKET sorts before the names with F, so row 0 holds the long content; its size shows that it
  // was not shortened.
  EXPECT_EQ(list->topLevelItem(0)->text(2).size(), 30);
  // The header's length is the sum of its column widths; a sum beyond the viewport would bring up
  // a horizontal scroll bar.
  EXPECT_LE(list->header()->length(), list->viewport()->width()) << "no horizontal scrolling";

  // The form's own controls: none overlaps a sibling, each shows its text.
  const QList<QWidget*> parents{form_->centralWidget(), form_->DirGroup};
  for (QWidget* parent : parents) {
    // Direct children only: their geometry is relative to the same parent and can be compared,
    // while deeper widgets naturally lie within their own parents.
    const QList<QWidget*> kids = parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QWidget* a : kids) {
      if (!a->isVisible()) continue;
      for (QWidget* b : kids) {
        if (a != b && b->isVisible()) {
          // Rectangles that merely touch do not intersect, so controls may sit edge to edge.
          EXPECT_FALSE(a->geometry().intersects(b->geometry()))
              << a->metaObject()->className() << " " << b->metaObject()->className();
        }
      }
      if (auto* label = qobject_cast<QLabel*>(a)) {
        // Measured in the label's own font, so the check holds for whatever font the desktop
        // supplies.
        EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()))
            << label->text().toStdString();
      }
      if (auto* button = qobject_cast<QPushButton*>(a)) {
        EXPECT_GE(button->width(), button->fontMetrics().horizontalAdvance(button->text()))
            << button->text().toStdString();
      }
    }
  }
}

}  // namespace
}  // namespace q418::window::test
