// q418d audit against a real trail: what the options select, the CSV form,
// hostile names made harmless for the terminal, and the exit codes.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "service/audit/AuditTrail.h"
#include "tests/service/audit/AuditTestFolder.h"

namespace q418::service::audit {
namespace {

// Runs the audit command in-process on a trail of three known records and checks its output, error
// text and exit code. SetUp writes the records and closes the trail. Audit then passes the
// arguments to RunAuditCommand with string streams in place of the terminal and returns all three
// results as a CommandRun. Tests that need a further record open the trail again, and it becomes
// number 4.
struct CommandRun {
  int code;
  std::string out, err;
};

class AuditCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    AuditTrail trail(folder_.File());  // closed again before the command reads
    // The database is new, so the records get the ids 1, 2 and 3 in this order, and the tests
    // below name them by these ids.
    trail.Append({.time = "2024-05-30T09:00:00.000Z",
                  .user = "alice",
                  .address = "127.0.1.5",
                  .machine = "mill1",
                  .act = "put",
                  .files = {{"O1234", 1200, "ab12"}},
                  .commit = "c0ffee",
                  .result = "ok"});
    trail.Append({.time = "2024-05-31T10:00:00.000Z",
                  .user = "-",
                  .address = "127.0.1.9",
                  .act = "signin",
                  .result = "refused",
                  .error = "bad password"});
    trail.Append({.time = "2024-06-01T11:00:00.000Z",
                  .user = "bob",
                  .address = "local",
                  .machine = "lathe2",
                  .act = "backup",
                  .result = "failed",
                  .error = "no answer"});
  }

  CommandRun Audit(std::vector<std::string> args) const {
    return AuditAt(folder_.File(), std::move(args));
  }
  // Takes the path as an argument so that a test can point the command at a trail that does not
  // exist.
  static CommandRun AuditAt(const std::filesystem::path& file, std::vector<std::string> args) {
    std::ostringstream out, err;
    const int code = RunAuditCommand(args, file, out, err);
    return {code, out.str(), err.str()};
  }

  AuditTestFolder folder_;
};

TEST_F(AuditCommand, PrintsOneReadableLinePerRecordNewestFirst) {
  const CommandRun run = Audit({});
  EXPECT_EQ(run.code, 0) << run.err;
  // An empty machine prints as "-" to keep the columns in place, as in record 2, while empty
  // files, commit and error are left out altogether.
  EXPECT_EQ(run.out,
            "3  2024-06-01T11:00:00.000Z  bob  local  lathe2  backup  failed  error: no answer\n"
            "2  2024-05-31T10:00:00.000Z  -  127.0.1.9  -  signin  refused  error: bad password\n"
            "1  2024-05-30T09:00:00.000Z  alice  127.0.1.5  mill1  put  ok"
            "  files: O1234 (1200 bytes, sha256 ab12)  commit c0ffee\n");
}

