// A started simulator with a small known memory and a raw client on its pty.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PtyClient.h"
#include "sim/Simulator.h"

namespace q418::sim::test {

// Lines of an answer split at CR LF, without the final Ctrl-Z.
inline std::vector<std::string> AnswerLines(const std::string& answer) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  for (;;) {
    const auto end = answer.find("\r\n", pos);
    if (end == std::string::npos) break;
    lines.push_back(answer.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

class SimFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.PutFile("PROG1.Q4I", "%\r\n(FACE MILL)\r\nG0 X0 Y0\r\nM30\r\n");
    sim_.PutFile("PART2.Q4U", "; TWO STEPS\r\nSTEP 1\r\nSTEP 2\r\n");
    sim_.PutFile("O9000.Q4M", "(TOOL CHANGE)\r\nM6\r\nM99\r\n");
    sim_.PutFile("MACHINE.INI", "; AXES\r\n[X]\r\nTRAVEL=600\r\n");
    sim_.PutFile("NOTES.TXT", "KEEP IT CLEAN\r\n");
    client_ = std::make_unique<PtyClient>(sim_.Start());
  }
  void TearDown() override {
    client_.reset();
    sim_.Stop();
  }
  void Change(const std::function<void(SimulatorOptions&)>& edit) {
    SimulatorOptions o = sim_.Options();
    edit(o);
    sim_.SetOptions(o);
  }
  Simulator sim_;
  std::unique_ptr<PtyClient> client_;
};

// Polls `condition` every 10 ms until it holds or `timeout` passes.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace q418::sim::test
