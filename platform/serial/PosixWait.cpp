/*
 * Blocks a thread in poll on a device descriptor and an eventfd together, so that PostWake from
 * another thread can end the wait. The wait that sees a wake-up drains it, and a wake-up outranks
 * device events that arrive with it.
 */
#include "platform/serial/PosixWait.h"

#include <poll.h>

#include <cerrno>

#include <array>
#include <cstdint>

#include "platform/PosixFd.h"

namespace q418::platform {

WaitResult WaitOrWake(int fd, short events, int wakeFd) {
  std::array<pollfd, 2> fds{{{fd, events, 0}, {wakeFd, POLLIN, 0}}};
  const int r = RetryEintr([&] { return ::poll(fds.data(), fds.size(), -1); });
  if (r < 0) return WaitResult::Failed;
  if (fds[1].revents & POLLIN) {
    std::uint64_t count = 0;
    RetryEintr([&] { return ::read(wakeFd, &count, sizeof count); });
    return WaitResult::Woken;
  }
  if (fds[0].revents & events) return WaitResult::Ready;
  // With events 0 only this test can notice the device: poll reports hang-up and error unasked.
  if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return WaitResult::HangUp;
  return WaitResult::Ready;
}

bool StopRequested(int stopFd) {
  if (stopFd < 0) return false;
  pollfd p{stopFd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

void PostWake(int wakeFd) {
  if (wakeFd < 0) return;
  const std::uint64_t one = 1;
  // The count stays in the eventfd until it is read, so a wake-up posted before the wait begins
  // still ends it.
  RetryEintr([&] { return ::write(wakeFd, &one, sizeof one); });
}

WaitResult RestOrWake(int wakeFd, std::chrono::nanoseconds duration) {
  pollfd wake{wakeFd, POLLIN, 0};
  const timespec ts{static_cast<time_t>(duration.count() / 1'000'000'000),
                    static_cast<long>(duration.count() % 1'000'000'000)};
  const int r = ::ppoll(&wake, 1, &ts, nullptr);
  // A signal counts as Woken with nothing drained, so a rest cut short is not reported as full
  // time passed.
  if (r < 0) return errno == EINTR ? WaitResult::Woken : WaitResult::Failed;
  if (r == 0) return WaitResult::Ready;
  std::uint64_t count = 0;
  RetryEintr([&] { return ::read(wakeFd, &count, sizeof count); });
  return WaitResult::Woken;
}

}  // namespace q418::platform
