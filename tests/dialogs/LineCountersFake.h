// A pseudo-terminal keeps no line error counters, so the tests give one: the
// test binary's own ioctl answers TIOCGICOUNT for one chosen device path from
// the counters set here, and passes every other call on to the system. The
// port service above it is the real one.
#pragma once

#include <cstdint>
#include <string>

namespace q418::dialogs::test {

// The device whose counters are faked; empty: none.
void FakeCountersFor(const std::string& devicePath);
// Adds one framing error to the faked counters.
void AddFramingError();

}  // namespace q418::dialogs::test
