// The simulator's XMODEM-1K against an independent implementation: lrzsz's
// sx and rx, run on the simulator's pty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "SimFixture.h"

extern char** environ;

namespace q418::sim::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs a tool with its stdin and stdout on the device; returns its exit
// status, or -1 when it had to be killed after `timeout`.
int RunOnDevice(std::vector<std::string> args, const std::string& device, const fs::path& cwd,
                std::chrono::milliseconds timeout) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, device.c_str(), O_RDWR | O_NOCTTY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, device.c_str(), O_RDWR | O_NOCTTY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -2;
  int status = 0;
  const bool ended = WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

class LrzszInterop : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    // rx flushes its input right after each 'C' and ACK it writes; a device
    // that answers before the flush (a loaded machine can delay it by
    // milliseconds) loses the start of its block.
    Change([](SimulatorOptions& o) { o.turnaround = 20ms; });
    dir_ = fs::temp_directory_path() / ("q418sim-lrzsz-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::mt19937 rng(17);
    data_.resize(5000);
    for (auto& c : data_) {
      do {
        c = static_cast<char>(rng());
      } while (c == '\x1A');
    }
  }
  void TearDown() override {
    SimFixture::TearDown();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::string data_;
};

TEST_F(LrzszInterop, StoresAFileSentBySx) {
  std::ofstream(dir_ / "data.bin", std::ios::binary) << data_;
  ASSERT_EQ(client_->Command("FILE DATA.Q4I W"), "OK\r\n\x1A");
  EXPECT_EQ(RunOnDevice({"sx", "-k", "data.bin"}, sim_.DevicePath(), dir_, 30000ms), 0);
  EXPECT_TRUE(WaitUntil([&] { return sim_.ReadFile("DATA.Q4I") == data_; }));
}

TEST_F(LrzszInterop, SendsAFileThatRxReceives) {
  sim_.PutFile("DATA.Q4I", data_);
  ASSERT_EQ(client_->Command("FILE DATA.Q4I R"), "OK\r\n\x1A");
  EXPECT_EQ(RunOnDevice({"rx", "-c", "out.bin"}, sim_.DevicePath(), dir_, 30000ms), 0);
  std::ifstream in(dir_ / "out.bin", std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(got.size(), 5120u);
  EXPECT_EQ(got.substr(0, data_.size()), data_);
  EXPECT_EQ(got.find_first_not_of('\x1A', data_.size()), std::string::npos);
}

}  // namespace
}  // namespace q418::sim::test
