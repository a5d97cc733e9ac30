#include "platform/network/DeadlinePoll.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/PosixFd.h"

namespace q418::platform {

int MillisUntil(OpenClock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - OpenClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
}

PollOutcome PollUntil(std::span<pollfd> fds, OpenClock::time_point deadline, int stopFd) {
  std::vector<pollfd> all(fds.begin(), fds.end());
  all.push_back({stopFd, POLLIN, 0});  // poll skips a negative descriptor
  // A signal interrupts the poll; its handler has written to the stop
  // descriptor by then, so the next round sees it.
  const int r = RetryEintr([&] { return ::poll(all.data(), all.size(), MillisUntil(deadline)); });
  if (r < 0) return PollOutcome::Failed;
  if (stopFd >= 0 && (all.back().revents & POLLIN)) return PollOutcome::Stopped;
  std::copy(all.begin(), all.end() - 1, fds.begin());
  return r == 0 ? PollOutcome::TimedOut : PollOutcome::Ready;
}

std::string BoundText(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + " s";
  return std::to_string(bound.count()) + " ms";
}

}  // namespace q418::platform
