// The q418 program end to end for what a get does to local files: a copy of
// it in a scratch folder (its settings and log the test's own) against the
// in-process simulated Q418 on a pty, run as another user or with a shim of
// the file system preloaded when a test asks for it.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/Simulator.h"
#include "tests/cli/CliProgram.h"

namespace q418::cli::test {

namespace fs = std::filesystem;

using q418::test::CliProgram;
using q418::test::ReadAll;
using q418::test::RunResult;
using q418::test::WriteAll;

inline std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct SpawnOptions {
  std::string fileSystem;  // Q418_TEST_FS for the preloaded shim; empty: no shim
  uid_t user = 0;          // run as this user and group id when not 0
  bool noHome = false;     // HOME and the XDG variables unset

  static SpawnOptions OnFileSystem(std::string kind) {
    SpawnOptions o;
    o.fileSystem = std::move(kind);
    return o;
  }
  static SpawnOptions AsUser(uid_t user) {
    SpawnOptions o;
    o.user = user;
    return o;
  }
  static SpawnOptions WithoutHome() {
    SpawnOptions o;
    o.noHome = true;
    return o;
  }
};

class Q418Process : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("q418_files_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "to");
    program_ = std::make_unique<CliProgram>(dir_);
    StartSim({});
  }
  void TearDown() override {
    sim_.reset();
    fs::remove_all(dir_);
  }

  // (Re)starts the simulator, with its sample files, on a fresh pty.
  void StartSim(sim::SimulatorOptions o) {
    sim_.reset();
    o.handshakeInterval = std::chrono::milliseconds(50);
    sim_ = std::make_unique<sim::Simulator>(o);
    sim_->LoadSampleFiles();
    device_ = sim_->Start();
  }

  // Starts the copy with "--port <simulator>" and args; stdout and stderr go
  // to files.
  pid_t Spawn(const std::vector<std::string>& args, const SpawnOptions& how = {}) const {
    std::vector<std::string> all = {"--port", device_};
    all.insert(all.end(), args.begin(), args.end());
    return program_->Spawn(all, [&how] {
      if (how.noHome) {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) ::unsetenv(name);
      }
      if (!how.fileSystem.empty()) {
        ::setenv("Q418_TEST_FS", how.fileSystem.c_str(), 1);
        ::setenv("LD_PRELOAD", Q418_TEST_FS_SHIM, 1);
        // A sanitizer build's runtime would refuse a library loaded before it.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string withOrder =
            std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
        ::setenv("ASAN_OPTIONS", withOrder.c_str(), 1);
      }
      if (how.user != 0 &&
          (::setgroups(0, nullptr) != 0 || ::setgid(how.user) != 0 || ::setuid(how.user) != 0))
        ::_exit(126);
    });
  }

  RunResult Finish(pid_t pid) const { return program_->Finish(pid); }

  RunResult Run(const std::vector<std::string>& args, const SpawnOptions& how = {}) const {
    return Finish(Spawn(args, how));
  }

  // The hidden file a running get receives into, once it is there and holds
  // at least minBytes; empty after 20 s without one.
  static fs::path WaitForHiddenFile(const fs::path& folder, std::uintmax_t minBytes = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with('.') && name.ends_with(".receiving") &&
            fs::file_size(e.path(), ec) >= minBytes && !ec)
          return e.path();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
  }

  fs::path dir_;
  std::unique_ptr<CliProgram> program_;
  std::string device_;
  std::unique_ptr<sim::Simulator> sim_;
};

}  // namespace q418::cli::test
