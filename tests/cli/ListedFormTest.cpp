// How a put's name appears in the device's listing, and the names whose
// listing would hide part of them (for which a put's name is not checked).
#include <gtest/gtest.h>

#include "cli/Commands.h"

using q418::cli::ListedFormOf;

namespace {

TEST(ListedForm, NameAndExtensionAsTheListingCutsThem) {
  struct Row {
    std::string sent;
    bool checkable;
    std::string name, ext;
  };
  const Row rows[] = {
      {"PROG1.Q4I", true, "PROG1", "Q4I"},
      {"ABCDEFGHIJKL.INI", true, "ABCDEFGHIJKL", "INI"},
      {"A2345678901234567890.Q4I", true, "A2345678901234567890", "Q4I"},  // 20: the whole field
      {"A23456789012345678901.Q4I", false, "", ""},                       // 21: cut by the listing
      {"NOTE.TX", true, "NOTE", "TX"},
      {"NOTE.", true, "NOTE", ""},
      {"A.B.Q4I", false, "", ""},  // the listing shows "A" and "B.Q": the rest unseen
      {"PROG1.Q4IX", false, "", ""},
      {"PROG1", false, "", ""},
      {"PRO\rG1.Q4I", false, "", ""},
      {std::string("PRO\x1aG.Q4I"), false, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sent);
    const auto listed = ListedFormOf(row.sent);
    ASSERT_EQ(listed.has_value(), row.checkable);
    if (!listed) continue;
    EXPECT_EQ(listed->Name, row.name);
    EXPECT_EQ(listed->Ext, row.ext);
  }
}

}  // namespace
