/*
 * Stores received bytes at counted positions taken modulo the buffer size, so head_ - tail_ is the
 * number held. Take and TakeInto read from Position, advance the reader's cursor, then let
 * DropTaken raise tail_, which makes room for Write.
 */
#include "platform/serial/ReceiveRing.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace q418::platform {

// At least one byte, because the index calculations take a modulo by the size.
ReceiveRing::ReceiveRing(std::size_t capacity) : buf_(std::max<std::size_t>(capacity, 1)) {}

std::size_t ReceiveRing::Write(std::span<const std::uint8_t> bytes) {
  const std::size_t n = std::min(bytes.size(), Free());
  // With capacity 8, head_ 14, tail_ 10 and four new bytes, at is 6: two bytes fill the end and
  // two go to index 0.
  const std::size_t at = head_ % buf_.size();
  const std::size_t first = std::min(n, buf_.size() - at);  // up to the end of the buffer
  if (first > 0) std::memcpy(buf_.data() + at, bytes.data(), first);
  if (n > first) std::memcpy(buf_.data(), bytes.data() + first, n - first);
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
  // Set from pos rather than incremented, so a cursor that lagged behind tail_ catches up here.
  cursor_[static_cast<std::size_t>(r)] = pos + 1;
  DropTaken();
  return b;
}

std::size_t ReceiveRing::TakeInto(RingReader r, std::span<std::uint8_t> out) {
  const std::uint64_t pos = Position(r);
  const std::size_t n = std::min(out.size(), static_cast<std::size_t>(head_ - pos));
  const std::size_t at = pos % buf_.size();
  const std::size_t first = std::min(n, buf_.size() - at);
  if (first > 0) std::memcpy(out.data(), buf_.data() + at, first);
  if (n > first) std::memcpy(out.data() + first, buf_.data(), n - first);
  cursor_[static_cast<std::size_t>(r)] = pos + n;
  DropTaken();
  return n;
}

void ReceiveRing::DiscardAll() {
  tail_ = head_;
  cursor_.fill(head_);
}

void ReceiveRing::DropTaken() {
  // Cursors 10 and 4 put tail_ at 10: the second reader goes on at 10 and does not see bytes 4 to
  // 9.
  tail_ = std::max({tail_, cursor_[0], cursor_[1]});
}

}  // namespace q418::platform
