// What q418's gets do to local files where other programs and users are at
// work: a target that appears during the get in a shared sticky folder, a
// file system with neither a no-replace move nor hard links, and a get killed
// half way. The received data is never deleted, the hidden file is the
// user's alone while it fills, and leftovers of dead gets are swept.
#include <sys/file.h>

#include <csignal>

#include "tests/cli/Q418Process.h"

namespace q418::cli::test {
namespace {

constexpr uid_t kOtherUser = 65534;
// About 0.7 s on the paced line: time for a test to act during the get.
const std::string kBigData = "G1 X3\r\n" + std::string(4000, 'f');

fs::perms PermsOf(const fs::path& p) { return fs::symlink_status(p).permissions(); }

// The permission bits a file created with 0666 gets here (umask, folder).
fs::perms NewFilePerms(const fs::path& folder) {
  const fs::path probe = folder / "probe";
  ::close(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
  const fs::perms perms = PermsOf(probe);
  fs::remove(probe);
  return perms;
}

class ReceivedDataTest : public Q418Process {
 protected:
  void SetUp() override {
    Q418Process::SetUp();
    sim::SimulatorOptions o;
    o.baud = 57600;
    StartSim(o);
    sim_->PutFile("BIG.Q4I", kBigData);
  }
};

// In a folder every user may write to (sticky, as /tmp), "BIG.Q4I.part"
// belongs to another user, so the get cannot take that name: the data goes
// to the next free one.
TEST_F(ReceivedDataTest, AnotherUsersPartInAStickyFolderIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs q418 as another user, which needs root";
  const fs::path shared = dir_ / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  WriteAll(shared / "BIG.Q4I.part", "root's own part");
  fs::permissions(device_, fs::perms(0666));

  const pid_t pid = Spawn({"get", "BIG.Q4I", "--to", shared.string()}, SpawnOptions::AsUser(kOtherUser));
  const fs::path hidden = WaitForHiddenFile(shared);
  ASSERT_FALSE(hidden.empty());
  EXPECT_EQ(PermsOf(hidden), fs::perms(0600)) << "nobody else reads it while it fills";
  WriteAll(shared / "BIG.Q4I", "editor's file");
  const RunResult r = Finish(pid);

  EXPECT_EQ(r.code, 10);
  EXPECT_NE(r.err.find("10 - Destination file is existing; the received data is kept in " +
                       (shared / "BIG.Q4I.part.1").string() + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadAll(shared / "BIG.Q4I.part.1"), kBigData);
  EXPECT_EQ(ReadAll(shared / "BIG.Q4I.part"), "root's own part");
  EXPECT_EQ(ReadAll(shared / "BIG.Q4I"), "editor's file");
  EXPECT_EQ(Names(shared),
            (std::vector<std::string>{"BIG.Q4I", "BIG.Q4I.part", "BIG.Q4I.part.1"}));
}

// A file system without renameat2's flags and without hard links (as a
// virtual machine's shared folder): a get without overwrite still installs,
// by way of an empty placeholder, and a target that appears meanwhile still
// stays.
TEST_F(ReceivedDataTest, FileSystemWithoutNoReplaceMoveOrLinks) {
  const fs::path to = dir_ / "to";
  const fs::perms newFilePerms = NewFilePerms(to);
  struct Case {
    const char* what;
    bool targetAppears;
    int code;
    std::vector<std::string> names;
  } const cases[] = {
      {"new file", false, 0, {"BIG.Q4I"}},
      {"target appears", true, 10, {"BIG.Q4I", "BIG.Q4I.part"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(to);
    fs::create_directory(to);
    const pid_t pid = Spawn({"get", "BIG.Q4I", "--to", to.string()}, SpawnOptions::OnFileSystem("plain"));
    if (c.targetAppears) {
      ASSERT_FALSE(WaitForHiddenFile(to).empty());
      WriteAll(to / "BIG.Q4I", "editor's file");
    }
    const RunResult r = Finish(pid);

    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(Names(to), c.names);
    if (c.targetAppears) {
      EXPECT_EQ(ReadAll(to / "BIG.Q4I"), "editor's file");
      EXPECT_EQ(ReadAll(to / "BIG.Q4I.part"), kBigData);
    } else {
      EXPECT_EQ(ReadAll(to / "BIG.Q4I"), kBigData);
      EXPECT_EQ(PermsOf(to / "BIG.Q4I"), newFilePerms) << "a new file's mode, given at install";
    }
  }
}

// A killed get leaves its hidden file; the next get into the folder removes
// it, but not the file of a get that still runs (it holds a lock), nor files
// of other names.
TEST_F(ReceivedDataTest, KilledGetsLeftoverIsSweptByTheNextGet) {
  const fs::path to = dir_ / "to";
  const pid_t pid = Spawn({"get", "BIG.Q4I", "--to", to.string()});
  const fs::path stale = WaitForHiddenFile(to, 1024);
  ASSERT_FALSE(stale.empty());
  EXPECT_EQ(PermsOf(stale), fs::perms(0600)) << "nobody else reads it while it fills";
  ::kill(pid, SIGKILL);
  EXPECT_EQ(Finish(pid).code, -1);
  ASSERT_TRUE(fs::exists(stale));

  const fs::path running = to / ".OTHER.Q4I.held0001.receiving";
  const int held = ::open(running.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const fs::path notOurs = to / ".notes.receiving";
  WriteAll(notOurs, "someone's notes");

  StartSim({});  // the killed get left the last one in its transfer
  const RunResult r = Run({"get", "PROG1.Q4I", "--to", to.string()});
  ::close(held);

  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadAll(to / "PROG1.Q4I"), *sim_->ReadFile("PROG1.Q4I"));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_EQ(ReadAll(notOurs), "someone's notes");
}

}  // namespace
}  // namespace q418::cli::test
