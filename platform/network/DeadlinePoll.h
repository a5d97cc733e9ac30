// The waits of a network port's open: every one ends at the open's single
// deadline, or at once when the user asks to stop (a descriptor that turns
// readable, see OpenLimits::stopFd).
#pragma once

#include <poll.h>

#include <chrono>
#include <span>
#include <string>

namespace q418::platform {

using OpenClock = std::chrono::steady_clock;

enum class PollOutcome { Ready, TimedOut, Stopped, Failed };

// Milliseconds left until `deadline` for poll(), 0 once it passed.
int MillisUntil(OpenClock::time_point deadline);

// Polls `fds` (their revents are filled in) until one is ready, the deadline
// passes or stopFd (-1: none) turns readable. A stop wins over readiness.
// Failed leaves errno set.
PollOutcome PollUntil(std::span<pollfd> fds, OpenClock::time_point deadline, int stopFd);

// "5 s" or "1500 ms": a bound as messages name it.
std::string BoundText(std::chrono::milliseconds bound);

}  // namespace q418::platform
