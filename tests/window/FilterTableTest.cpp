// The file dialogs' filter list and the filter chosen for a Q418 file name.
#include <gtest/gtest.h>

#include "window/FileManager.h"

using q418::window::TFileForm;

// Positions count from one, so 7 for NOTE.TXT is entry [6] of the list tested below. The text
// after the last dot decides: A.TXT.Q4I gives 1. No extension, an empty one, lower case or one
// without an entry of its own gives 6, the All Q418 Files entry.
TEST(DialogFilters, PositionForAName) {
  const std::pair<const char*, int> cases[] = {
      {"PROG1.Q4I", 1}, {"STEP.Q4U", 2},  {"FCT.Q4M", 4}, {"CONF.INI", 5},
      {"NOTE.TXT", 7},  {"BRK1.BRK", 6},  {"NOEXT", 6},   {"prog.q4i", 6},  // case counts
      {"A.B.TXT", 7},   {"A.TXT.Q4I", 1}, {"TRAIL.", 6},  {"", 6}};
  for (const auto& [name, position] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(TFileForm::DialogFilterFor(name), position);
  }
}

TEST(DialogFilters, DescriptionsAndPatternsOfBothDialogs) {
  const QStringList open = TFileForm::DialogFilterList(false);
  const QStringList save = TFileForm::DialogFilterList(true);
  ASSERT_EQ(open.size(), 7);
  ASSERT_EQ(save.size(), 7);
  EXPECT_EQ(open[0], "ISO Files   (*.Q4I)|*.Q4I");
  EXPECT_EQ(open[2], "ISO - MultiStep Files   (*.Q4I, *.Q4U)|*.Q4I;*.Q4U");
  EXPECT_EQ(save[2], "ISO - MultiStep Files   (*.Q4I, *.Q4U)|*.Q4I; *.Q4U");
  EXPECT_EQ(open[5], "All Q418 Files|*.Q4i; *.Q4U; *.Q4M; *.INI; *.TXT; *.BRK; *.BRI; *.LOG");
  EXPECT_EQ(open[6], "Text Files   (*.TXT)|*.TXT");
  for (int i = 0; i < 7; ++i) {
    // The one entry that differs: the save pattern has a space after the semicolon, the open
    // pattern has none.
    if (i == 2) continue;
    EXPECT_EQ(open[i], save[i]) << i;
  }
}
