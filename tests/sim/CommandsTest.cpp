// The command protocol end to end on a pty: answer bytes, framing, listing
// and the misbehaviours of the command side.
#include <gtest/gtest.h>

#include <algorithm>

#include "SimFixture.h"

namespace q418::sim::test {
namespace {

using namespace std::chrono_literals;

using CommandsTest = SimFixture;

// No row changes the stored files: the deletes name files that are not there and each FILE command
// is refused. The counts 507 and 5 therefore hold wherever their rows stand in the table.
TEST_F(CommandsTest, AnswersEachCommandWithItsTextCrLfAndCtrlZ) {
  // Five files of under 1 kb each: 512 - 5 = 507 kb free.
  const struct {
    const char* command;
    // The expected text is the whole answer, with its line end and the closing Ctrl-Z, so a
    // missing or extra byte fails the row.
    const char* answer;
  } rows[] = {
      {"FMODE?", "OK\r\n\x1A"},
      {"VER", "Q418 V2.10 SIM\r\n\x1A"},
      {"SFSIZE", "512\r\n\x1A"},
      {"SFFREE", "507\r\n\x1A"},
      {"FNBR", "5\r\n\x1A"},
      {"DEL NOPE.Q4I", "ERROR FILE NOT FOUND\r\n\x1A"},
      {"DEL prog1.q4i", "ERROR FILE NOT FOUND\r\n\x1A"},  // names are case-sensitive
      {"HELLO", "ERROR UNKNOWN COMMAND\r\n\x1A"},
      {"fmode?", "ERROR UNKNOWN COMMAND\r\n\x1A"},
      {"DIR 6", "ERROR BAD FILTER\r\n\x1A"},
      {"DIR X", "ERROR BAD FILTER\r\n\x1A"},
      {"FILE PROG1.Q4I X", "ERROR BAD FILE COMMAND\r\n\x1A"},
      {"FILE MISSING.Q4I R", "ERROR FILE NOT FOUND\r\n\x1A"},
      {"FILE BAD NAME.Q4I W", "ERROR INVALID NAME\r\n\x1A"},
      {"FILE THIRTEENCHARS.Q4I W", "ERROR INVALID NAME\r\n\x1A"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    EXPECT_EQ(client_->Command(row.command), row.answer);
  }
}

TEST_F(CommandsTest, CommandEndsAtCrAndIgnoresLf) {
  // The carriage return alone must complete the command; no line feed follows it.
  client_->Send("VER\r");
  EXPECT_EQ(client_->ReadAnswer(), "Q418 V2.10 SIM\r\n\x1A");
  // Line feeds before, between and after the letters are dropped, so this reads as VER. The last
  // one must not begin a command of its own either.
  client_->Send("\nV\nE\nR\r\n");
  EXPECT_EQ(client_->ReadAnswer(), "Q418 V2.10 SIM\r\n\x1A");
  client_->Send("FMODE?\r\nFNBR\r\n");  // two commands in one write: two answers in order
  EXPECT_EQ(client_->ReadAnswer(), "OK\r\n\x1A");
  EXPECT_EQ(client_->ReadAnswer(), "5\r\n\x1A");
  // Exactly four entries show that the stray line feeds produced no empty or broken command.
  EXPECT_EQ(sim_.ReceivedCommands(), (std::vector<std::string>{"VER", "VER", "FMODE?", "FNBR"}));
}

TEST_F(CommandsTest, DeleteRemovesTheFileAndFreesItsMemory) {
  EXPECT_EQ(client_->Command("DEL PROG1.Q4I"), "OK\r\n\x1A");
  EXPECT_FALSE(sim_.ReadFile("PROG1.Q4I"));
  EXPECT_EQ(client_->Command("FNBR"), "4\r\n\x1A");
  // A file of less than 1 kb takes up a whole one, so removing it raises the free memory from 507
  // to 508.
  EXPECT_EQ(client_->Command("SFFREE"), "508\r\n\x1A");
}

TEST_F(CommandsTest, ListingHasOkFileLinesClosingLineAndCtrlZ) {
  EXPECT_EQ(client_->Command("DIR 0"),
            "OK\r\n"
            "PROG1.Q4I       FACE MILL\r\n"
            "   1 File(s)          507 kb free\r\n"
            "\x1A");
  // Filter 0 picks the Q4I files, 1 the Q4U files, 2 both kinds, 3 the Q4M files, 4 the INI files
  // and 5 everything, NOTES.TXT included. The names are expected in name order.
  const struct {
    int filter;
    std::vector<std::string> names;
  } rows[] = {
      {0, {"PROG1.Q4I"}},
      {1, {"PART2.Q4U"}},
      {2, {"PART2.Q4U", "PROG1.Q4I"}},
      {3, {"O9000.Q4M"}},
      {4, {"MACHINE.INI"}},
      {5, {"MACHINE.INI", "NOTES.TXT", "O9000.Q4M", "PART2.Q4U", "PROG1.Q4I"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.filter);
    const std::string answer = client_->Command("DIR " + std::to_string(row.filter));
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer.back(), '\x1A');
    const auto lines = AnswerLines(answer);
    // Two lines come on top of the files: "OK" in front and the closing line at the end.
    ASSERT_EQ(lines.size(), row.names.size() + 2);
    EXPECT_EQ(lines.front(), "OK");
    for (std::size_t i = 0; i < row.names.size(); ++i) {
      const std::string& line = lines[i + 1];
      // This stops a short line before the substring and column checks below. The content starts
      // at column 16, so PROG1.Q4I with its 9 characters is followed by 7 spaces.
      ASSERT_GE(line.size(), 16u);
      EXPECT_EQ(line.substr(0, row.names[i].size()), row.names[i]);
      EXPECT_EQ(line.find_first_not_of(' ', row.names[i].size()), 16u) << line;
    }
    EXPECT_EQ(lines.back().find('.'), std::string::npos) << "closing line must name no file";
  }
}

TEST_F(CommandsTest, ListingOfManyOrLongLines) {
  Change([](SimulatorOptions& o) { o.generatedEntries = 300; });
  auto lines = AnswerLines(client_->Command("DIR 5", 20000ms));
  // One "OK", five stored files, 300 generated ones and the closing line make 307 lines. The
  // generated entries follow the stored ones, so the first is at index 6 and the last at index
  // 305.
  ASSERT_EQ(lines.size(), 1 + 5 + 300 + 1u);
  EXPECT_EQ(lines[6], "GEN00001.Q4I    GENERATED PROGRAM 1");
  EXPECT_EQ(lines[305].substr(0, 12), "GEN00300.Q4I");

  // The generated entries are switched off again, leaving five long lines: 5 times 10240 is 51200
  // bytes of file lines in one answer.
  Change([](SimulatorOptions& o) {
    o.generatedEntries = 0;
    o.longLineBytes = 10240;
  });
  const std::string answer = client_->Command("DIR 5", 20000ms);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.back(), '\x1A');
  lines = AnswerLines(answer);
  ASSERT_EQ(lines.size(), 1 + 5 + 1u);
  // The bounds skip "OK" and the closing line, which are not padded to the long length.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 10240u) << i;
  // The name fills 11 characters, 5 spaces bring it to column 16, and AXES ends at 20. The padding
  // must come after that, or the name and content columns would move.
  EXPECT_EQ(lines[1].substr(0, 20), "MACHINE.INI     AXES") << "padding follows the content";
}

// --hostile-names: each line carries its bytes as they stand; two content
// columns are shown verbatim, as a damaged controller shows them, until the
// file is stored anew.
TEST_F(CommandsTest, HostileNamesAreListedAsTheyStand) {
  // The usual five files are removed first, so the 13 lines counted below are the hostile ones
  // alone.
  sim_.ClearFiles();
  sim_.LoadHostileFiles();
  auto lines = AnswerLines(client_->Command("DIR 5", 20000ms));
  ASSERT_EQ(lines.size(), 1 + 13 + 1u);
  // Only some of the 13 entries are spelled out here. Names shorter than 16 characters are padded
  // to that column; the one of 300 characters, 296 plus its extension, runs straight into its
  // content with no space.
  const std::string contains[] = {
      "<B>\"&'.Q4I      <img src=x onerror=alert(1)>",
      "&AMP;<I>.Q4I    \x1b[2J\x1b[31mCLEARED\x07 &lt;\x01",
      "%2F%2E%2E.Q4I   </TD>" + std::string(295, 'W'),
      "B/../X          SLASH DOT DOT",
      "\x1b]0;PWN\x07.Q4I    OSC TITLE",
      "CTL\x01\x7F.Q4I       CONTROL BYTES",
      std::string(296, 'L') + ".Q4ITHREE HUNDRED",
      "NODOT           NO DOT IN THE NAME",
  };
  for (const auto& line : contains) {
    // Lines are searched for anywhere, not by index. PrintToString escapes the control bytes, so a
    // failure message shows them instead of sending them to the terminal.
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << ::testing::PrintToString(line);
  }
  // Storing under the same name keeps the odd name but replaces the damaged content column with
  // the one taken from the new text, without its leading semicolon.
  sim_.PutFile("&AMP;<I>.Q4I", "; STORED ANEW\r\n");
  lines = AnswerLines(client_->Command("DIR 5", 20000ms));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "&AMP;<I>.Q4I    STORED ANEW"), lines.end());
}

