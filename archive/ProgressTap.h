// The link's progress display during archive jobs. The caller installs one on
// the link (TComQ418::SetStatusDisplay) and passes it to the jobs, which read
// each transfer's byte counts from it; everything is passed on unchanged to
// the caller's own display (the window's dialog, a terminal line), if any.
#pragma once

#include <functional>
#include <memory>

#include "platform/ProgressDisplay.h"

namespace q418::archive {

class ProgressTap : public platform::ProgressDisplay {
 public:
  explicit ProgressTap(std::unique_ptr<platform::ProgressDisplay> inner = nullptr);
  void UpdateDisplay(const platform::TransferSnapshot& snapshot,
                     platform::ProgressPhase phase) override;

  // Set by a running job; called with each snapshot after the inner display.
  std::function<void(const platform::TransferSnapshot&)> listener;

 private:
  std::unique_ptr<platform::ProgressDisplay> inner_;
};

}  // namespace q418::archive
