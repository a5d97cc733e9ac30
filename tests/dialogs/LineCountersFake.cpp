/*
 * Defines ioctl in the test binary, so that calls resolved by the dynamic linker arrive here
 * first. A TIOCGICOUNT request on a descriptor whose /proc link names the chosen device is
 * answered with counters that are zero except for framing errors; other calls go on to the next
 * definition. A mutex guards the path, and the count is atomic.
 */
#include "LineCountersFake.h"

#include <dlfcn.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>

namespace q418::dialogs::test {
namespace {

std::mutex mu;
std::string fakedPath;
std::atomic<std::uint32_t> frameErrors{0};

bool IsFaked(int fd) {
  std::lock_guard lock(mu);
  if (fakedPath.empty()) return false;
  char link[64];
  char target[256] = {};
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 && fakedPath == std::string(target, static_cast<std::size_t>(n));
}

}  // namespace

void FakeCountersFor(const std::string& devicePath) {
  std::lock_guard lock(mu);
  fakedPath = devicePath;
  frameErrors = 0;
}

void AddFramingError() {
  ++frameErrors;
}

}  // namespace q418::dialogs::test

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (request == TIOCGICOUNT && q418::dialogs::test::IsFaked(fd)) {
    serial_icounter_struct counters{};
    counters.frame = static_cast<int>(q418::dialogs::test::frameErrors.load());
    std::memcpy(arg, &counters, sizeof counters);
    return 0;
  }
  using Ioctl = int (*)(int, unsigned long, ...);
  // RTLD_NEXT skips this definition; a plain call to ioctl would recurse.
  static const auto next = reinterpret_cast<Ioctl>(::dlsym(RTLD_NEXT, "ioctl"));
  return next(fd, request, arg);
}
