// The compare view against the simulated Q418 and a real backup folder: the
// four statuses with their marks, the filter, the diff pane, Get from Q418
// and Send to Q418 changing the files and the rows, and a long compare that
// shows its rows as they come and stops when asked.
#include <QAccessible>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>

#include "WindowHarness.h"
#include "archive/ArchiveJobs.h"
#include "archive/LocalNames.h"
#include "window/CompareWindow.h"
#include "window/DiffPane.h"
#include "window/Pictures.h"
#include "window/Settings.h"

namespace q418::window::test {
namespace {

// Each text starts with a title in parentheses, which the content column shows bare: (SAME PART)
// gives SAME PART. kProgBefore and kProgAfter differ only in their third line, X1 against X2, so
// the diff has one removed and one added line; a change to either text also changes the diff
// expected below.
const std::string kSame = "(SAME PART)\nG0 X0\n";
const std::string kProgBefore = "(PROG)\nG0 X0\nG1 X1 F100\nG1 Y1\nG1 X0\nG1 Y0\nM30\n";
const std::string kProgAfter = "(PROG)\nG0 X0\nG1 X2 F100\nG1 Y1\nG1 X0\nG1 Y0\nM30\n";
const std::string kGone = "(GONE PART)\nG0 Y5\n";
const std::string kNew = "(NEW STEP)\nS1\n";

class CompareWindowTest : public WindowTest {
 protected:
  QString Folder() const { return LocalPath("backup"); }
  // No value means there is no such file, which the tests use to show that a compare alone writes
  // nothing.
  std::optional<std::string> FolderFile(const QString& name) const {
    return ReadLocal("backup/" + name);
  }

  // A backup of SAME, PROG and GONE; then the Q418 changes PROG, loses GONE
  // and gains NEW, which gives one row of each status.
  void StartWithFourStatuses() {
    // The backup travels over the form's link, so the simulator must run and ComState must be 0
    // before it starts.
    StartSimulator();
    sim_->PutFile("SAME.Q4I", kSame);
    sim_->PutFile("PROG.Q4I", kProgBefore);
    sim_->PutFile("GONE.Q4I", kGone);
    CreateForm();
    ASSERT_EQ(ComState, 0);
    const archive::JobContext context{form_->Link(), "COM1", {}, nullptr, nullptr};
    // The backup also leaves the manifest in the folder, from which GONE's content is still known
    // once the Q418 has lost the file.
    const auto backup = archive::Backup(context, Folder().toStdString());
    ASSERT_TRUE(backup.failed.empty());
    // From here on only the Q418 changes. The folder keeps what the backup wrote, so PROG differs,
    // GONE is left in the folder alone and NEW exists on the Q418 alone.
    sim_->PutFile("PROG.Q4I", kProgAfter);
    sim_->RemoveFile("GONE.Q4I");
    sim_->PutFile("NEW.Q4U", kNew);
    window_ = ShowCompareWindow(*form_, Folder());
    ASSERT_TRUE(window_);
  }

  // Reads the entry, not the cell on screen. A missing row gives a readable text, so the
  // comparison fails with a message instead of following a null pointer.
  QString StatusOf(const std::string& name) const {
    const CompareEntry* entry = window_->Entry(name);
    return entry ? window::StatusText(entry->row.status) : QString("(no row)");
  }
  // False for a hidden row and for a missing one alike, so a test that expects false must show by
  // other means that the row exists.
  bool Visible(const std::string& name) const {
    QTreeWidgetItem* item = window_->Item(name);
    return item && !item->isHidden();
  }
  // Replaces the whole selection with the named rows; the last name becomes the current row.
  void Select(const std::vector<std::string>& names) {
    window_->RowList->clearSelection();
    for (const auto& name : names) {
      QTreeWidgetItem* item = window_->Item(name);
      ASSERT_NE(item, nullptr) << name;
      item->setSelected(true);
      // The Select flag moves the current row without clearing the rows selected before it, which
      // the plain call could do in a list with multiple selection.
      window_->RowList->setCurrentItem(item, 0, QItemSelectionModel::Select);
    }
  }

