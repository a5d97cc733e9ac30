// backup, compare, restore and put --verify through the real q418 program
// against the in-process simulator.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "archive/FolderLock.h"
#include "sim/Simulator.h"
#include "tests/cli/CliProgram.h"

namespace fs = std::filesystem;
namespace sim = q418::sim;

namespace {

using q418::test::CliProgram;
using q418::test::ReadAll;
using q418::test::RunResult;
using q418::test::WriteAll;

// Runs q418 against a simulator living in the test process and checks exit status, output, folder
// and device memory together. SetUp gives each test its own scratch folder and a simulator with
// three small files; Q418() points the program at that simulator's device. The tests change sim_
// or the folder between runs to make the two sides differ. The simulator must be started before
// the first run, since its device path goes into every command line.
class ArchiveCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() /
           ("q418_archive_cli_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    program_ = std::make_unique<CliProgram>(dir_);
    sim::SimulatorOptions o;
    // The default is one second between handshakes; a shorter interval keeps transfers to the
    // device quick.
    o.handshakeInterval = std::chrono::milliseconds(50);
    sim_ = std::make_unique<sim::Simulator>(o);
    sim_->PutFile("PROG1.Q4I", "%\nO1\nG1 X10\nM30\n");
    // The name is ISO 8859-1 on the device, where \xC9 is one byte; the program prints it as
    // UTF-8, \xC3\x89. The empty file below covers a transfer without contents.
    sim_->PutFile("CAF\xC9.Q4I", "(CAF\xC9)\n");
    sim_->PutFile("EMPTY.Q4I", "");
    device_ = sim_->Start();
    folder_ = (dir_ / "backup").string();
  }
  void TearDown() override {
    sim_.reset();
    fs::remove_all(dir_);
  }

  RunResult Q418(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--port", device_});
    // HOME in the scratch folder and no system configuration keep the machine's git settings out
    // of the commits; the fixed locale makes the printed names UTF-8.
    return program_->Run(args, [this] {
      ::setenv("HOME", dir_.c_str(), 1);
      ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
      ::setenv("LC_ALL", "C.UTF-8", 1);
    });
  }

  fs::path dir_;
  std::unique_ptr<CliProgram> program_;
  std::string folder_;
  std::unique_ptr<sim::Simulator> sim_;
  std::string device_;
};

