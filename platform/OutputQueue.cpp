/*
 * A circular byte queue: Push takes a block whole or not at all, Peek copies the oldest bytes and
 * Pop drops them.
 */
#include "platform/OutputQueue.h"

#include <algorithm>

namespace q418::platform {

bool OutputQueue::Push(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > Free()) return false;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    buf_[(start_ + size_ + i) % buf_.size()] = bytes[i];
  size_ += bytes.size();
  return true;
}

std::vector<std::uint8_t> OutputQueue::Peek(std::size_t max) const {
  std::size_t n = std::min(max, size_);
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = buf_[(start_ + i) % buf_.size()];
  return out;
}

void OutputQueue::Pop(std::size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  // With 8 slots, start_ at 6 and 5 bytes queued, popping 3 gives 9 % 8 = 1.
  start_ = size_ == 0 ? 0 : (start_ + n) % buf_.size();
}

}  // namespace q418::platform