  // Observes the window without owning it, and turns null if the window is destroyed.
  QPointer<TCompareWindow> window_;
};

TEST_F(CompareWindowTest, ListsEveryFileWithItsStatusAndHidesIdenticalOnes) {
  StartWithFourStatuses();
  EXPECT_EQ(window_->windowTitle(), "Compare with " + Folder());
  // A screen reader announces it as a window, by its title.
  QAccessibleInterface* view = QAccessible::queryAccessibleInterface(window_.data());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->role(), QAccessible::Window);
  EXPECT_EQ(view->text(QAccessible::Name), "Compare with " + Folder());
  struct Expected {
    std::string name;
    QString ext, content, status;
    StatusPicture picture;
  };
  const std::vector<Expected> table{
      {"SAME.Q4I", "Q4I", "SAME PART", "Same", StatusPicture::Same},
      {"PROG.Q4I", "Q4I", "PROG", "Changed", StatusPicture::Changed},
      {"NEW.Q4U", "Q4U", "NEW STEP", "Only on the Q418", StatusPicture::OnlyOnDevice},
      {"GONE.Q4I", "Q4I", "GONE PART", "Only in the folder", StatusPicture::OnlyInFolder},
  };
  // The count includes hidden rows, so it is 4 although the filter shows only three.
  EXPECT_EQ(window_->RowList->topLevelItemCount(), 4);
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    QTreeWidgetItem* item = window_->Item(row.name);
    ASSERT_NE(item, nullptr);
    // Rows are looked up by full name but shown in two columns: SAME.Q4I is SAME in column 0 and
    // Q4I in column 1.
    EXPECT_EQ(item->text(0) + "." + item->text(1), QString::fromStdString(row.name));
    EXPECT_EQ(item->text(1), row.ext);
    EXPECT_EQ(item->text(2), row.content);  // GONE's from the manifest
    EXPECT_EQ(item->text(3), row.status);
    EXPECT_FALSE(item->icon(3).isNull());
    EXPECT_EQ(item->foreground(3).color(), StatusColor(row.picture));
  }
  EXPECT_EQ(window_->SummaryText->text(),
            "4 files: 1 same, 1 changed, 1 only on the Q418, 1 only in the folder");

  // The filter: on by default, hides only the identical file.
  EXPECT_TRUE(window_->HideSameBox->isChecked());
  EXPECT_FALSE(Visible("SAME.Q4I"));
  for (const char* name : {"PROG.Q4I", "NEW.Q4U", "GONE.Q4I"}) EXPECT_TRUE(Visible(name)) << name;
  // The row must come back at once from the toggle, with no new compare in between.
  window_->HideSameBox->setChecked(false);
  EXPECT_TRUE(Visible("SAME.Q4I"));

  // Nothing was written into the folder, and the main window lists its own
  // filter's files again.
  EXPECT_FALSE(FolderFile("NEW.Q4U").has_value());
  EXPECT_EQ(FolderFile("PROG.Q4I"), kProgBefore);
  // These are the rows of the main window. GONE is missing because the Q418 no longer has it.
  EXPECT_EQ(RowNames(), QStringList({"NEW.Q4U", "PROG.Q4I", "SAME.Q4I"}));
  EXPECT_TRUE(form_->FileMenu->isEnabled());
}

// The marks differ in shape, not only in hue: their outlines (alpha) differ
// pairwise in a good share of their pixels.
TEST(ComparePictures, MarksTellApartWithoutColour) {
  // Failed is listed too, though the four statuses of the fixture never produce it. The list is
  // kept by hand, so a new mark is tested only once it is added here.
  const std::vector<StatusPicture> all{StatusPicture::Same, StatusPicture::Changed,
                                       StatusPicture::OnlyOnDevice, StatusPicture::OnlyInFolder,
                                       StatusPicture::Failed};
  std::vector<QImage> masks;
  for (StatusPicture p : all)
    masks.push_back(StatusPixmap(p, 32).toImage().convertToFormat(QImage::Format_ARGB32));
  for (std::size_t a = 0; a < masks.size(); ++a) {
    // Starting at a + 1 takes each pair once and never a mark with itself: 5 marks give 10 pairs.
    for (std::size_t b = a + 1; b < masks.size(); ++b) {
      int differing = 0;
      for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
          // A pixel belongs to the mark when it is more than about half opaque, so faint edge
          // smoothing does not count as shape. Colour is left out entirely.
          const bool inA = qAlpha(masks[a].pixel(x, y)) > 128;
          const bool inB = qAlpha(masks[b].pixel(x, y)) > 128;
          differing += inA != inB;
        }
      // Integer division makes the limit 102 of the 1024 pixels, so at least 103 must differ.
      EXPECT_GT(differing, 32 * 32 / 10) << "marks " << a << " and " << b;
    }
  }
}

