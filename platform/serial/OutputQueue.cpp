/*
 * Keeps queued bytes in a ring: start_ is the oldest byte and size_ bytes follow it, wrapping at
 * the end of buf_.
 */
#include "platform/serial/OutputQueue.h"

#include <algorithm>
#include <cstring>

namespace q418::platform {

bool OutputQueue::Push(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > Free()) return false;
  // Returning here also keeps an empty push on a zero-capacity ring away from the modulo.
  if (bytes.empty()) return true;
  // With capacity 8, start_ 6, size_ 1 and three new bytes, at is 7: one byte goes there and two
  // go to index 0.
  const std::size_t at = (start_ + size_) % buf_.size();
  const std::size_t first = std::min(bytes.size(), buf_.size() - at);  // up to the end
  std::memcpy(buf_.data() + at, bytes.data(), first);
  std::memcpy(buf_.data(), bytes.data() + first, bytes.size() - first);
  size_ += bytes.size();
  return true;
}

std::vector<std::uint8_t> OutputQueue::Peek(std::size_t max) const {
  const std::size_t n = std::min(max, size_);
  std::vector<std::uint8_t> out(n);
  if (n == 0) return out;
  const std::size_t first = std::min(n, buf_.size() - start_);
  std::memcpy(out.data(), buf_.data() + start_, first);
  std::memcpy(out.data() + first, buf_.data(), n - first);
  return out;
}

void OutputQueue::Pop(std::size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  // Restarting at 0 once emptied also avoids the modulo at zero capacity.
  start_ = size_ == 0 ? 0 : (start_ + n) % buf_.size();
}

}  // namespace q418::platform
