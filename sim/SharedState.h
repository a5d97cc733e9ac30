// State shared between the Simulator's public API (any thread) and its
// serving thread, all behind one lock.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/MemoryImage.h"
#include "sim/Simulator.h"

namespace q418::sim {

struct SharedState {
  mutable std::mutex mutex;
  SimulatorOptions options;
  std::map<std::string, std::string> rawAnswers;
  MemoryImage memory;
  std::vector<std::string> commands;
  SimulatorStats stats;

  SimulatorOptions Snapshot() const {
    std::lock_guard lock(mutex);
    return options;
  }
};

}  // namespace q418::sim
