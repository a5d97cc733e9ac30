// The q418 command line and the defaults it takes from the settings file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "archive/MachineList.h"
#include "cli/ArchiveCommands.h"
#include "cli/Options.h"

namespace fs = std::filesystem;
using namespace q418::cli;

namespace {

// Feeds argument lists to ParseOptions together with a set of Defaults and looks at the Options
// that come back, or at the UsageError thrown instead. The defaults fill in what the command line
// leaves open. For a line that names a machine, UseMachine then puts that machine's port and speed
// into the parsed Options, so it has to run after ParseOptions. The last tests cover where
// defaults come from: ReadDefaults reads them out of an ini file, whose speed entry is an index of
// the kind BaudForIndex translates.
TEST(CliOptions, ValidLines) {
  // These values differ from the ones ReadDefaults gives without a file (1, 115200, 5, 0, false),
  // so a row that finds them in its Options shows they were taken from d.
  Defaults d;
  d.comNumber = 3;
  d.baud = 9600;
  d.filter = 2;
  d.sortColumn = 1;
  d.sortDescending = true;

  struct Row {
    // The arguments alone, without the program's name: an empty list is a line with no command.
    std::vector<std::string> args;
    // Looks only at the fields its row is about; a change to another field goes unnoticed there.
    std::function<void(const Options&)> check;
  };
  const Row rows[] = {
      {{"info"},
       [](const Options& o) {
         EXPECT_EQ(o.command, Command::Info);
         EXPECT_EQ(o.comNumber, 3);
         // A COM number and a device path exclude each other in the result: devicePath stays empty
         // while comNumber names the port.
         EXPECT_FALSE(o.devicePath);
         EXPECT_EQ(o.baud, 9600);
         EXPECT_FALSE(o.logErrors);
         EXPECT_TRUE(o.endTimeoutIsError);
       }},
      {{"--port", "COM12", "--baud", "57600", "info"},
       [](const Options& o) {
         EXPECT_EQ(o.comNumber, 12);
         EXPECT_EQ(o.baud, 57600);
       }},
      {{"--port", "/dev/pts/7", "ls"},
       [](const Options& o) {
         EXPECT_EQ(o.devicePath, "/dev/pts/7");
         // The row names no filter or sort order, so these three come from d.
         EXPECT_EQ(o.filter, 2);
         EXPECT_EQ(o.sortColumn, 1);
         EXPECT_TRUE(o.sortDescending);
       }},
      {{"ls", "--filter", "0", "--sort", "content", "--log"},
       [](const Options& o) {
         EXPECT_EQ(o.command, Command::List);
         // 0 is a real filter and must win over the default 2; it may not be taken for "not
         // given".
         EXPECT_EQ(o.filter, 0);
         EXPECT_EQ(o.sortColumn, 2);
         EXPECT_TRUE(o.logErrors);
       }},
      {{"put", "a.q4i", "/x/b.q4i", "--no-end-timeout-error"},
       [](const Options& o) {
         EXPECT_EQ(o.command, Command::Put);
         EXPECT_EQ(o.operands, (std::vector<std::string>{"a.q4i", "/x/b.q4i"}));
         EXPECT_FALSE(o.endTimeoutIsError);
         // Name is the level when neither --verify nor --no-verify is on the line.
         EXPECT_EQ(o.verify, VerifyLevel::Name);
       }},
      {{"put", "--no-verify", "a.q4i"},
       [](const Options& o) {
         EXPECT_EQ(o.verify, VerifyLevel::None);
         // --no-verify takes no value, so the word after it is still an operand.
         EXPECT_EQ(o.operands, std::vector<std::string>{"a.q4i"});
       }},
      {{"put", "a.q4i", "--verify"}, [](const Options& o) { EXPECT_EQ(o.verify, VerifyLevel::Contents); }},
      {{"backup", "/b", "--git", "--force"},
       [](const Options& o) {
         EXPECT_EQ(o.command, Command::Backup);
         EXPECT_EQ(o.folder, "/b");
         EXPECT_TRUE(o.git);
         EXPECT_TRUE(o.force);
         // The folder of a backup goes to its own field and is not repeated among the operands.
         EXPECT_TRUE(o.operands.empty());
       }},
      {{"restore", "/b", "--delete-extra", "--force"},
       [](const Options& o) {
         EXPECT_EQ(o.command, Command::Restore);
         EXPECT_TRUE(o.deleteExtra);
         EXPECT_TRUE(o.force);
       }},
      {{"compare", "--diff", "b"},
       [](const Options& o) {
         EXPECT_EQ(o.command, Command::Compare);
         // --diff takes no value either, so the "b" behind it is the folder.
         EXPECT_EQ(o.folder, "b");
         EXPECT_TRUE(o.diff);
         EXPECT_FALSE(o.git);
       }},
      {{"restore", "b", "--delete-extra", "--verify"},
       [](const Options& o) {
         EXPECT_EQ(o.command, Command::Restore);
         EXPECT_TRUE(o.deleteExtra);
         EXPECT_EQ(o.verify, VerifyLevel::Contents);
       }},
      {{"restore", "b"},
       [](const Options& o) {
         EXPECT_FALSE(o.deleteExtra);
         EXPECT_EQ(o.verify, VerifyLevel::Name);
       }},
      // A folder or a file may bear a command's name.
      {{"backup", "info"}, [](const Options& o) { EXPECT_EQ(o.folder, "info"); }},
      {{"rm", "ls", "get"},
       [](const Options& o) { EXPECT_EQ(o.operands, (std::vector<std::string>{"ls", "get"})); }},
      {{"--machine", "mill 2", "--settings", "/etc/q.ini", "info"},
       [](const Options& o) {
         EXPECT_EQ(o.machine, "mill 2");
         EXPECT_EQ(o.settings, "/etc/q.ini");
         EXPECT_FALSE(o.all);
         EXPECT_FALSE(o.baudGiven);
       }},
      {{"backup", "d", "--all", "--baud=38400"},
       [](const Options& o) {
         EXPECT_TRUE(o.all);
         EXPECT_EQ(o.baud, 38400);
         // Tells a speed typed by the user from one out of d; the row before, without --baud,
         // expects false.
         EXPECT_TRUE(o.baudGiven);
         // -1 means that no descriptor was given.
         EXPECT_EQ(o.reportFd, -1);
       }},
      {{"--port=COM4", "--port", "/dev/ttyUSB1", "info"},
       [](const Options& o) { EXPECT_EQ(o.devicePath, "/dev/ttyUSB1"); }},
      {{"get", "A.Q4I", "--to", "/tmp/o", "--overwrite", "B.Q4I"},
       [](const Options& o) {
         EXPECT_EQ(o.command, Command::Get);
         // Operands are collected in order from both sides of the options, and the value of --to
         // is not among them.
         EXPECT_EQ(o.operands, (std::vector<std::string>{"A.Q4I", "B.Q4I"}));
         EXPECT_EQ(o.toDir, "/tmp/o");
         EXPECT_TRUE(o.overwrite);
       }},
      {{"rm", "A.Q4I"}, [](const Options& o) { EXPECT_EQ(o.command, Command::Remove); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    // A UsageError thrown here ends the whole test, so the rows after it are not run.
    r.check(ParseOptions(r.args, d));
  }
}

TEST(CliOptions, BadLinesAreUsageErrors) {
  // Near misses matter here: filters 6 and -1 lie just outside 0 to 5, 12345 is a number but no
  // listed speed, and 0x2580 is 9600 in hexadecimal, which --baud refuses although the settings
  // file may write com=0x0A.
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"frobnicate"},
      {"--port"},
      {"--port", "COM0", "info"},
      {"--port", "ttyS0", "info"},
      {"--baud", "fast", "info"},
      {"--baud", "0", "info"},
      {"--verbose", "info"},
      {"ls", "--filter", "6"},
      {"ls", "--filter", "-1"},
      {"ls", "--sort", "size"},
      {"info", "--to", "/tmp"},
      {"put", "--overwrite", "a"},
      {"get", "--no-verify", "A.Q4I"},
      {"ls", "--no-verify"},
      {"get", "--verify", "A.Q4I"},
      {"backup"},
      {"backup", "a", "b"},
      {"backup", "a", "--diff"},
      {"compare", "a", "--git"},
      {"compare", "a", "--verify"},
      {"compare", "a", "--force"},
      {"put", "--delete-extra", "a"},
      {"put", "--verify", "--no-verify", "a"},
      {"--baud", "12345", "info"},
      {"--baud", "0x2580", "info"},
      {"--port", "COM1", "--machine", "m", "info"},
      {"--machine", "", "info"},
      {"--all", "--machine", "m", "info"},
      {"--all", "--port", "COM1", "ls"},
      {"--all", "put", "a"},
      {"--all", "restore", "d"},
      {"--settings", "", "info"},
      {"--report-fd", "3", "info"},
      {"--machine", "m", "--report-fd", "1", "info"},
      {"info", "ls"},
      {"ls", "extra"},
      {"put"},
      {"get", "--to", "/tmp"},
      {"rm"},
  };
  for (const auto& args : rows) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // Another exception type fails the row too, but the loop goes on to the next one.
    EXPECT_THROW(ParseOptions(args, Defaults{}), UsageError);
  }
}

