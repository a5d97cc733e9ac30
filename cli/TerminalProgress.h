// Progress of a running transfer as one self-overwriting line on a terminal.
// Used only when stderr is a terminal, so redirected output stays clean.
// A get does not know its file's size (the listing has none): its line shows
// the bytes so far and the rate, never a total of 0 or a stuck percentage.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/ProgressDisplay.h"

namespace q418::cli {

class TerminalProgress : public platform::ProgressDisplay {
 public:
  explicit TerminalProgress(std::FILE* out) : out_(out) {}
  void UpdateDisplay(const platform::TransferSnapshot& snapshot,
                     platform::ProgressPhase phase) override;

  // The line for a snapshot, taken after seconds of transfer (no rate before
  // the first half second).
  static std::string Line(const platform::TransferSnapshot& snapshot, double seconds);

 private:
  std::FILE* out_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace q418::cli
