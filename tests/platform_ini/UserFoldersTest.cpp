// Where the settings file and the trace log go, from the environment: the
// program's own folder only when a settings file lies there, else the user's
// folders, and no file at all when the environment names no home.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "platform/files/UserFolders.h"
#include "tests/support/ScopedEnv.h"

namespace fs = std::filesystem;
using q418::platform::LocateSettingsFiles;
using q418::test::ScopedEnv;

namespace {

// The two paths are worked out separately: in the last case the config folder still yields a
// settings file, while the log, with neither a state folder nor a home, gets an empty path.
TEST(UserFolders, SettingsAndLogFollowTheEnvironment) {
  const fs::path exe = fs::temp_directory_path() / ("q418_folders_" + std::to_string(::getpid()));
  fs::create_directories(exe / "portable");
  std::ofstream(exe / "portable" / "Q418File.ini") << "[Serial]\n";
  // This folder stays without a settings file, so for it the environment decides.
  const std::string bare = (exe / "installed").string();
  fs::create_directories(bare);
  using V = std::optional<std::string>;
  // An empty optional stands for a variable that is not set, and an empty string in ini or log for
  // no file.
  struct Case {
    const char* what;
    std::string exeDir;
    V home, config, state;
    std::string ini, log;
  } const cases[] = {
      {"a settings file beside the program wins", (exe / "portable").string(), "/home/u", "/c",
       "/s", (exe / "portable/Q418File.ini").string(), (exe / "portable/Q418File.log").string()},
      {"XDG folders", bare, "/home/u", "/c", "/s", "/c/q418/Q418File.ini", "/s/q418/Q418File.log"},
      {"HOME alone", bare, "/home/u", {}, {}, "/home/u/.config/q418/Q418File.ini",
       "/home/u/.local/state/q418/Q418File.log"},
      {"relative XDG folders are ignored", bare, "/home/u", "rel", "rel",
       "/home/u/.config/q418/Q418File.ini", "/home/u/.local/state/q418/Q418File.log"},
      {"no home at all: no files", bare, {}, {}, {}, "", ""},
      {"no home, a config folder only", bare, {}, "/c", {}, "/c/q418/Q418File.ini", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Returns the guard by pointer so that it outlives the lambda and lasts for the round.
    const auto set = [](const char* name, const V& value) {
      return value ? std::make_unique<ScopedEnv>(name, *value)
                   : std::make_unique<ScopedEnv>(name, std::nullopt);
    };
    // Each round handles all three variables, also those its case leaves empty, so that the
    // tester's own folders do not decide the result.
    const auto home = set("HOME", c.home), config = set("XDG_CONFIG_HOME", c.config),
               state = set("XDG_STATE_HOME", c.state);
    // The folders named in the environment are not created by this test; only the paths are
    // compared.
    const auto files = LocateSettingsFiles(c.exeDir);
    EXPECT_EQ(files.ini, c.ini);
    EXPECT_EQ(files.log, c.log);
  }
  fs::remove_all(exe);
}

}  // namespace
