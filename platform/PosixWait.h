// The wait of a device's reader or writer thread on POSIX: readiness of the
// device's descriptor, or a wake-up another thread posts to an eventfd.
#pragma once

#include "platform/SerialDevice.h"

namespace q418::platform {

// Waits for `events` on fd, its hang-up or error, or a wake-up on wakeFd
// (drained here). Events that wait beside a hang-up count as Ready: the read
// or write that follows meets the end itself.
WaitResult WaitOrWake(int fd, short events, int wakeFd);

}  // namespace q418::platform
