// The receive ring: one writer (the reader thread) and two readers with their
// own cursors, the owner-thread reader and the dispatch reader.
//
// Positions count bytes since the ring was created, so they never wrap. The
// ring drops bytes up to the cursor of the reader that took most; a reader's
// effective position is max(own cursor, tail), so a reader that lags sees only
// bytes that are still held, and bytes that no reader took stay. Nothing is
// overwritten: Write takes at most Free() bytes.
//
// Not thread-safe by itself: the port service guards it with its mutex.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace q418::platform {

enum class RingReader { Owner = 0, Dispatch = 1 };

class ReceiveRing {
 public:
  explicit ReceiveRing(std::size_t capacity);

  std::size_t Capacity() const { return buf_.size(); }
  std::size_t Used() const { return static_cast<std::size_t>(head_ - tail_); }
  std::size_t Free() const { return Capacity() - Used(); }
  // Total bytes ever written; grows by Write only.
  std::uint64_t Head() const { return head_; }

  // Stores as many leading bytes as there is room for; returns how many.
  std::size_t Write(std::span<const std::uint8_t> bytes);

  std::size_t Unread(RingReader r) const;
  // Takes the next unread byte of r; the ring must hold one (Unread(r) > 0).
  std::uint8_t Take(RingReader r);
  // Takes up to out.size() unread bytes of r at once; returns how many.
  std::size_t TakeInto(RingReader r, std::span<std::uint8_t> out);
  // Every reader has taken everything written so far.
  void DiscardAll();

 private:
  std::uint64_t Position(RingReader r) const;
  void DropTaken();

  std::vector<std::uint8_t> buf_;
  std::uint64_t head_ = 0;
  std::uint64_t tail_ = 0;
  std::array<std::uint64_t, 2> cursor_{};
};

}  // namespace q418::platform