TEST_F(CompareWindowTest, ChangedProgramShowsTheFoldersLinesAgainstTheQ418s) {
  StartWithFourStatuses();
  Select({"PROG.Q4I"});
  const QString diff = window_->DiffPane->toPlainText();
  EXPECT_EQ(diff,
            "--- folder/PROG.Q4I\n"
            "+++ q418/PROG.Q4I\n"
            "@@ -1,7 +1,7 @@\n"
            " (PROG)\n"
            " G0 X0\n"
            "-G1 X1 F100\n"
            "+G1 X2 F100\n"
            " G1 Y1\n"
            " G1 X0\n"
            " G1 Y0\n"
            " M30");
  EXPECT_TRUE(window_->DiffTitle->text().startsWith("PROG.Q4I"));
  // The font's own flag is only a request, while QFontInfo tells what the system really supplied;
  // either one is enough.
  EXPECT_TRUE(window_->DiffPane->font().fixedPitch() ||
              QFontInfo(window_->DiffPane->font()).fixedPitch());
  // Changed lines carry a coloured ground besides their sign; context lines none.
  const QTextDocument* doc = window_->DiffPane->document();
  // Reads the colours from the block's layout, where a syntax highlighter puts its formats, not
  // from the text's own character formats. A line with no format gives an invalid colour. Blocks
  // count from 0 and the three header lines come first, so (PROG) is block 3 and the removed line
  // is block 5.
  const auto ground = [&](int line) {
    const auto formats = doc->findBlockByNumber(line).layout()->formats();
    return formats.isEmpty() ? QColor() : formats.front().format.background().color();
  };
  EXPECT_FALSE(ground(3).isValid());  // " (PROG)"
  EXPECT_TRUE(ground(5).isValid());   // "-G1 X1"
  EXPECT_TRUE(ground(6).isValid());   // "+G1 X2"
  EXPECT_NE(ground(5), ground(6));

  Select({"NEW.Q4U"});
  EXPECT_TRUE(window_->DiffPane->toPlainText().contains("on the Q418 only"));
}

TEST_F(CompareWindowTest, GetFromQ418AsksOnceThenTheFolderTakesTheQ418sVersion) {
  StartWithFourStatuses();
  Select({"PROG.Q4I", "NEW.Q4U", "GONE.Q4I"});  // GONE cannot be got: not asked about
  ASSERT_TRUE(window_->GetCmd->isEnabled());

  // No: nothing changes.
  prompts_->confirmAnswers.push_back(mrNo);
  // The answer is queued before the click because the click asks and does the whole job before it
  // returns; the checks follow without waiting.
  window_->GetCmd->click();
  EXPECT_EQ(FolderFile("PROG.Q4I"), kProgBefore);
  EXPECT_EQ(StatusOf("PROG.Q4I"), "Changed");

  prompts_->confirmAnswers.push_back(mrYes);
  window_->GetCmd->click();
  // Two files are PROG and NEW. Only PROG already lies in the folder, so one is replaced.
  const QString question = "Get 2 files from the Q418 into " + Folder() +
                           "?\r\n1 file of the folder will be replaced by the Q418's version.";
  // Two equal questions show that each click asked exactly once and that the No left the selection
  // as it was.
  EXPECT_EQ(prompts_->Texts(Shown::Confirm), QStringList({question, question}));
  EXPECT_TRUE(prompts_->Texts(Shown::Warning).isEmpty());
  EXPECT_EQ(FolderFile("PROG.Q4I"), kProgAfter);
  EXPECT_EQ(FolderFile("NEW.Q4U"), kNew);
  EXPECT_EQ(StatusOf("PROG.Q4I"), "Same");
  EXPECT_EQ(StatusOf("NEW.Q4U"), "Same");
  EXPECT_EQ(StatusOf("GONE.Q4I"), "Only in the folder");
  EXPECT_FALSE(Visible("PROG.Q4I"));  // identical now, so filtered out
  // StatusOf reads the entry, so the cell is checked separately to show that the list was redrawn.
  EXPECT_EQ(window_->Item("NEW.Q4U")->text(3), "Same");
  // Statuses with no files drop out of the summary: changed and only on the Q418 are both at zero
  // now.
  EXPECT_EQ(window_->SummaryText->text(), "4 files: 3 same, 1 only in the folder");
  EXPECT_TRUE(form_->FileMenu->isEnabled());

  // A fresh compare agrees with the updated rows.
  window_->CompareFiles();
  EXPECT_EQ(StatusOf("PROG.Q4I"), "Same");
  EXPECT_EQ(StatusOf("NEW.Q4U"), "Same");
}

