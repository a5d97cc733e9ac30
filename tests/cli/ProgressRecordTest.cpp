// The progress figures of a long job: the shown line and the record a
// machine's process sends to the --all parent; and the --all exit rule.
#include <gtest/gtest.h>

#include "cli/AllMachines.h"
#include "cli/ProgressRecord.h"

using namespace q418::cli;

namespace {

TEST(ProgressRecord, ShownLine) {
  struct Row {
    ProgressFigures f;
    std::string shown;
  };
  const Row rows[] = {
      {{3, 12, 45'100, 300'000, false, 9'800.0, 26}, "file 3 of 12  45.1 kB of 300.0 kB  9.8 kB/s  0:26 left"},
      {{1, 4, 999, 2'500'000, true, 512.0, 4'870}, "file 1 of 4  999 B of ~2.50 MB  512 B/s  1:21:10 left"},
      // No total: the bytes and the rate, never "of 0" nor a time left.
      {{2, 9, 7'000, std::nullopt, false, 11'000.0, std::nullopt}, "file 2 of 9  7.0 kB  11.0 kB/s"},
      {{1, 9, 0, 0, false, std::nullopt, std::nullopt}, "file 1 of 9  0 B"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ProgressText(r.f), r.shown);
    // The record carries every figure to the other process.
    const auto back = DecodeProgress(EncodeProgress(r.f));
    ASSERT_TRUE(back) << EncodeProgress(r.f);
    EXPECT_EQ(ProgressText(*back), r.shown);
    EXPECT_EQ(back->totalIsEstimate, r.f.totalIsEstimate);
  }
}

TEST(ProgressRecord, MalformedRecordsAreIgnored) {
  for (const char* line : {"", "P", "P 1 2 3 4 = 5", "P 1 2 3 4 ? 5 6", "P 1 2 -3 4 = 5 6",
                           "P 1 2 3 x = 5 6", "Q 1 2 3 4 = 5 6", "P 1 2 3 4 = 5 6 7", "P 1 2 3 4 =  6"}) {
    EXPECT_FALSE(DecodeProgress(line)) << line;
  }
  EXPECT_TRUE(DecodeProgress("P 1 2 3 - = - -\n"));
}

TEST(AllMachines, ExitCodeRule) {
  struct Row {
    std::vector<int> codes;
    Command command;
    int want;
  };
  const Row rows[] = {
      {{0, 0, 0}, Command::Backup, 0},
      {{0, 4, 1}, Command::Info, 4},          // the first failing machine, in file order
      {{0, 75, 4}, Command::Backup, 75},
      {{1, 0, 1}, Command::Compare, 1},       // differences only
      {{1, 0, 4}, Command::Compare, 4},       // a failure beats a difference
      {{130, 0}, Command::List, 130},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.codes));
    EXPECT_EQ(AllMachinesExitCode(r.codes, r.command), r.want);
  }
}

}  // namespace
