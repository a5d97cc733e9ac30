/*
 * Two readers share one byte stream: positions are running counts, reduced modulo the buffer size
 * only for indexing, and a byte taken by either reader is gone for both.
 */
#include "platform/ReceiveRing.h"

#include <algorithm>
#include <stdexcept>

namespace q418::platform {

// At least one slot, as indexes are taken modulo the size.
ReceiveRing::ReceiveRing(std::size_t capacity) : buf_(std::max<std::size_t>(capacity, 1)) {}

std::size_t ReceiveRing::Write(std::span<const std::uint8_t> bytes) {
  std::size_t n = std::min(bytes.size(), Free());
  for (std::size_t i = 0; i < n; ++i) buf_[(head_ + i) % buf_.size()] = bytes[i];
  head_ += n;
  return n;
}

std::uint64_t ReceiveRing::Position(RingReader r) const {
  return std::max(cursor_[static_cast<std::size_t>(r)], tail_);
}

std::size_t ReceiveRing::Unread(RingReader r) const {
  return static_cast<std::size_t>(head_ - Position(r));
}

std::uint8_t ReceiveRing::Take(RingReader r) {
  std::uint64_t pos = Position(r);
  if (pos >= head_) throw std::logic_error("ReceiveRing::Take with nothing unread");
  std::uint8_t b = buf_[pos % buf_.size()];
  cursor_[static_cast<std::size_t>(r)] = pos + 1;
  DropTaken();
  return b;
}

void ReceiveRing::DiscardAll() {
  tail_ = head_;
  cursor_.fill(head_);
}

void ReceiveRing::DropTaken() {
  // With cursors 7 and 3, tail_ becomes 7 and Position lifts the slower reader there.
  tail_ = std::max({tail_, cursor_[0], cursor_[1]});
}

}  // namespace q418::platform
