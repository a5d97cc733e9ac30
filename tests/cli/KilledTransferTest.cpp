// q418 killed (SIGKILL) in the middle of a transfer says nothing more to the
// Q418, which goes on with its transfer until its own time-out. The next q418
// run is answered at once all the same: its open cancels that transfer.
#include <csignal>
#include <functional>

#include "tests/cli/Q418Process.h"

namespace q418::cli::test {
namespace {

using namespace std::chrono_literals;

// Well over a second on the paced line, so the kill lands mid-file.
const std::string kLongProgram = "G1 X3\r\n" + std::string(200000, 'k');

bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class KilledTransferRun : public Q418Process {
 protected:
  void SetUp() override {
    Q418Process::SetUp();
    sim::SimulatorOptions o;
    o.baud = 57600;
    // The simulator's own time-outs far beyond the test: only a cancel ends
    // its transfer in time.
    o.blockTimeout = 30s;
    o.transferTimeout = 30s;
    StartSim(o);
    // A put killed before its first block leaves the Q418 asking for it for
    // long, as one killed later leaves it waiting for the next.
    o = sim_->Options();
    o.handshakeInterval = 3s;
    sim_->SetOptions(o);
    sim_->PutFile("LONG.Q4I", kLongProgram);
    WriteAll(dir_ / "NEW.Q4I", kLongProgram);
  }

 public:
  bool CommandSeen(const std::string& command) const {
    const auto seen = sim_->ReceivedCommands();
    return std::find(seen.begin(), seen.end(), command) != seen.end();
  }
};

TEST_F(KilledTransferRun, NextRunIsAnsweredAtOnce) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<bool(KilledTransferRun&)> midTransfer;
  };
  const fs::path to = dir_ / "to";
  const Case cases[] = {
      {"get: the Q418 repeats its block",
       {"get", "LONG.Q4I", "--to", to.string(), "--overwrite"},
       [&to](KilledTransferRun&) { return !WaitForHiddenFile(to, 1024).empty(); }},
      {"put: the Q418 waits for the next block",
       {"put", "--no-verify", (dir_ / "NEW.Q4I").string()},
       [](KilledTransferRun& t) {
         return WaitFor([&] { return t.CommandSeen("FILE NEW.Q4I W"); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto abortedBefore = sim_->Stats().transfersAborted;
    const pid_t pid = Spawn(c.args);
    ASSERT_TRUE(c.midTransfer(*this));
    ::kill(pid, SIGKILL);
    ASSERT_EQ(Finish(pid).code, -1);

    const RunResult r = Run({"info"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Version: Q418 V2.10 SIM"), std::string::npos) << r.out;
    EXPECT_EQ(sim_->Stats().transfersAborted, abortedBefore + 1);
    EXPECT_FALSE(sim_->ReadFile("NEW.Q4I")) << "a half-sent file is not stored";
  }
}

}  // namespace
}  // namespace q418::cli::test