TEST_F(CommandsTest, MisbehavioursOfTheCommandSide) {
  const struct {
    const char* what;
    std::function<void(SimulatorOptions&)> edit;
    // Each command is chosen to run into its row's misbehaviour; the refused FILE command, for
    // example, asks for a file that does exist.
    const char* command;
    const char* answer;
  } rows[] = {
      {"not in com mode", [](SimulatorOptions& o) { o.notInComMode = true; }, "FMODE?",
       "ERROR NOT IN COM MODE\r\n\x1A"},
      {"wrong version", [](SimulatorOptions& o) { o.version = "X9 V1"; }, "VER", "X9 V1\r\n\x1A"},
      {"refuse delete", [](SimulatorOptions& o) { o.refuseDelete = true; }, "DEL PROG1.Q4I",
       "ERROR DELETE REFUSED\r\n\x1A"},
      {"fixed free", [](SimulatorOptions& o) { o.memoryFreeKb = 0; }, "SFFREE", "0\r\n\x1A"},
      {"memory full", [](SimulatorOptions& o) { o.memoryFreeKb = 0; }, "FILE NEW.Q4I W",
       "ERROR MEMORY FULL\r\n\x1A"},
      {"refuse file", [](SimulatorOptions& o) { o.refuseFile = true; }, "FILE PROG1.Q4I R",
       "ERROR FILE REFUSED\r\n\x1A"},
      {"bad listing header", [](SimulatorOptions& o) { o.badListingHeader = true; }, "DIR 0",
       "DIR ERROR\r\nPROG1.Q4I       FACE MILL\r\n   1 File(s)          507 kb free\r\n\x1A"},
  };
  // Each row starts from a copy of these options, so that only one misbehaviour is active at a
  // time.
  const SimulatorOptions defaults = sim_.Options();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SimulatorOptions o = defaults;
    row.edit(o);
    sim_.SetOptions(o);
    EXPECT_EQ(client_->Command(row.command), row.answer);
  }
  // PROG1.Q4I was the target of the refused delete, so this looks at the store itself and not only
  // at the answer.
  EXPECT_TRUE(sim_.ReadFile("PROG1.Q4I")) << "a refused delete keeps the file";
}

