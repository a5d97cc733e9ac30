// Careful local files: the modes of replaced and new files, and the move that
// never replaces whatever stands at the new name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/files/CarefulFile.h"

namespace fs = std::filesystem;
namespace platform = q418::platform;

namespace {

// Reads in binary mode, so the result matches the file byte for byte. A file that cannot be opened
// gives an empty string instead of an error.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The process id and the test name together make the folder name, so tests running at once in
// separate processes do not share files.
class CarefulFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("q418_careful_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a killed run with the same process id may have left; a folder that does not
    // exist is no error here.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// A new file gets what a file created with 0666 gets here (the umask); a
// replaced one keeps its own mode, however private.
TEST_F(CarefulFileTest, ReplacedFilesKeepTheirModeNewOnesGetTheUsualOne) {
  // O_EXCL makes the open fail on an existing file, so the mode read back is that of a file just
  // created. With a umask of 022, 0666 becomes 0644.
  const fs::path probe = dir_ / "probe";
  ::close(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
  const fs::perms usual = fs::status(probe).permissions();
  EXPECT_EQ(static_cast<mode_t>(usual), platform::NewFileMode());

  const fs::path fresh = dir_ / "fresh.ini";
  ASSERT_EQ(platform::ReplaceFileContents(fresh.string(), "new"), 0);
  EXPECT_EQ(fs::status(fresh).permissions(), usual);

  const fs::path secret = dir_ / "secret.ini";
  std::ofstream(secret) << "old";
  // Private on purpose: under a common umask 0600 differs from the usual mode, so a replacement
  // that created the file afresh would show.
  fs::permissions(secret, fs::perms(0600));
  ASSERT_EQ(platform::ReplaceFileContents(secret.string(), "newer"), 0);
  EXPECT_EQ(ReadAll(secret), "newer");
  EXPECT_EQ(fs::status(secret).permissions(), fs::perms(0600));
}

TEST_F(CarefulFileTest, MoveWithoutReplacingLeavesWhatStandsThere) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& to)> place;  // what stands at the new name
    int result;
  } const cases[] = {
      {"nothing", [](const fs::path&) {}, 0},
      {"a file", [](const fs::path& to) { std::ofstream(to) << "theirs"; }, EEXIST},
      {"a folder", [](const fs::path& to) { fs::create_directory(to); }, EEXIST},
      {"a dangling link", [](const fs::path& to) { fs::create_symlink("nowhere", to); }, EEXIST},
  };
  // The rounds share the same two names, so each one first clears the target and writes the source
  // again; the first case has moved it away.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path from = dir_ / "from", to = dir_ / "to";
    fs::remove_all(to);
    std::ofstream(from) << "data";
    c.place(to);
    // symlink_status looks at the link itself. Plain status would follow the dangling link and
    // report that nothing is there.
    const auto before = fs::symlink_status(to).type();

    EXPECT_EQ(platform::MoveWithoutReplacing(from.string(), to.string()), c.result);

    if (c.result == 0) {
      EXPECT_EQ(ReadAll(to), "data");
      EXPECT_FALSE(fs::exists(from));
    } else {
      EXPECT_EQ(ReadAll(from), "data") << "the data stays where it was";
      EXPECT_EQ(fs::symlink_status(to).type(), before);
      // Only the file case has contents to compare; for the folder and the link the unchanged type
      // is the check.
      if (before == fs::file_type::regular) {
        EXPECT_EQ(ReadAll(to), "theirs");
      }
    }
  }
}

}  // namespace