TEST_F(CompareWindowTest, SendToQ418AsksOnceThenTheQ418TakesTheFoldersVersion) {
  StartWithFourStatuses();
  // PROG exists on both sides and is replaced; GONE is only added. Hence 2 files sent but 1
  // replaced in the question.
  Select({"PROG.Q4I", "GONE.Q4I"});
  prompts_->confirmAnswers.push_back(mrYes);
  window_->SendCmd->click();
  EXPECT_EQ(prompts_->Texts(Shown::Confirm),
            QStringList{"Send 2 files of the folder to the Q418?\r\n1 file on the Q418 will be "
                        "replaced by the folder's version."});
  EXPECT_TRUE(prompts_->Texts(Shown::Warning).isEmpty());
  EXPECT_EQ(sim_->ReadFile("PROG.Q4I"), kProgBefore);
  EXPECT_EQ(sim_->ReadFile("GONE.Q4I"), kGone);
  EXPECT_EQ(StatusOf("PROG.Q4I"), "Same");
  EXPECT_EQ(StatusOf("GONE.Q4I"), "Same");
  EXPECT_EQ(window_->Item("GONE.Q4I")->text(2), "GONE PART");
  EXPECT_EQ(StatusOf("NEW.Q4U"), "Only on the Q418");
  // The main window shows the Q418's new memory.
  EXPECT_EQ(RowNames(), QStringList({"GONE.Q4I", "NEW.Q4U", "PROG.Q4I", "SAME.Q4I"}));

  window_->CompareFiles();
  EXPECT_EQ(StatusOf("PROG.Q4I"), "Same");
  EXPECT_EQ(StatusOf("GONE.Q4I"), "Same");
}

// A file that fails keeps its row and is named; the others are done.
TEST_F(CompareWindowTest, GetThatFailsForOneFileKeepsItsRowAndNamesIt) {
  StartWithFourStatuses();
  // The options are copied and one field is changed, so the others stay as they were. This happens
  // after the backup and the first compare, which must still read PROG; only the Get meets the
  // failure.
  sim::SimulatorOptions options = sim_->Options();
  options.failReadOf = {"PROG.Q4I"};
  sim_->SetOptions(options);
  Select({"PROG.Q4I", "NEW.Q4U"});
  prompts_->confirmAnswers.push_back(mrYes);
  window_->GetCmd->click();
  const QStringList warnings = prompts_->Texts(Shown::Warning);
  ASSERT_EQ(warnings.size(), 1);
  // Only the start is compared, since the rest is the error's own text.
  EXPECT_TRUE(warnings[0].startsWith("Get from Q418 failed for:\r\nPROG.Q4I: "))
      << warnings[0].toStdString();
  EXPECT_EQ(StatusOf("PROG.Q4I"), "Changed");
  EXPECT_EQ(FolderFile("PROG.Q4I"), kProgBefore);  // the folder keeps its version
  EXPECT_EQ(StatusOf("NEW.Q4U"), "Same");
  EXPECT_EQ(FolderFile("NEW.Q4U"), kNew);
  EXPECT_TRUE(form_->FileMenu->isEnabled());
}

