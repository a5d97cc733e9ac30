// q418 against network ports that fail to open, on loopback servers of the
// test's own: every failure is the port error (4) with a message that says
// why, and a signal ends each waiting step of the open within 0.5 s with
// 128 + its number; a second signal ends the program at once.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "tests/cli/CliProgram.h"
#include "tests/support/FakeComPortServer.h"
#include "tests/support/Ser2net.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using q418::test::CliProgram;
using q418::test::ComPortAnswers;
using q418::test::ComPortScript;
using q418::test::FakeComPortServer;
using q418::test::ReadAll;
using q418::test::SilentListener;

// One program run: its exit status, what it said, when it ended and the most
// memory it held (the kernel's account of the child).
struct Ended {
  int code = -1;
  std::string err;
  Clock::time_point at;
  long maxRssKb = 0;
};

class NetworkPortCli : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("q418_netcli_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A program of its own folder, so that runs can overlap.
  CliProgram& Program() {
    const fs::path dir = root_ / std::to_string(programs_.size());
    fs::create_directories(dir);
    programs_.push_back(std::make_unique<CliProgram>(dir));
    return *programs_.back();
  }

  // Waits for `pid` (-1: any child); stderr is the caller's to read.
  static std::pair<pid_t, Ended> WaitAny(pid_t pid = -1) {
    int status = 0;
    rusage usage{};
    pid_t ended;
    while ((ended = ::wait4(pid, &status, 0, &usage)) < 0 && errno == EINTR) {
    }
    Ended e;
    e.at = Clock::now();
    e.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    e.maxRssKb = usage.ru_maxrss;
    return {ended, e};
  }
  static Ended Wait(const CliProgram& program, pid_t pid) {
    Ended e = WaitAny(pid).second;
    e.err = ReadAll(program.Dir() / "stderr");
    return e;
  }

  fs::path root_;
  std::vector<std::unique_ptr<CliProgram>> programs_;
};

TEST_F(NetworkPortCli, EveryFailureToOpenIsThePortError) {
  ComPortAnswers slowBaud;
  slowBaud.sets = [](std::uint8_t code, const std::string& v) {
    return code == 1 ? std::string("\x00\x00\x01\x2C", 4) : v;  // 300 baud
  };
  ComPortAnswers refusesOption;
  refusesOption.comPort = false;
  ComPortAnswers flood;
  flood.floodForever = true;
  FakeComPortServer wrongBaud(ComPortScript(slowBaud));
  FakeComPortServer rawPort(ComPortScript(refusesOption));
  FakeComPortServer flooding(ComPortScript(flood));
  SilentListener silent;
  const int closed = q418::test::FreeLoopbackPort();
  struct Case {
    const char* what;
    std::string url;
    std::string says;
    Clock::duration within;
  };
  const std::string silentAddress = "127.0.0.1:" + std::to_string(silent.Port());
  const Case cases[] = {
      {"wrong confirmation", wrongBaud.Url(),
       "set other line settings than asked: baud rate 115200 asked, 300 set", 2s},
      {"refused option", rawPort.Url(), "name it tcp://127.0.0.1:" + std::to_string(rawPort.Port()),
       2s},
      {"flood, nothing confirmed", flooding.Url(), "did not confirm the line settings within 5 s",
       7s},
      {"silent address", "rfc2217://" + silentAddress,
       "No answer from network port " + silentAddress + " within 5 s", 7s},
      {"refused connection", "tcp://127.0.0.1:" + std::to_string(closed), "Connection refused", 2s},
  };
  // All at once: the two that wait out the deadline overlap.
  std::map<pid_t, std::size_t> runs;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < std::size(cases); ++i)
    runs[Program().Spawn({"--port", cases[i].url, "--baud", "115200", "info"})] = i;
  while (!runs.empty()) {
    auto [pid, e] = WaitAny();
    ASSERT_EQ(runs.count(pid), 1u);
    const std::size_t i = runs[pid];
    runs.erase(pid);
    e.err = ReadAll(programs_[i]->Dir() / "stderr");
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(e.code, 4) << e.err;
    EXPECT_EQ(e.err.rfind("4 - ", 0), 0u) << e.err;
    EXPECT_NE(e.err.find(c.says), std::string::npos) << e.err;
    EXPECT_NE(e.err.find("(port " + c.url + ")"), std::string::npos) << e.err;
    EXPECT_LT(e.at - start, c.within);
    EXPECT_LT(e.maxRssKb, 200 * 1024) << "memory grew with the flood";
  }
}

// The signal comes once the program waits in the step: connecting to a
// silent address, or waiting for line settings that are never confirmed.
TEST_F(NetworkPortCli, ASignalEndsTheOpenWithinHalfASecond) {
  SilentListener silent;
  ComPortAnswers mute;
  mute.confirm = false;
  FakeComPortServer neverConfirms(ComPortScript(mute));
  struct Case {
    const char* step;
    std::string url;
    int signal;
    const char* name;
  };
  const Case cases[] = {
      {"connection", "rfc2217://127.0.0.1:" + std::to_string(silent.Port()), SIGINT, "SIGINT"},
      {"line settings", neverConfirms.Url(), SIGTERM, "SIGTERM"},
      {"connection, hang-up", "tcp://127.0.0.1:" + std::to_string(silent.Port()), SIGHUP, "SIGHUP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    CliProgram& p = Program();
    const int connectionsBefore = neverConfirms.Connections();
    const pid_t pid = p.Spawn({"--port", c.url, "info"});
    std::this_thread::sleep_for(800ms);  // started, and inside the open
    if (c.url == neverConfirms.Url()) {
      EXPECT_EQ(neverConfirms.Connections(), connectionsBefore + 1);
    }
    const auto sent = Clock::now();
    ASSERT_EQ(::kill(pid, c.signal), 0);
    const Ended e = Wait(p, pid);
    EXPECT_EQ(e.code, 128 + c.signal) << e.err;
    EXPECT_LT(e.at - sent, 500ms);
    EXPECT_EQ(e.err, std::string("q418: stopped by ") + c.name + "\n");
  }
}

// Two signals before the program could act on the first: whichever handler
// runs second ends the program at once with that signal's number, and no
// clean way out (its "stopped by" line) is taken.
TEST_F(NetworkPortCli, ASecondSignalEndsTheProgramAtOnce) {
  ComPortAnswers mute;
  mute.confirm = false;
  FakeComPortServer neverConfirms(ComPortScript(mute));
  CliProgram& p = Program();
  const pid_t pid = p.Spawn({"--port", neverConfirms.Url(), "info"});
  std::this_thread::sleep_for(800ms);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  const Ended e = Wait(p, pid);
  EXPECT_TRUE(e.code == 128 + SIGTERM || e.code == 128 + SIGINT) << e.code << " " << e.err;
  EXPECT_EQ(e.err, "") << "no clean way out was taken";
}

}  // namespace