TEST_F(ArchiveCliTest, BackupCompareRestore) {
  RunResult r = Q418({"backup", folder_, "--git"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The text before "committed" is compared exactly; the commit message is searched for separately
  // below.
  EXPECT_EQ(r.out.substr(0, r.out.find("committed")),
            "added CAF\xC3\x89.Q4I\nadded EMPTY.Q4I\nadded PROG1.Q4I\n"
            "3 files, 0 changed, 3 added, 0 removed\n");
  EXPECT_NE(r.out.find(": Backup of " + device_ + " (Q418 V2.10 SIM): 3 files"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadAll(fs::path(folder_) / "PROG1.Q4I"), "%\nO1\nG1 X10\nM30\n");

  // Run without --git, yet the output still speaks of a commit: the folder stays under git after
  // the first run.
  r = Q418({"backup", folder_});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "3 files, 0 changed, 0 added, 0 removed\nno change since the last backup: no commit\n");

  r = Q418({"compare", folder_});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");

  // One file changed, one removed and one added, so that compare has to report each kind of
  // difference. It exits with 1 for differences and 0 for none.
  sim_->PutFile("PROG1.Q4I", "%\nO1\nG1 X12\nM30\n");
  sim_->RemoveFile("EMPTY.Q4I");
  sim_->PutFile("NEW.Q4I", "n");
  r = Q418({"compare", folder_, "--diff"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out,
            "only-in-folder EMPTY.Q4I\nonly-on-device NEW.Q4I\nchanged PROG1.Q4I\n"
            "--- folder/PROG1.Q4I\n+++ q418/PROG1.Q4I\n@@ -1,4 +1,4 @@\n %\n O1\n-G1 X10\n+G1 X12\n M30\n");

  // The folder goes back onto the device; NEW.Q4I is not the folder's.
  r = Q418({"restore", folder_, "--delete-extra", "--verify"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The extra file is deleted before anything is sent, and CAF\xC9.Q4I is sent although it never
  // changed: restore sends the whole folder.
  EXPECT_EQ(r.out, "deleted NEW.Q4I\nsent CAF\xC3\x89.Q4I\nsent EMPTY.Q4I\nsent PROG1.Q4I\n");
  EXPECT_EQ(sim_->FileNames(), (std::vector<std::string>{"CAF\xC9.Q4I", "EMPTY.Q4I", "PROG1.Q4I"}));
  EXPECT_EQ(sim_->ReadFile("PROG1.Q4I"), "%\nO1\nG1 X10\nM30\n");
  EXPECT_EQ(Q418({"compare", folder_}).code, 0);
}

// A CR LF program's diff reads as text: no "\x0d" on every line, a mark
// only on the line whose ending changed.
TEST_F(ArchiveCliTest, DiffOfCrLfProgramMarksOnlyTheChangedEnding) {
  sim_->PutFile("CRLF.Q4I", "%\r\nO2\r\nG1 X10\r\nG1 Y5\r\nM30\r\n");
  ASSERT_EQ(Q418({"backup", folder_}).code, 0);
  // The third line changes its text and keeps CR LF; the fourth keeps its text and loses the CR.
  // Only the fourth may carry an ending mark in the diff.
  sim_->PutFile("CRLF.Q4I", "%\r\nO2\r\nG1 X12\r\nG1 Y5\nM30\r\n");
  const RunResult r = Q418({"compare", folder_, "--diff"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out,
            "changed CRLF.Q4I\n--- folder/CRLF.Q4I\n+++ q418/CRLF.Q4I\n@@ -1,5 +1,5 @@\n %\n O2\n"
            "-G1 X10\n-G1 Y5 <CR LF>\n+G1 X12\n+G1 Y5 <LF>\n M30\n");
}

TEST_F(ArchiveCliTest, RefusalsAndFailuresHaveTheirExitCodes) {
  fs::create_directories(folder_);
  // A file without a manifest makes the folder look like somebody's own, so backup must refuse
  // with 70 and write nothing until --force is given.
  WriteAll(fs::path(folder_) / "mine.txt", "x");
  RunResult r = Q418({"backup", folder_});
  EXPECT_EQ(r.code, 70);
  EXPECT_NE(r.err.find("holds files but no backup manifest"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(fs::path(folder_) / "PROG1.Q4I"));

  r = Q418({"backup", folder_, "--force"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto o = sim_->Options();
  o.failReadOf = {"PROG1.Q4I"};
  sim_->SetOptions(o);
  // New contents on the device show afterwards whether the folder kept its old copy when the
  // transfer was cancelled.
  sim_->PutFile("PROG1.Q4I", "changed");
  r = Q418({"backup", folder_});
  EXPECT_EQ(r.code, 75);
  EXPECT_NE(r.err.find("q418: failed PROG1.Q4I: 3 - "), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("1 failed (their previous version kept)"), std::string::npos) << r.out;
  EXPECT_EQ(ReadAll(fs::path(folder_) / "PROG1.Q4I"), "%\nO1\nG1 X10\nM30\n");

  o.failReadOf.clear();
  // Ten bytes are sent and nine stored. Bytes 0 to 8 agree, so the first difference is reported at
  // byte 9.
  o.keepShortBy = 1;
  sim_->SetOptions(o);
  WriteAll(dir_ / "put.q4i", "0123456789");
  r = Q418({"--log", "put", "--verify", (dir_ / "put.q4i").string()});
  EXPECT_EQ(r.code, 76) << ReadAll(dir_ / "bin" / "Q418File.log");
  EXPECT_EQ(r.err,
            "q418: PUT.Q4I: sent, but the device's copy differs from the file sent at byte 9 "
            "(sent 10 bytes, read back 9 bytes)\n");
  r = Q418({"put", (dir_ / "put.q4i").string()});
  EXPECT_EQ(r.code, 0) << "the listing alone cannot see it: " << r.err;
}

TEST_F(ArchiveCliTest, WhatProtectsTheProgramsHasItsExitStatus) {
  ASSERT_EQ(Q418({"backup", folder_}).code, 0);
  const fs::path f(folder_);

  // An edit in the folder is kept aside, and scripts hear of it.
  WriteAll(f / "PROG1.Q4I", "%\nO1\n(my edit)\nM30\n");
  RunResult r = Q418({"backup", folder_});
  EXPECT_EQ(r.code, 75) << r.err;
  EXPECT_NE(r.err.find("PROG1.Q4I: edited in the folder since the last backup: the edit is kept as "
                       "PROG1.Q4I.edited"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("1 edits of yours kept aside"), std::string::npos) << r.out;
  EXPECT_EQ(ReadAll(f / "PROG1.Q4I.edited"), "%\nO1\n(my edit)\nM30\n");

  // A restore from a folder that lost a file: that file fails, by name.
  fs::remove(f / "EMPTY.Q4I");
  // EMPTY.Q4I is still in the manifest and on the device, so it must count as a failed file and
  // not as an extra one to delete.
  r = Q418({"restore", folder_, "--delete-extra"});
  EXPECT_EQ(r.code, 75) << r.err;
  EXPECT_NE(r.err.find("q418: failed EMPTY.Q4I: 11 - listed in the backup's manifest, but missing from"),
            std::string::npos)
      << r.err;

  // An empty folder never empties the device.
  fs::create_directories(dir_ / "empty");
  // Unlike in backup, --force does not stand in for a missing manifest here.
  r = Q418({"restore", (dir_ / "empty").string(), "--delete-extra", "--force"});
  EXPECT_EQ(r.code, 70);
  EXPECT_NE(r.err.find("has no backup manifest"), std::string::npos) << r.err;
  // Three files also prove that EMPTY.Q4I survived the earlier --delete-extra.
  EXPECT_EQ(sim_->FileNames().size(), 3u);
}

TEST_F(ArchiveCliTest, ASecondJobInTheFolderIsRefusedNamingTheFirst) {
  fs::create_directories(folder_);
  // The lock is held by the test process until the end of the test, hence getpid() in the expected
  // message.
  const q418::archive::FolderLock held(folder_);
  const RunResult r = Q418({"backup", folder_});
  EXPECT_EQ(r.code, 70);
  EXPECT_NE(r.err.find("is in use by another backup or restore (process " + std::to_string(::getpid()) + ")"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(fs::path(folder_) / "PROG1.Q4I"));
}

TEST_F(ArchiveCliTest, AFullDiskStopsTheBackupWithoutBlamingTheLine) {
  sim_->PutFile("BIG.Q4I", std::string(20000, 'x'));
  // Marks where this run's commands begin, for the count at the end.
  const auto commands = sim_->ReceivedCommands().size();
  // A file size limit makes every write past 8 kB fail as a full disk does.
  const RunResult r = program_->Run({"--port", device_, "backup", folder_}, [this] {
    ::setenv("HOME", dir_.c_str(), 1);
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit fails with "File too large" instead of killing
    // the program. BIG.Q4I has 20000 bytes and so cannot fit.
    const rlimit limit{8192, 8192};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(r.code, 75) << r.err;
  EXPECT_NE(r.err.find("q418: failed BIG.Q4I: 3 - cannot write into " + folder_), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
  // BIG.Q4I comes first in name order, which leaves the three files of SetUp unfetched.
  EXPECT_NE(r.err.find("q418: the backup stopped: cannot write into " + folder_ +
                       " (BIG.Q4I); 3 more files not fetched (their previous version kept)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Time Out"), std::string::npos) << r.err;
  int fetches = 0;
  const auto all = sim_->ReceivedCommands();
  // Each comparison adds 0 or 1. One fetch is expected, because a repeat over the line cannot cure
  // a failed write.
  for (std::size_t i = commands; i < all.size(); ++i) fetches += all[i] == "FILE BIG.Q4I R";
  EXPECT_EQ(fetches, 1) << "not tried again";
}

}  // namespace

