// A controller that holds hostile names (q418sim --hostile-names): markup,
// quotes, "%", "/" and "..", control bytes, high ISO 8859-1 bytes, a
// 300-character name and one without ".". Through the real q418 program
// they stay data: the listing and every message show them escaped, a backup
// keeps each fetched file inside its folder under its escaped name, and a
// restore brings every name back byte for byte.
#include <gtest/gtest.h>

#include <QString>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "archive/Manifest.h"
#include "sim/Simulator.h"
#include "tests/cli/CliProgram.h"

namespace fs = std::filesystem;
namespace sim = q418::sim;

namespace {

using namespace std::string_literals;
using q418::test::CliProgram;
using q418::test::ReadAll;
using q418::test::RunResult;

// The files a get can fetch: the device's bytes, the name in a backup
// folder, and the content text the listing shows (the link keeps 30
// characters of it).
struct Fetched {
  std::string device;
  std::string local;
  std::string content;
};
const Fetched kFetched[] = {
    {R"(<B>"&')"s + ".Q4I", R"(<B>"&')"s + ".Q4I", "<img src=x onerror=alert(1)>"},
    {"&AMP;<I>.Q4I", "&AMP;<I>.Q4I", "\x1b[2J\x1b[31mCLEARED\x07 &lt;\x01"},
    {"%2F%2E%2E.Q4I", "%252F%252E%252E.Q4I", "</TD>" + std::string(25, 'W')},
    {"X....", "X....", R"(DOTS "QUOTED" 'TEXT' & MORE)"},
    {"CAF\xC9 \xFF.Q4I", "CAF\xC3\x89 \xC3\xBF.Q4I", "CAF\xC9 \xFF HIGH BYTES"},
    {"\x9B"s + "2JC1.Q4I", "%9B2JC1.Q4I", "C1 CSI NAME"},
    {R"(\"'`$(X))"s + ".Q4I", R"(\"'`$(X))"s + ".Q4I", "${X} `X` $(X)"},
};

// The lines `q418 ls` prints for the whole set, in its name order: every
// control byte escaped, high bytes as UTF-8. The 300-character name and the
// name without "." come out as the link cuts their lines (a name of at most
// 20 bytes before the ".", the first three bytes as the extension).
const std::string kListed =
    ".NOD\tNO DOT IN THE NAME\n"
    "\\x1b]0;PWN\\x07.Q4I\tOSC TITLE\n"
    "%2F%2E%2E.Q4I\t</TD>WWWWWWWWWWWWWWWWWWWWWWWWW\n"
    "&AMP;<I>.Q4I\t\\x1b[2J\\x1b[31mCLEARED\\x07 &lt;\\x01\n"
    "/TMP/X.Q4I\tROOTED\n"
    "<B>\"&'.Q4I\t<img src=x onerror=alert(1)>\n"
    "B/../X\tSLASH DOT DOT\n"
    "CAF\xC3\x89 \xC3\xBF.Q4I\tCAF\xC3\x89 \xC3\xBF HIGH BYTES\n"
    "CTL\\x01\\x7f.Q4I\tCONTROL BYTES\n" +
    std::string(20, 'L') + ".Q4I\t" + std::string(30, 'L') + "\n" +
    "X....\tDOTS \"QUOTED\" 'TEXT' & MORE\n"
    "\\\"'`$(X).Q4I\t${X} `X` $(X)\n"
    "\\x9b2JC1.Q4I\tC1 CSI NAME\n";

// What a backup reports on stderr for the files a get cannot fetch: the
// link refuses a "/" or a control byte, and the device has no file of the
// names cut from the two lines that hold no device name.
const std::string kBackupFailures =
    "q418: failed \\x1b]0;PWN\\x07.Q4I: 2 - Invalid file name : \\x1b]0;PWN\\x07.Q4I\n"
    "q418: failed .NOD: 2 - ERROR FILE NOT FOUND\n"
    "q418: failed /TMP/X.Q4I: 2 - Invalid file name : /TMP/X.Q4I\n"
    "q418: failed B/../X: 2 - Invalid file name : B/../X\n"
    "q418: failed CTL\\x01\\x7f.Q4I: 2 - Invalid file name : CTL\\x01\\x7f.Q4I\n"
    "q418: failed " + std::string(20, 'L') + ".Q4I: 2 - ERROR FILE NOT FOUND\n";

// Text that can act on no terminal: UTF-8 without a C0 control (other than
// LF and the listing's own TAB), DEL or C1 control. The program's own "\r\033[K" (back to the start
// of the line, clear it) is taken out first.
::testing::AssertionResult TerminalSafe(std::string text) {
  for (std::size_t at; (at = text.find("\r\033[K")) != std::string::npos;) text.erase(at, 4);
  const QString decoded = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  if (decoded.toUtf8().toStdString() != text)
    return ::testing::AssertionFailure() << "not UTF-8: " << ::testing::PrintToString(text);
  for (const QChar ch : decoded) {
    const auto u = ch.unicode();
    if ((u < 0x20 && u != '\n' && u != '\t') || (u >= 0x7F && u < 0xA0)) {
      char code[8];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(u));
      return ::testing::AssertionFailure()
             << "control " << code << " in " << ::testing::PrintToString(text);
    }
  }
  return ::testing::AssertionSuccess();
}

class HostileNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("q418_hostile_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    program_ = std::make_unique<CliProgram>(dir_);
    // As q418sim --hostile-names --empty: a restore stores any name.
    sim::SimulatorOptions o;
    o.handshakeInterval = std::chrono::milliseconds(50);
    o.anyName = true;
    sim_ = std::make_unique<sim::Simulator>(o);
    sim_->LoadHostileFiles();
    device_ = sim_->Start();
    jail_ = dir_ / "jail";
    fs::create_directories(jail_);
    folder_ = (jail_ / "backup").string();
  }
  void TearDown() override {
    sim_.reset();
    fs::remove_all(dir_);
  }

  RunResult Q418(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--port", device_});
    return program_->Run(args, [] { ::setenv("LC_ALL", "C.UTF-8", 1); });
  }

  // Every path under the jail, relative to it, with a "/" after folders.
  std::set<std::string> JailContents() const {
    std::set<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(jail_)) {
      found.insert(fs::relative(e.path(), jail_).string() + (e.is_directory() ? "/" : ""));
    }
    return found;
  }

  fs::path dir_;
  fs::path jail_;
  std::string folder_;
  std::unique_ptr<CliProgram> program_;
  std::unique_ptr<sim::Simulator> sim_;
  std::string device_;
};

TEST_F(HostileNamesTest, ListingShowsEveryLineEscaped) {
  const RunResult r = Q418({"ls"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kListed);
  EXPECT_TRUE(TerminalSafe(r.out));
}

TEST_F(HostileNamesTest, BackupCompareRestoreKeepNamesAsData) {
  RunResult r = Q418({"backup", folder_});
  EXPECT_EQ(r.code, 75) << r.err;  // some files failed
  EXPECT_EQ(r.err, kBackupFailures);
  EXPECT_TRUE(TerminalSafe(r.out));
  EXPECT_TRUE(TerminalSafe(r.err));

  // Nothing outside the folder, no subfolder, only the escaped names.
  std::set<std::string> expected = {"backup/", "backup/Q418-backup.manifest"};
  for (const auto& f : kFetched) expected.insert("backup/" + f.local);
  EXPECT_EQ(JailContents(), expected);

  // The manifest reads back with the device's exact bytes.
  const auto manifest = q418::archive::ReadManifest(folder_);
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->files.size(), std::size(kFetched));
  for (const auto& f : kFetched) {
    SCOPED_TRACE(::testing::PrintToString(f.device));
    const auto* entry = manifest->FindDevice(f.device);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->localName, f.local);
    EXPECT_EQ(entry->content, f.content);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(fs::path(folder_) / f.local)));
    EXPECT_EQ(ReadAll(fs::path(folder_) / f.local), sim_->ReadFile(f.device).value_or("<none>"));
  }

  // Every fetched file is the same; only the unfetchable ones differ.
  r = Q418({"compare", folder_});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out,
            "only-on-device \\x1b]0;PWN\\x07.Q4I\n"
            "only-on-device .NOD\n"
            "only-on-device /TMP/X.Q4I\n"
            "only-on-device B/../X\n"
            "only-on-device CTL\\x01\\x7f.Q4I\n"
            "only-on-device " + std::string(20, 'L') + ".Q4I\n");
  EXPECT_TRUE(TerminalSafe(r.err));

  // Onto an emptied controller: every name back byte for byte.
  std::map<std::string, std::string> before;
  for (const auto& f : kFetched) before[f.device] = *sim_->ReadFile(f.device);
  sim_->ClearFiles();
  r = Q418({"restore", folder_, "--verify"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(TerminalSafe(r.out));
  EXPECT_TRUE(TerminalSafe(r.err));
  std::map<std::string, std::string> after;
  for (const auto& name : sim_->FileNames()) after[name] = *sim_->ReadFile(name);
  EXPECT_EQ(after, before);
  EXPECT_EQ(JailContents(), expected);
}

// A get on a terminal draws a progress line with the file's name: a name
// with a C1 control (0x9B, the one-byte CSI) must not reach the terminal raw.
TEST_F(HostileNamesTest, GetProgressOnATerminalShowsNamesEscaped) {
  fs::create_directories(dir_ / "got");
  for (const auto& f : kFetched) {
    SCOPED_TRACE(::testing::PrintToString(f.device));
    const std::string shown =
        QString::fromLatin1(f.device.data(), static_cast<qsizetype>(f.device.size())).toUtf8().toStdString();
    const RunResult r = program_->RunOnTerminal(
        {"--port", device_, "get", shown, "--to", (dir_ / "got").string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(TerminalSafe(r.err));
  }
}

}  // namespace