TEST_F(CommandsTest, SilentAnswersNothingUntilTurnedOff) {
  Change([](SimulatorOptions& o) { o.silent = true; });
  // An empty string is what the client returns when nothing arrives within the 500 ms.
  EXPECT_EQ(client_->Command("FMODE?", 500ms), "");
  // The command is still counted, which shows that it reached the simulator and only the answer
  // was held back.
  EXPECT_TRUE(WaitUntil([&] { return sim_.Stats().commands == 1; }));
  Change([](SimulatorOptions& o) { o.silent = false; });
  EXPECT_EQ(client_->Command("FMODE?"), "OK\r\n\x1A");
}

TEST_F(CommandsTest, RawAnswersAreSentAsTheyStand) {
  std::string high;
  // The counter is an int because a byte-sized one would wrap after 0xFF and never end the loop.
  // It collects the 128 values from 0x80 to 0xFF.
  for (int b = 0x80; b <= 0xFF; ++b) high.push_back(static_cast<char>(b));
  const struct {
    const char* command;
    std::string bytes;
  } rows[] = {
      {"VER", high + "\x1A"},
      {"FNBR", "\x1A"},
      {"SFSIZE", "LINE ONE\r\nLINE TWO\r\n\x1A"},
      {"FMODE?", "O\x13K\x12\x1A"},
  };
  // All the answers are set before any is asked for, so one command's entry must not replace
  // another's.
  for (const auto& row : rows) sim_.SetRawAnswer(row.command, row.bytes);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    EXPECT_EQ(client_->Command(row.command), row.bytes);
  }
  sim_.ClearRawAnswers();
  // With the raw answers cleared, FNBR reports the real number of files again.
  EXPECT_EQ(client_->Command("FNBR"), "5\r\n\x1A");
}

TEST_F(CommandsTest, DelaysHoldBackTheAnswer) {
  // Lower bounds only: an answer may come later on a loaded machine, never earlier.
  const struct {
    const char* what;
    std::function<void(SimulatorOptions&)> edit;
    const char* command;
    std::chrono::milliseconds atLeast;
  } rows[] = {
      {"answer delay", [](SimulatorOptions& o) { o.answerDelay = 200ms; }, "FMODE?", 200ms},
      // DIR 0 has two lines after "OK": the file line and the closing line.
      {"line gap", [](SimulatorOptions& o) { o.listingLineGap = 150ms; }, "DIR 0", 300ms},
  };
  const SimulatorOptions defaults = sim_.Options();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SimulatorOptions o = defaults;
    row.edit(o);
    sim_.SetOptions(o);
    // The clock starts before the command is sent, so the measured time contains the whole delay.
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = client_->Command(row.command);
    EXPECT_GE(std::chrono::steady_clock::now() - start, row.atLeast);
    EXPECT_EQ(answer.back(), '\x1A');
  }
}

TEST_F(CommandsTest, SlowLineTakesTenBitsPerByte) {
  // Twenty generated lines add about 750 bytes. At 1920 bytes a second that is nearly 0.4 seconds,
  // long enough for an unpaced answer to stand out.
  Change([](SimulatorOptions& o) {
    o.baud = 19200;
    o.generatedEntries = 20;
  });
  const auto start = std::chrono::steady_clock::now();
  const std::string answer = client_->Command("DIR 5", 10000ms);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(answer.back(), '\x1A');
  // A lower bound only: the answer cannot arrive faster than the line allows.
  const auto lineTime = std::chrono::microseconds(answer.size() * 10 * 1000000 / 19200);
  EXPECT_GE(elapsed, lineTime);
}

}  // namespace
}  // namespace q418::sim::test
