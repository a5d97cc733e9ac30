// Reads what a port's owner-thread reader has, running the event loop until
// `count` bytes arrived or the bound passed.
#pragma once

#include <string>

#include "platform/serial/ComPort.h"
#include "tests/support/PtyPair.h"

namespace q418::test {

inline std::string OwnerRead(platform::TComPort& port, std::size_t count) {
  std::string got;
  WaitFor([&] {
    while (port.InBuffUsed() > 0) got += static_cast<char>(port.ReadByte());
    return got.size() >= count;
  });
  return got;
}

}  // namespace q418::test
