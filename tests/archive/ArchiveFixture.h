// A link on a pty with the simulated Q418 on the other end, a scratch folder
// for backups, and an observer that records what a job reports.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/ArchiveJobs.h"
#include "archive/ProgressTap.h"
#include "link/ComQ418.h"
#include "sim/Simulator.h"

namespace q418::archive::test {

namespace fs = std::filesystem;

// Lets archive jobs run inside the test process, over a real link object opened on the simulator's
// device. A test fills sim_, hands Context() to a job, then checks recorder_, the folder and the
// device memory. SetUp starts the simulator before the link opens its path, and TearDown drops the
// link before the simulator, so the link never outlives its peer.
inline std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Output of a shell command run in a folder (for git), and its exit status.
inline std::string Shell(const std::string& command, int* status = nullptr) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // This is the raw wait status, not the exit code: an exit with 1 reads as 256, while 0 still
    // means success. When popen fails, *status is left untouched.
    const int rc = ::pclose(p);
    if (status) *status = rc;
  }
  return out;
}

// A text program of exactly `bytes` bytes whose lines carry `tag`.
inline std::string Program(const std::string& tag, std::size_t bytes) {
  std::string text = "%\n(" + tag + ")\n";
  // Adds lines until the size is reached, then cuts. For tag "A" and 20 bytes: 6 bytes of header,
  // then 16, then 26, cut to 20 in the middle of a line.
  for (int n = 10; text.size() < bytes; n += 10) text += "N" + std::to_string(n) + " G1 X" + tag + "\n";
  text.resize(bytes);
  return text;
}

class Recorder : public JobObserver {
 public:
  void OnProgress(const JobProgress& p) override { progress.push_back(p); }
  void OnFileDone(const FileOutcome& f) override { done.push_back(f); }
  void OnCompared(const CompareRow& r) override { rows.push_back(r); }
  void OnWarning(const std::string& text) override { warnings.push_back(text); }
  // Without a cancelWhen the job is never cancelled. The function sees what was recorded so far,
  // so a test can cancel after, say, the second finished file.
  bool CancelRequested() override { return cancelWhen && cancelWhen(*this); }

  std::vector<JobProgress> progress;
  std::vector<FileOutcome> done;
  std::vector<CompareRow> rows;
  std::vector<std::string> warnings;
  std::function<bool(const Recorder&)> cancelWhen;
};

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("q418_archive_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    folder_ = (dir_ / "backup").string();
    sim::SimulatorOptions o;
    o.handshakeInterval = std::chrono::milliseconds(50);
    sim_ = std::make_unique<sim::Simulator>(o);
    sim_->ClearFiles();
    device_ = sim_->Start();
    link_ = std::make_unique<link::TComQ418>(nullptr, QCoreApplication::instance());
    auto tap = std::make_unique<ProgressTap>();
    // The pointer is taken before ownership moves to the link; it is valid until link_ is reset.
    tap_ = tap.get();
    link_->SetStatusDisplay(std::move(tap));
    link_->SetDevicePath(device_);
    link_->OpenPort(1, 115200);
    link_->CheckFileMode();
  }
  void TearDown() override {
    link_.reset();
    sim_.reset();
    fs::remove_all(dir_);
  }

  JobContext Context() { return JobContext{*link_, device_, "mill-3", &recorder_, tap_}; }

  void SetSimOption(const std::function<void(sim::SimulatorOptions&)>& change) {
    // SetOptions replaces the whole set, so the change is made on a copy of the current options to
    // keep earlier ones.
    auto o = sim_->Options();
    change(o);
    sim_->SetOptions(o);
  }

  // Every device file is in the folder byte for byte, under its local name.
  void ExpectFolderMirrorsDevice() {
    const auto manifest = ReadManifest(folder_);
    ASSERT_TRUE(manifest);
    // The loop below walks the manifest alone; this count catches a device file that the manifest
    // lacks.
    ASSERT_EQ(manifest->files.size(), sim_->FileNames().size());
    for (const auto& e : manifest->files) {
      SCOPED_TRACE(e.deviceName);
      EXPECT_TRUE(e.verified);
      EXPECT_EQ(ReadAll(fs::path(folder_) / e.localName), sim_->ReadFile(e.deviceName).value_or("<none>"));
    }
  }

  fs::path dir_;
  std::string folder_;
  std::string device_;
  std::unique_ptr<sim::Simulator> sim_;
  std::unique_ptr<link::TComQ418> link_;
  ProgressTap* tap_ = nullptr;
  Recorder recorder_;
};

}  // namespace q418::archive::test
