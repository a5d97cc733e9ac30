/*
 * Times each block from its first wait to the wait that wants one byte or none; that end decides
 * whether the next block may be rested.
 */
#include "platform/serial/BlockRest.h"

namespace q418::platform {

std::chrono::nanoseconds BlockRest::BeforeWait(std::size_t missing, Clock::time_point now) {
  if (missing <= 1) {
    if (since_) EndOfBlock(now);
    return {};
  }
  if (!since_) {
    since_ = now;
    need_ = missing;
    rested_ = false;
    readsAfterRest_ = 0;
  }
  if (!paced_ || rested_ || need_ <= kMargin || byteTime_.count() <= 0) return {};
  rested_ = true;
  // 100 bytes at 1 ms each rest until 84 ms after the first wait.
  const Clock::time_point until = *since_ + byteTime_ * static_cast<long>(need_ - kMargin);
  return until > now ? until - now : std::chrono::nanoseconds{};
}

void BlockRest::EndOfBlock(Clock::time_point now) {
  if (rested_)
    paced_ = readsAfterRest_ > 1;
  else
    paced_ = now - *since_ >= byteTime_ * static_cast<long>(need_) / 2;
  since_.reset();
}

}  // namespace q418::platform
