// A link on one end of a pty with the simulated Q418 on the other, and a few
// helpers shared by the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "link/ComQ418.h"
#include "sim/Simulator.h"

namespace q418::link::test {

namespace fs = std::filesystem;

// Runs fn and returns the EComQ418 it raised; fails the test when it raised
// nothing or something else.
inline EComQ418 Raised(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const EComQ418& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "other exception: " << e.what();
    return EComQ418(-1, e.what());
  }
  ADD_FAILURE() << "no exception";
  return EComQ418(0, "");
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("q418_link_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    StartSim({});
  }
  void TearDown() override {
    link_.reset();
    sim_.reset();
    fs::remove_all(dir_);
  }

  // (Re)starts the simulator with options and opens a fresh link on it.
  void StartSim(const sim::SimulatorOptions& options) {
    link_.reset();
    sim_ = std::make_unique<sim::Simulator>(options);
    sim_->LoadSampleFiles();
    device_ = sim_->Start();
    link_ = std::make_unique<TComQ418>(nullptr, QCoreApplication::instance());
    link_->SetDevicePath(device_);
    link_->OpenPort(1, 115200);
  }

 public:
  void SetSimOption(const std::function<void(sim::SimulatorOptions&)>& change) {
    auto o = sim_->Options();
    change(o);
    sim_->SetOptions(o);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

 protected:

  fs::path dir_;
  std::string device_;
  std::unique_ptr<sim::Simulator> sim_;
  std::unique_ptr<TComQ418> link_;
};

}  // namespace q418::link::test