TEST_F(CompareWindowTest, DamagedManifestFailsTheCompareWithItsMessage) {
  StartSimulator();
  sim_->PutFile("A.Q4I", "(A)\n");
  CreateForm();
  ASSERT_EQ(ComState, 0);
  std::filesystem::create_directory(Folder().toStdString());
  WriteLocal("backup/" + QString(archive::kManifestName), "not a manifest\n");
  window_ = ShowCompareWindow(*form_, Folder());
  ASSERT_TRUE(window_);
  const QStringList warnings = prompts_->Texts(Shown::Warning);
  ASSERT_EQ(warnings.size(), 1);
  EXPECT_TRUE(warnings[0].contains(archive::kManifestName)) << warnings[0].toStdString();
  // The message stays readable in the window after the warning is closed.
  EXPECT_EQ(window_->SummaryText->text(), warnings[0]);
  // A.Q4I is on the Q418, yet no row appears: the compare gives no partial result here.
  EXPECT_EQ(window_->RowList->topLevelItemCount(), 0);
  EXPECT_FALSE(window_->Running());
  EXPECT_TRUE(form_->FileMenu->isEnabled());
}

// Hundreds of files: rows come while the compare runs, and Stop ends it
// after the file in flight.
TEST_F(CompareWindowTest, LongCompareShowsRowsAsTheyComeAndStops) {
  StartSimulator();
  CreateForm();
  ASSERT_EQ(ComState, 0);
  constexpr int kFiles = 300;
  std::filesystem::create_directory(Folder().toStdString());
  for (int i = 0; i < kFiles; ++i) {
    // Numbers from 1000 to 1299 keep all names the same length.
    const std::string name = "P" + std::to_string(1000 + i) + ".Q4I";
    const std::string contents =
        "(PART " + std::to_string(i) + ")\nG0 X" + std::to_string(i) + "\n";
    // Both sides get the same contents, so the files are identical and the filter hides them; the
    // row counts below include hidden rows.
    sim_->PutFile(name, contents);
    WriteLocal("backup/" + QString::fromStdString(name), contents);
  }
  // The files were added after the form was created, so the main list has to be read again.
  form_->RefreshCmd->click();
  ASSERT_EQ(form_->DirList->topLevelItemCount(), kFiles);

  // Built directly, so that the timer is connected before the compare is started by hand.
  auto* window = new TCompareWindow(*form_, Folder());
  window_ = window;
  window->show();
  std::vector<int> seenWhileRunning;
  QElapsedTimer clock;
  clock.start();
  QTimer watch;
  // CompareFiles handles events while it runs, so this fires inside the call. It refers to local
  // variables, which is why the timer is stopped as soon as the call returns.
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (!window->Running()) return;
    const int rows = window->RowList->topLevelItemCount();
    seenWhileRunning.push_back(rows);
    EXPECT_FALSE(form_->FileMenu->isEnabled());  // the main window's commands are held
    if (rows >= 40 && window->StopCmd->isEnabled()) window->StopCmd->click();
  });
  watch.start(5);
  window->CompareFiles();
  watch.stop();

  EXPECT_FALSE(window->Running());
  const int rows = window->RowList->topLevelItemCount();
  EXPECT_GE(rows, 40);
  EXPECT_LT(rows, kFiles);
  // At least one tick must have seen a partly filled list before the 40 rows that trigger the
  // stop; rows added all at once would fail here.
  EXPECT_TRUE(std::any_of(seenWhileRunning.begin(), seenWhileRunning.end(),
                          [](int n) { return n > 0 && n < 40; }));
  EXPECT_TRUE(window->SummaryText->text().startsWith("Stopped: "));
  EXPECT_FALSE(window->StopCmd->isEnabled());
  EXPECT_TRUE(form_->FileMenu->isEnabled());
  EXPECT_LT(clock.elapsed(), 60000);
}

}  // namespace
}  // namespace q418::window::test
