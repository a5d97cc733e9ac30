// Preloaded (LD_PRELOAD) into q418 by the end-to-end tests to give it the
// file system a test needs, chosen by Q418_TEST_FS:
//   "plain"              no flags for renameat2 (EINVAL) and no hard links
//                        (EPERM), as a virtual machine's shared folder;
//   "signal-at-install"  SIGINT to the program itself just before a received
//                        file (a hidden ".receiving" one) is moved to its name.
// Everything else goes to the C library unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

bool FileSystemIs(const char* kind) {
  const char* value = std::getenv("Q418_TEST_FS");
  return value != nullptr && std::strcmp(value, kind) == 0;
}

bool IsHiddenReceiveFile(const char* path) {
  static constexpr char kEnd[] = ".receiving";
  const std::size_t n = std::strlen(path);
  return n >= sizeof kEnd - 1 && std::strcmp(path + n - (sizeof kEnd - 1), kEnd) == 0;
}

void SignalIfInstalling(const char* from) {
  if (FileSystemIs("signal-at-install") && IsHiddenReceiveFile(from)) ::raise(SIGINT);
}

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  if (FileSystemIs("plain") && flags != 0) {
    errno = EINVAL;
    return -1;
  }
  SignalIfInstalling(from);
  using Fn = int (*)(int, const char*, int, const char*, unsigned int);
  return Next<Fn>("renameat2")(fromDir, from, toDir, to, flags);
}

int rename(const char* from, const char* to) {
  SignalIfInstalling(from);
  using Fn = int (*)(const char*, const char*);
  return Next<Fn>("rename")(from, to);
}

int link(const char* from, const char* to) {
  if (FileSystemIs("plain")) {
    errno = EPERM;
    return -1;
  }
  using Fn = int (*)(const char*, const char*);
  return Next<Fn>("link")(from, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  if (FileSystemIs("plain")) {
    errno = EPERM;
    return -1;
  }
  using Fn = int (*)(int, const char*, int, const char*, int);
  return Next<Fn>("linkat")(fromDir, from, toDir, to, flags);
}

}  // extern "C"
