// The spreadsheet view: RFC 4180 quoting, and no cell a spreadsheet would
// run as a formula.
#include <gtest/gtest.h>

#include <string>

#include "service/audit/AuditTrail.h"

namespace q418::service::audit {
namespace {

// The error column is the last one: a record with only an error shows how
// one cell is written.
std::string ErrorCell(const std::string& error) {
  const std::string line = CsvLine({.id = 7, .error = error});
  const std::string start = "7,,,,,,,,,,";
  EXPECT_TRUE(line.starts_with(start)) << line;
  EXPECT_TRUE(line.ends_with("\r\n")) << line;
  return line.substr(start.size(), line.size() - start.size() - 2);
}

TEST(AuditCsv, QuotesAndDefusesCells) {
  struct Case {
    std::string value, cell;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"<b>markup</b> & 'quotes' \\", "<b>markup</b> & 'quotes' \\"},
      {"\xc3\xa4\xe2\x82\xac", "\xc3\xa4\xe2\x82\xac"},
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"=1+1", "'=1+1"},
      {"+1", "'+1"},
      {"-1", "'-1"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\t=1", "'\t=1"},
      {"\r=1", "\"'\r=1\""},
      {"=a,b", "\"'=a,b\""},
      {"a=1", "a=1"},  // only a leading sign makes a formula
      {" =1", " =1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ErrorCell(c.value), c.cell);
  }
}

TEST(AuditCsv, AWholeRecord) {
  EXPECT_EQ(CsvHeader(), "id,time,user,address,machine,act,subject,files,commit,result,error\r\n");
  const AuditRecord record{.id = 42,
                           .time = "2024-05-31T14:30:05.123Z",
                           .user = "alice",
                           .address = "10.1.2.3",
                           .machine = "mill1",
                           .act = "put",
                           .files = {{"O1234", 1200, "ab12"},
                                     {"=cmd", std::nullopt, "cd34"},
                                     {"O9", 5, ""},
                                     {"bare", std::nullopt, ""}},
                           .commit = "c0ffee",
                           .result = "failed",
                           .error = "line lost, retried"};
  EXPECT_EQ(CsvLine(record),
            "42,2024-05-31T14:30:05.123Z,alice,10.1.2.3,mill1,put,,"
            "\"O1234 (1200 bytes, sha256 ab12); =cmd (sha256 cd34); O9 (5 bytes); bare\","
            "c0ffee,failed,\"line lost, retried\"\r\n");
  // A file name that starts the cell still cannot make it a formula.
  const std::string first = CsvLine({.id = 1, .files = {{"=cmd|'/c calc'!A1", 1, "ab"}}});
  EXPECT_EQ(first, "1,,,,,,,\"'=cmd|'/c calc'!A1 (1 bytes, sha256 ab)\",,,\r\n");
  // The account an account's act concerns has a column of its own.
  EXPECT_EQ(CsvLine({.id = 2, .act = "deluser", .subject = "bob", .result = "ok"}), "2,,,,,deluser,bob,,,ok,\r\n");
}

}  // namespace
}  // namespace q418::service::audit
