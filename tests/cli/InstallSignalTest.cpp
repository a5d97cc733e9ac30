// A stop (SIGINT) that reaches q418 while it installs a received file: the
// install finishes; a get with nothing left to do ends well, one with more
// files ends before the next one, asks the device nothing more and names the
// files that are complete. The signal comes from inside the move that
// installs the file (the preloaded shim), so it lands there every time.
#include <algorithm>

#include "tests/cli/Q418Process.h"

namespace q418::cli::test {
namespace {

using InstallSignalTest = Q418Process;

TEST_F(InstallSignalTest, InstallFinishesAndTheNextFileIsNotAsked) {
  struct Case {
    std::vector<std::string> names;
    int code;
    std::string stopNote;  // expected on stderr; empty: no note at all
  };
  const std::string to = (dir_ / "to").string();
  const Case cases[] = {
      {{"PROG1.Q4I"}, 0, ""},
      {{"PROG1.Q4I", "PROG2.Q4I"}, 130, "q418: stopped; complete: " + to + "/PROG1.Q4I\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.size());
    fs::remove_all(to);
    fs::create_directories(to);
    StartSim({});
    std::vector<std::string> args = {"get"};
    args.insert(args.end(), c.names.begin(), c.names.end());
    args.insert(args.end(), {"--to", to});

    const RunResult r = Run(args, SpawnOptions::OnFileSystem("signal-at-install"));

    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(ReadAll(dir_ / "to" / "PROG1.Q4I"), *sim_->ReadFile("PROG1.Q4I"));
    EXPECT_EQ(Names(dir_ / "to"), std::vector<std::string>{"PROG1.Q4I"}) << "nothing else";
    if (c.stopNote.empty()) {
      EXPECT_EQ(r.err.find("stopped"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find(c.stopNote), std::string::npos) << r.err;
    }
    const auto commands = sim_->ReceivedCommands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "FILE PROG2.Q4I R"), 0)
        << "the device is not asked for the next file";
  }
}

}  // namespace
}  // namespace q418::cli::test
