// Refresh, the filter, the listing view: header clicks and triangles, Select
// All, the Content column width, and refresh failures.
#include <QApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>
#include <algorithm>
#include <array>

#include "WindowHarness.h"
#include "link/ComQ418.h"
#include "window/FontScale.h"
#include "window/Settings.h"

namespace q418::window::test {
namespace {

class ListingTest : public WindowTest {
 protected:
  // The contents run in the opposite order to the names (zulu in ALPHA, whiskey in DELTA), so a
  // listing sorted by content cannot be mistaken for one sorted by name. Two of the four files are
  // Q4I, which gives the ISO filter something to keep and something to drop.
  void StartFilled() {
    StartSimulator();
    sim_->PutFile("ALPHA.Q4U", "(zulu)\n");
    sim_->PutFile("BRAVO.Q4I", "(yankee)\n");
    sim_->PutFile("CHARLIE.INI", "(xray)\n");
    sim_->PutFile("DELTA.Q4I", "(whiskey)\n");
    CreateForm();
    ASSERT_EQ(ComState, 0);
  }
  // Compares whole commands, argument included, over everything the simulator has recorded, so the
  // commands of the window's own start count too.
  long Count(const std::string& command) const {
    const std::vector<std::string> cmds = sim_->ReceivedCommands();
    return std::count(cmds.begin(), cmds.end(), command);
  }
};

TEST_F(ListingTest, FilterAppliesFromTheNextRefreshAndRefreshAllKeepsIt) {
  StartFilled();
  ASSERT_EQ(RowNames().size(), 4);
  // The choice reaches FilterIndex at once, but the rows stay as they are until a command reads
  // the listing again.
  form_->FilterBox->setCurrentIndex(0);  // "ISO"
  EXPECT_EQ(FilterIndex, 0);
  EXPECT_EQ(RowNames().size(), 4);  // nothing re-read yet

  form_->RefreshCmd->click();
  EXPECT_EQ(RowNames(), QStringList({"BRAVO.Q4I", "DELTA.Q4I"}));
  EXPECT_EQ(form_->DNbrBox->text(), "2");
  EXPECT_EQ(form_->FNbrBox->text(), "4");  // files on the Q418, whatever the filter

  // Refresh All lists every file without touching the chosen filter, so the plain Refresh after it
  // is back to two rows.
  form_->RefreshAll->trigger();
  EXPECT_EQ(RowNames().size(), 4);
  EXPECT_EQ(form_->FilterBox->currentIndex(), 0);
  EXPECT_EQ(FilterIndex, 0);

  form_->RefreshCmd->click();
  EXPECT_EQ(RowNames().size(), 2);
  EXPECT_EQ(StatusText(), "Ready");
  // One for each of the two Refresh clicks; the selection in the filter box sent none.
  EXPECT_EQ(Count("DIR 0"), 2);
  EXPECT_EQ(Count("DIR 5"), 2);  // the first initialisation and Refresh (All Files)
}

TEST_F(ListingTest, HeaderClicksToggleAndMoveTheTriangle) {
  StartFilled();
  const QStringList byName{"ALPHA.Q4U", "BRAVO.Q4I", "CHARLIE.INI", "DELTA.Q4I"};
  const QStringList reversed{"DELTA.Q4I", "CHARLIE.INI", "BRAVO.Q4I", "ALPHA.Q4U"};
  EXPECT_EQ(RowNames(), byName);
  // Taken after the window has filled its list, so a sort that asked the device again would raise
  // the count checked at the end.
  const std::size_t commandsBefore = sim_->ReceivedCommands().size();

  struct Step {
    int column;
    int sortColumn, sortDescending;
    // One value per header: 0 is blank, 1 ascending and 2 descending, and at most one header is
    // not blank.
    std::array<int, 3> pictures;
    QStringList rows;  // empty: not checked
  };
  // The steps build on each other and must keep their order: each click starts from the column and
  // direction the one before left. The first click hits the column already sorted by, so it turns
  // the direction instead of choosing a column.
  const Step steps[] = {
      {0, 0, 1, {2, 0, 0}, reversed},
      {0, 0, 0, {1, 0, 0}, byName},
      // Another column keeps the direction; the previous header becomes blank.
      {2, 2, 0, {0, 0, 1}, reversed},  // contents whiskey, xray, yankee, zulu
      {2, 2, 1, {0, 0, 2}, byName},
      {1, 1, 1, {0, 2, 0}, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.column);
    ClickHeader(s.column);
    EXPECT_EQ(SortColumn, s.sortColumn);
    EXPECT_EQ(SortDescending, s.sortDescending);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(form_->HeaderPicture(c), s.pictures[c]) << "column " << c;
    if (!s.rows.isEmpty()) {
      EXPECT_EQ(RowNames(), s.rows);
    }
    EXPECT_EQ(form_->DNbrBox->text(), "4");
  }
  // By extension, descending; the order of the two Q4I rows is the link's.
  EXPECT_EQ(RowNames().first(), "ALPHA.Q4U");
  // Descending by extension puts Q4U first, then the two Q4I rows, then INI, so just the two ends
  // of the list are certain.
  EXPECT_EQ(RowNames().last(), "CHARLIE.INI");
  EXPECT_EQ(sim_->ReceivedCommands().size(), commandsBefore);  // nothing sent
}

TEST_F(ListingTest, SelectAllAndSelectByName) {
  StartFilled();
  // One row is selected beforehand, so that Select All has to extend a selection and not merely
  // start one.
  form_->DirList->topLevelItem(1)->setSelected(true);
  form_->SelectAll->trigger();
  EXPECT_EQ(SelectedRowNames().size(), 4);

  form_->DirList->clearSelection();
  form_->SelectEntryByName("charlie");  // letter case ignored
  EXPECT_EQ(SelectedRowNames(), QStringList{"CHARLIE.INI"});
  // The selection is not cleared between the two calls, which shows that the lookup adds to it:
  // CHARLIE.INI is still selected next to the first row.
  form_->SelectEntryByName("NOSUCH");  // the first row is added instead
  EXPECT_EQ(SelectedRowNames(), QStringList({"ALPHA.Q4U", "CHARLIE.INI"}));
}

TEST_F(ListingTest, SelectAllOnAListingLongerThanTheViewEndsOnItsLastRow) {
  sim::SimulatorOptions options;
  options.generatedEntries = 300;
  StartSimulator(options);
  CreateForm();
  QTreeWidget* list = form_->DirList;
  ASSERT_EQ(list->topLevelItemCount(), 300);
  // A row near the top is selected first, so the view has to move away from it to end on the last
  // row.
  list->topLevelItem(7)->setSelected(true);
  form_->SelectAll->trigger();
  EXPECT_EQ(SelectedRowNames(), RowNames());
  EXPECT_EQ(list->selectedItems().size(), 300);
  // visualItemRect gives viewport coordinates, so the item rectangles can be compared with the
  // viewport's directly. Row 299 must lie wholly inside, and row 0 must not show at all.
  const QRect shown = list->viewport()->rect();
  EXPECT_TRUE(shown.contains(list->visualItemRect(list->topLevelItem(299))));
  EXPECT_FALSE(shown.intersects(list->visualItemRect(list->topLevelItem(0))));
  EXPECT_EQ(form_->focusWidget(), list);
}

TEST_F(ListingTest, MenuCommandsDoNothingWhileACommandRuns) {
  StartFilled();
  // Puts the window in the state of a running command without starting one, so the menu actions
  // can be triggered from the test's own thread.
  form_->DisableCommands();
  form_->SelectAll->trigger();
  form_->RefreshAll->trigger();
  form_->InitCom->trigger();
  EXPECT_TRUE(SelectedRowNames().isEmpty());
  EXPECT_TRUE(prompts_->shown.empty());
  // The single DIR 5 and FMODE? are those of the window's start; Refresh All or Init Com. getting
  // through would make them 2.
  EXPECT_EQ(Count("DIR 5"), 1);
  EXPECT_EQ(Count("FMODE?"), 1);
  form_->EnableCommands();
  form_->SelectAll->trigger();
  EXPECT_EQ(SelectedRowNames().size(), 4);
}

TEST_F(ListingTest, ContentColumnNarrowsFromTwelveEntries) {
  StartFilled();
  // The specified 151 and 135 pixels, grown to the list's font.
  const GeometryScale& scale = form_->Scale();
  EXPECT_EQ(form_->DirList->columnWidth(2), scale.ListWidth(151));
  // Eight more files make 4 + 8 = 12, the first count with the narrow column. Removing one below
  // gives 11, and the column must widen again.
  for (int i = 0; i < 8; ++i) sim_->PutFile("F" + std::to_string(i) + ".Q4I", "x\n");
  form_->RefreshCmd->click();
  ASSERT_EQ(RowNames().size(), 12);
  EXPECT_EQ(form_->DirList->columnWidth(2), scale.ListWidth(135));
  // Were both widths scaled to the same number, the checks around this one would pass whether or
  // not the column changed.
  EXPECT_LT(scale.ListWidth(135), scale.ListWidth(151));
  sim_->RemoveFile("F0.Q4I");
  form_->RefreshCmd->click();
  EXPECT_EQ(form_->DirList->columnWidth(2), scale.ListWidth(151));
}

TEST_F(ListingTest, RefreshTimeOutNeedsANewInitialisation) {
  StartFilled();
  // An empty raw answer leaves the SFFREE query without a reply, which Refresh reports as a time
  // out.
  sim_->SetRawAnswer("SFFREE", "");
  form_->RefreshCmd->click();
  EXPECT_EQ(prompts_->Texts(Shown::Warning), QStringList{"1 - Time Out"});
  EXPECT_EQ(StatusText(), "1 - Time Out");
  // ComState holds the reported code plus 2, here 1 + 2. While it is not 0, Refresh only asks for
  // an initialisation, as the next click shows.
  EXPECT_EQ(ComState, 3);
  EXPECT_TRUE(form_->FNbrBox->text().isEmpty());
  EXPECT_TRUE(form_->DNbrBox->text().isEmpty());
  EXPECT_EQ(RowNames().size(), 4);  // the rows stay; only a listing read removes them

  form_->RefreshCmd->click();
  EXPECT_EQ(prompts_->Texts(Shown::Warning).last(), "Please init communication");

  // The device has to answer normally again before Init Com., which must bring the state to 0 and
  // fill the file count.
  sim_->ClearRawAnswers();
  form_->InitCom->trigger();
  EXPECT_EQ(ComState, 0);
  EXPECT_EQ(form_->FNbrBox->text(), "4");
}

TEST_F(ListingTest, RefreshAfterTheLineWentDown) {
  StartFilled();
  sim_->Stop();
  // The port service sees the hang-up on its own thread and closes the port
  // through this thread's event loop.
  QDeadlineTimer deadline(5000);
  // The loop must run events instead of just sleeping, or the close would never be delivered. The
  // deadline keeps a missed hang-up from blocking the run, and the assertion after the loop then
  // reports it.
  while (form_->Link().Port().Open() && !deadline.hasExpired())
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  ASSERT_FALSE(form_->Link().Port().Open());
  form_->RefreshCmd->click();
  const QStringList warnings = prompts_->Texts(Shown::Warning);
  ASSERT_EQ(warnings.size(), 1);
  EXPECT_TRUE(warnings[0].startsWith("50 - ")) << warnings[0].toStdString();
  // The code 50 plus 2, the same rule as for the time out.
  EXPECT_EQ(ComState, 52);
  EXPECT_EQ(StatusText(), warnings[0]);
}

}  // namespace
}  // namespace q418::window::test