// The words of a usage error: what is wrong, and with which argument.
TEST(CliOptions, UsageMessages) {
  const std::pair<std::vector<std::string>, std::string> rows[] = {
      {{}, "no command"},
      {{"bogus"}, "unknown command bogus"},
      {{"--verbose", "info"}, "unknown option --verbose"},
      {{"ls", "--filter", "9"}, "--filter takes 0 to 5"},
      {{"info", "--to", "/tmp"}, "--to does not go with this command"},
      {{"--no-verify", "put", "a"}, "--no-verify goes after the command: put --no-verify"},
      {{"ls", "extra"}, "unexpected argument extra"},
      {{"info", "--port"}, "--port needs a value"},
      {{"--port=", "info"}, "--port needs a value"},
      {{"put"}, "nothing to do: no file named"},
      {{"--baud", "12345", "info"},
       "--baud takes a line speed in bits per second (300, 600, 1200, 2400, 4800, 9600, 19200, "
       "38400, 57600, 115200, 230400): 12345"},
      {{"--all", "get", "A"}, "--all goes with info, ls, backup and compare"},
  };
  for (const auto& [args, message] : rows) {
    SCOPED_TRACE(::testing::PrintToString(args));
    try {
      ParseOptions(args, Defaults{});
      // Reached only when ParseOptions returns, as the catch below takes over otherwise.
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      // Compares the whole text, so a new line speed or a reworded message means changing its row
      // above.
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

// A machine's port and speed; --baud on the command line wins over Baud=.
TEST(CliOptions, MachineGivesPortAndSpeed) {
  const q418::archive::Machine withBaud{"lathe", "rfc2217://127.0.0.1:4001", 9600};
  const q418::archive::Machine withoutBaud{"mill", "COM7", std::nullopt};
  Defaults d;
  d.baud = 57600;
  Options o = ParseOptions({"--machine", "lathe", "info"}, d);
  // Changes o in place. The machine is handed over directly, so the name after --machine is not
  // looked up here.
  UseMachine(o, withBaud);
  EXPECT_EQ(o.devicePath, "rfc2217://127.0.0.1:4001");
  EXPECT_EQ(o.baud, 9600);
  EXPECT_EQ(PortName(o), "rfc2217://127.0.0.1:4001");

  o = ParseOptions({"--machine", "lathe", "--baud", "19200", "info"}, d);
  UseMachine(o, withBaud);
  // Neither the machine's 9600 nor the default 57600 may replace the 19200 typed on the line.
  EXPECT_EQ(o.baud, 19200);

  o = ParseOptions({"--machine", "mill", "info"}, d);
  UseMachine(o, withoutBaud);
  // A port written as COM7 is split into its number, whereas the URL above was kept whole as
  // devicePath.
  EXPECT_EQ(o.comNumber, 7);
  EXPECT_FALSE(o.devicePath);
  // Without a speed of its own the machine leaves the default from d standing.
  EXPECT_EQ(o.baud, 57600);
  EXPECT_EQ(PortName(o), "COM7");
}

TEST(CliDefaults, BaudTable) {
  // Indexes 0 to 4 pick a speed; those outside, such as 9 and -1, fall back to 115200.
  const std::pair<int, int> rows[] = {{0, 9600},    {1, 19200},   {2, 38400}, {3, 57600},
                                      {4, 115200},  {9, 115200},  {-1, 115200}};
  for (const auto& [index, baud] : rows) {
    SCOPED_TRACE(index);
    EXPECT_EQ(BaudForIndex(index), baud);
  }
}

TEST(CliDefaults, FromTheSettingsFile) {
  // The process id keeps test runs that overlap out of each other's folder.
  const auto dir = fs::temp_directory_path() / ("q418_cli_ini_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto ini = (dir / "Q418File.ini").string();
  struct Row {
    const char* what;
    const char* text;  // nullptr: no file
    // Filled by position: COM number, speed, filter, sort column, descending. Reordering the
    // fields of Defaults would shift the numbers below.
    Defaults want;
  };
  // In "values", com=0x0A is read as 10, speed=2 is an index giving 38400, and sup=1 means
  // descending. In "odd values", each bad entry falls back by itself: abc to 1, -1 to 115200, sort
  // 7 to 0, sup 2 to false; the absent filter becomes 5.
  const Row rows[] = {
      {"no file", nullptr, {1, 115200, 5, 0, false}},
      {"garbage", "\x01\x02 [[ = ]]\nno sections here\n", {1, 115200, 5, 0, false}},
      {"values", "[Serial]\ncom=0x0A\nspeed=2\n[User]\nfilter=3\nsort=2\nsup=1\n",
       {10, 38400, 3, 2, true}},
      {"odd values", "[Serial]\ncom=abc\nspeed=-1\n[User]\nsort=7\nsup=2\n",
       {1, 115200, 5, 0, false}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Clears the previous row's file, so that a row with nullptr really runs without one; removing
    // a file that is not there is no error.
    fs::remove(ini);
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // ReadDefaults opens it.
    if (r.text) std::ofstream(ini) << r.text;
    const Defaults d = ReadDefaults(ini);
    EXPECT_EQ(d.comNumber, r.want.comNumber);
    EXPECT_EQ(d.baud, r.want.baud);
    EXPECT_EQ(d.filter, r.want.filter);
    EXPECT_EQ(d.sortColumn, r.want.sortColumn);
    EXPECT_EQ(d.sortDescending, r.want.sortDescending);
  }
  fs::remove_all(dir);
}

}  // namespace
