// The wait of a device's reader or writer thread on POSIX: readiness of the
// device's descriptor, or a wake-up another thread posts to an eventfd.
#pragma once

#include <chrono>

#include "platform/serial/SerialDevice.h"

namespace q418::platform {

// Waits for `events` on fd, its hang-up or error, or a wake-up on wakeFd
// (drained here). Events that wait beside a hang-up count as Ready: the read
// or write that follows meets the end itself.
WaitResult WaitOrWake(int fd, short events, int wakeFd);

// A reader's rest: sleeps for `duration` watching only wakeFd, so bytes
// arriving on the device do not wake the thread. Ready when the time
// passed, Woken (the wake-up drained), or Failed.
WaitResult RestOrWake(int wakeFd, std::chrono::nanoseconds duration);

// Whether the stop descriptor of OpenLimits (-1: none) is readable now.
bool StopRequested(int stopFd);

// Posts a wake-up to the eventfd wakeFd (nothing when it is not open).
void PostWake(int wakeFd);

}  // namespace q418::platform
