// When the port's reader may rest while the rest of a block crosses the line.
//
// A reader waiting in poll() for the rest of a block is still woken by the
// kernel for every byte the line hands over (a USB adapter hands over
// packets, a per-byte line single bytes), even when the wake threshold holds
// the bytes back. On a line that delivers at its nominal rate the rest cannot
// be there before its line time, so the reader sleeps through most of it
// (away from the device) and then waits for the last few bytes. Whether the
// line is paced is learnt from the previous block: one that took at least
// half its line time without a rest is paced; one whose whole rest was there
// at the first look after a rest was faster than the rate (a pseudo-terminal),
// and the next block is not rested. Reader thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace q418::platform {

class BlockRest {
 public:
  using Clock = std::chrono::steady_clock;
  // Bytes left to the device's wake threshold after a rest: the rest ends
  // this many byte times before the block's last byte is due.
  static constexpr std::size_t kMargin = 16;

  explicit BlockRest(std::chrono::nanoseconds byteTime) : byteTime_(byteTime) {}

  // Before each wait: `missing` bytes are still wanted (1: any byte will do).
  // Returns how long to rest first; zero for no rest.
  std::chrono::nanoseconds BeforeWait(std::size_t missing, Clock::time_point now);
  // After each read that took bytes.
  void AfterRead() {
    if (rested_) ++readsAfterRest_;
  }

 private:
  void EndOfBlock(Clock::time_point now);

  std::chrono::nanoseconds byteTime_;
  bool paced_ = false;
  std::optional<Clock::time_point> since_;  // when the reader first waited for this block
  std::size_t need_ = 0;                    // what it waited for then
  bool rested_ = false;
  int readsAfterRest_ = 0;
};

}  // namespace q418::platform
