// Progress of a running transfer as one self-overwriting line on a terminal.
// Used only when stderr is a terminal, so redirected output stays clean.
#pragma once

#include <cstdio>

#include "platform/ProgressDisplay.h"

namespace q418::cli {

class TerminalProgress : public platform::ProgressDisplay {
 public:
  explicit TerminalProgress(std::FILE* out) : out_(out) {}
  void UpdateDisplay(const platform::TransferSnapshot& snapshot,
                     platform::ProgressPhase phase) override;

 private:
  std::FILE* out_;
};

}  // namespace q418::cli