TEST_F(AuditCommand, OptionsSelectRecords) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> firstWords;  // the ids printed
  };
  // Values may follow a space or an equals sign. A shortened time stands for its whole period:
  // "--until 2024-05-31T10:00" still takes record 2, stamped 10:00:00.000. "--before 3" leaves out
  // 3 itself, so with a limit of 1 only record 2 remains. Finding nothing is a success with empty
  // output.
  const Case cases[] = {
      {{"--machine", "mill1"}, {"1"}},
      {{"--machine=lathe2"}, {"3"}},
      {{"--user", "-"}, {"2"}},
      {{"--act", "signin"}, {"2"}},
      {{"--since", "2024-05-31"}, {"3", "2"}},
      {{"--until", "2024-05-31"}, {"2", "1"}},
      {{"--since", "2024-05-31", "--until", "2024-05-31T10:00"}, {"2"}},
      {{"--limit", "2"}, {"3", "2"}},
      {{"--before", "3", "--limit=1"}, {"2"}},
      {{"--user", "nobody"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const CommandRun run = Audit(c.args);
    EXPECT_EQ(run.code, 0) << run.err;
    std::vector<std::string> ids;
    std::istringstream lines(run.out);
    // The id is the first column, so each line is cut at its first space.
    for (std::string line; std::getline(lines, line);)
      ids.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(ids, c.firstWords);
  }
}

TEST_F(AuditCommand, CsvHasTheHeaderAndOneLinePerRecord) {
  const CommandRun run = Audit({"--csv", "--user", "alice"});
  EXPECT_EQ(run.code, 0) << run.err;
  // Unlike the readable form, empty fields stay empty cells here. The files cell is quoted because
  // its text contains a comma.
  EXPECT_EQ(run.out,
            "id,time,user,address,machine,act,subject,files,commit,result,error\r\n"
            "1,2024-05-30T09:00:00.000Z,alice,127.0.1.5,mill1,put,,\"O1234 (1200 bytes, sha256 "
            "ab12)\",c0ffee,ok,\r\n");
}

TEST_F(AuditCommand, HostileTextCannotDriveTheTerminal) {
  {
    AuditTrail trail(folder_.File());
    // The machine literal is split because "\x9b2" would be read as one longer hex escape. The
    // error text gives its length, 8, because a plain literal would end at the NUL.
    trail.Append({.time = "2024-06-02T00:00:00.000Z",
                  .user = "eve\x1b]0;owned\x07",
                  .address = "127.0.1.6",
                  .machine = "m\xc2\x9b"
                             "2J",  // CSI as a UTF-8 C1 character
                  .act = "put",
                  .files = {{"O1\r\nfake line\x7f \xe2\x80\xae"
                             "gnp.exe \\x1b \xff \xc3\xa4",
                             1, "ab"}},
                  .result = "ok",
                  .error = std::string("nul\0here", 8)});
  }
  const CommandRun run = Audit({"--limit", "1"});
  EXPECT_EQ(run.code, 0) << run.err;
  // Control bytes, the C1 character, the bidi override and the invalid byte appear as \x and two
  // hex digits, while the valid umlaut passes unchanged. A backslash in the name is doubled, so
  // the literal text \x1b cannot be mistaken for an escaped byte.
  EXPECT_EQ(run.out,
            "4  2024-06-02T00:00:00.000Z  eve\\x1b]0;owned\\x07  127.0.1.6  m\\xc2\\x9b2J  put  ok"
            "  files: O1\\x0d\\x0afake line\\x7f \\xe2\\x80\\xaegnp.exe \\\\x1b \\xff \xc3\xa4 (1 "
            "bytes, sha256 ab)"
            "  error: nul\\x00here\n");
  // The final newline is left out as the one control byte allowed. Without the cast, a signed char
  // would make UTF-8 bytes such as 0xc3 negative, and they would count as below 0x20.
  for (char c : run.out.substr(0, run.out.size() - 1)) {
    EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        << "a raw control byte " << int(c);
  }
}

TEST_F(AuditCommand, ReadsWhileTheServiceHoldsTheTrailOpen) {
  // This trail stays open during the run, unlike the one in SetUp.
  AuditTrail service(folder_.File());
  service.Append(
      {.time = "2024-06-03T00:00:00.000Z", .user = "carol", .act = "get", .result = "ok"});
  const CommandRun run = Audit({"--user", "carol"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("4  2024-06-03T00:00:00.000Z  carol")) << run.out;
}

TEST_F(AuditCommand, AMissingTrailIs74) {
  // The folder exists and only the file is missing, so the command could have created it.
  const auto missing = folder_.File("none.db");
  const CommandRun run = AuditAt(missing, {});
  EXPECT_EQ(run.code, 74);
  EXPECT_EQ(run.err, "no audit trail at " + missing.string() + "\n");
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(std::filesystem::exists(missing)) << "a reader must not create the trail";
}

TEST_F(AuditCommand, BadUsageIs64WithTheUsage) {
  // A number must be valid to its last character and lie within 1 to 1000 for the limit; zero is
  // refused here although AuditTrail::Query accepts it. Dates need two-digit months and a T before
  // the time. An option that takes a value refuses an empty one, and a flag refuses any.
  const std::vector<std::string> cases[] = {
      {"--bogus"},
      {"mill1"},
      {"--machine"},
      {"--machine="},
      {"--limit", "0"},
      {"--limit", "-3"},
      {"--limit", "12abc"},
      {"--limit", "1001"},
      {"--before", "x"},
      {"--since", "yesterday"},
      {"--until", "2024-5-31"},
      {"--since", "2024-05-31 10:00"},
      {"--csv=yes"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const CommandRun run = Audit(args);
    EXPECT_EQ(run.code, 64);
    EXPECT_NE(run.err.find("usage: q418d audit"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // Help that was asked for goes to the normal output with code 0; after a mistake the same usage
  // goes to the error stream.
  const CommandRun help = Audit({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("usage: q418d audit")) << help.out;
}

}  // namespace
}  // namespace q418::service::audit
