#include "archive/ProgressTap.h"

namespace q418::archive {

ProgressTap::ProgressTap(std::unique_ptr<platform::ProgressDisplay> inner)
    : inner_(std::move(inner)) {}

void ProgressTap::UpdateDisplay(const platform::TransferSnapshot& snapshot,
                                platform::ProgressPhase phase) {
  if (inner_) {
    // The engine hands its cancel to the display it knows, this one.
    inner_->onCancel = onCancel;
    inner_->UpdateDisplay(snapshot, phase);
  }
  if (listener) listener(snapshot);
}

}  // namespace q418::archive
