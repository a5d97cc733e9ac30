#include "sim/Fd.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace q418::sim {

namespace {

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) ThrowErrno("fcntl");
}

}  // namespace

void Fd::Reset() {
  if (fd_ >= 0) {
    // close() is not retried on EINTR: on Linux the descriptor is gone either way.
    ::close(fd_);
    fd_ = -1;
  }
}

PtyPair OpenRawPty() {
  int master = -1;
  int slave = -1;
  char name[256] = {};
  if (::openpty(&master, &slave, name, nullptr, nullptr) < 0) ThrowErrno("openpty");
  PtyPair pair{Fd(master), Fd(slave), name};
  termios tio{};
  if (::tcgetattr(slave, &tio) < 0) ThrowErrno("tcgetattr");
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(slave, TCSANOW, &tio) < 0) ThrowErrno("tcsetattr");
  // The master shares the line settings of the slave; set it raw as well so
  // that nothing is translated on the way back either.
  if (::tcgetattr(master, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(master, TCSANOW, &tio);
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  SetNonBlocking(master);
  return pair;
}

WakePipe::WakePipe() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) < 0) ThrowErrno("pipe2");
  read_ = Fd(fds[0]);
  write_ = Fd(fds[1]);
}

void WakePipe::Signal() const {
  const char byte = 1;
  ssize_t n;
  do {
    n = ::write(write_.Get(), &byte, 1);
  } while (n < 0 && errno == EINTR);
  // EAGAIN: the pipe is full, so the reader is woken anyway.
}

void WakePipe::Drain() const {
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(read_.Get(), buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
}

Symlink::Symlink(const std::string& target, const std::string& path) {
  if (::unlink(path.c_str()) < 0 && errno != ENOENT) ThrowErrno("unlink");
  if (::symlink(target.c_str(), path.c_str()) < 0) ThrowErrno("symlink");
  path_ = path;
}

Symlink::~Symlink() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Symlink& Symlink::operator=(Symlink&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

timespec ToTimespec(std::chrono::nanoseconds d) {
  if (d.count() < 0) d = {};
  return {static_cast<time_t>(d.count() / 1'000'000'000), static_cast<long>(d.count() % 1'000'000'000)};
}

}  // namespace q418::sim
