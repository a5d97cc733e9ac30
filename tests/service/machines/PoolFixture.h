// A pool over simulated machines on ptys, a scratch folder for its archives,
// and the events it told, for checks of order and overlap.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/Manifest.h"
#include "service/machines/MachinePool.h"
#include "sim/Simulator.h"

namespace q418::service::machines::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string PoolReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A text program of exactly `bytes` bytes.
inline std::string PoolProgram(const std::string& tag, std::size_t bytes) {
  std::string text = "%\n(" + tag + ")\n";
  for (int n = 10; text.size() < bytes; n += 10) text += "N" + std::to_string(n) + " G1 X" + tag + "\n";
  text.resize(bytes);
  return text;
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("q418_pool_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    pool_.reset();
    sims_.clear();
    fs::remove_all(dir_);
  }

  // A simulator with `files` programs of `bytes` bytes; baud 0 is unpaced.
  sim::Simulator& AddSim(std::size_t files, std::size_t bytes, std::uint32_t baud = 0,
                         const std::string& linkPath = {}, bool start = true) {
    sim::SimulatorOptions o;
    o.handshakeInterval = 50ms;
    o.baud = baud;
    o.linkPath = linkPath;
    auto sim = std::make_unique<sim::Simulator>(o);
    sim->ClearFiles();
    for (std::size_t i = 0; i < files; ++i) {
      const std::string name = "PROG" + std::to_string(i + 1) + ".Q4I";
      sim->PutFile(name, PoolProgram(name, bytes));
    }
    if (start) sim->Start();
    sims_.push_back(std::move(sim));
    return *sims_.back();
  }

  PoolOptions Options() const {
    PoolOptions o;
    o.archiveRoot = (dir_ / "archive").string();
    o.retryFirst = 50ms;
    o.retryMax = 400ms;
    return o;
  }

  void MakePool(const std::vector<archive::Machine>& machines, PoolOptions options = {}) {
    if (options.archiveRoot.empty()) options = Options();
    PoolEvents events;
    events.jobChanged = [this](const JobStatus& s) {
      std::lock_guard lock(eventsMutex_);
      jobEvents_.push_back({s.id, s.state});
    };
    events.machineChanged = [this](const MachineStatus& s) {
      std::lock_guard lock(eventsMutex_);
      machineEvents_.push_back({s.name, s.state, s.reason});
    };
    pool_ = std::make_unique<MachinePool>(options, events);
    pool_->SetMachines(machines);
  }

  // Polls until pred holds; false after the (generous) limit.
  static bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds limit = 90s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  bool WaitState(const std::string& machine, MachineState state) {
    return WaitFor([&] {
      const auto m = pool_->Machine(machine);
      return m && m->state == state;
    });
  }

  static bool Ended(JobState s) { return s == JobState::Done || s == JobState::Failed || s == JobState::Cancelled; }

  // The job's final status (a failed check when it never ends).
  JobStatus WaitEnd(const std::string& id) {
    JobStatus last;
    EXPECT_TRUE(WaitFor([&] {
      const auto j = pool_->Job(id);
      if (j) last = *j;
      return j && Ended(j->state);
    })) << "job " << id << " did not end";
    return last;
  }

  std::string Submit(JobRequest r) {
    const auto id = pool_->Submit(std::move(r));
    EXPECT_TRUE(id);
    return id.value_or("");
  }

  static JobRequest Request(JobKind kind, const std::string& machine, const std::string& deviceName = {}) {
    JobRequest r;
    r.kind = kind;
    r.machine = machine;
    r.deviceName = deviceName;
    return r;
  }

  struct JobEvent {
    std::string id;
    JobState state;
  };
  struct MachineEvent {
    std::string name;
    MachineState state;
    std::string reason;
  };
  std::vector<JobEvent> JobEvents() {
    std::lock_guard lock(eventsMutex_);
    return jobEvents_;
  }
  std::vector<MachineEvent> MachineEvents() {
    std::lock_guard lock(eventsMutex_);
    return machineEvents_;
  }

  // The folder holds only whole files: each file named like a device file
  // holds exactly the simulator's bytes, nothing was left half-written, and
  // the manifest (when there is one) lists only files that are there, at
  // their size, with the device's bytes.
  void ExpectOnlyWholeFiles(const sim::Simulator& sim, const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find(".part"), std::string::npos) << name;
      const auto device = sim.ReadFile(name);
      if (!device) continue;  // the archive's own files
      SCOPED_TRACE(name);
      EXPECT_EQ(PoolReadAll(entry.path()), *device);
    }
    const auto manifest = archive::ReadManifest(folder.string());
    if (!manifest) return;
    for (const auto& e : manifest->files) {
      SCOPED_TRACE(e.deviceName);
      ASSERT_TRUE(fs::is_regular_file(folder / e.localName));
      EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(folder / e.localName)), e.size);
      EXPECT_EQ(PoolReadAll(folder / e.localName), sim.ReadFile(e.deviceName).value_or("<none>"));
    }
  }

  fs::path dir_;
  std::vector<std::unique_ptr<sim::Simulator>> sims_;
  std::unique_ptr<MachinePool> pool_;
  std::mutex eventsMutex_;
  std::vector<JobEvent> jobEvents_;
  std::vector<MachineEvent> machineEvents_;
};

}  // namespace q418::service::machines::test
