// q418 where the environment names no home: it says that it runs without a
// settings file and writes nothing beside itself, not even the trace log of a
// failed transfer.
#include "tests/cli/Q418Process.h"

namespace q418::cli::test {
namespace {

using NoHomeTest = Q418Process;

TEST_F(NoHomeTest, RunsWithoutSettingsFileAndSaysSo) {
  sim::SimulatorOptions o;
  o.refuseFile = true;
  StartSim(o);
  const RunResult r =
      Run({"--log", "get", "PROG1.Q4I", "--to", (dir_ / "to").string()}, SpawnOptions::WithoutHome());

  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find("q418: no settings file: neither XDG_CONFIG_HOME nor HOME is set"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Names(dir_ / "bin"), std::vector<std::string>{"q418"});
  EXPECT_FALSE(fs::exists(dir_ / "config"));
  EXPECT_FALSE(fs::exists(dir_ / "state"));
}

}  // namespace
}  // namespace q418::cli::test
