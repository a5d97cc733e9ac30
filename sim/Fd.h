// Owning file descriptor and the small POSIX helpers the simulator and the
// relay share (pty pairs, wake pipes).
#pragma once

#include <time.h>

#include <chrono>
#include <string>
#include <utility>

namespace q418::sim {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  void Reset();

 private:
  int fd_ = -1;
};

// A pseudo-terminal in raw mode (8N1, no echo, no translation). Both ends stay
// open: holding the slave keeps the master from reporting a hang-up while no
// client has the device open. The master is non-blocking.
struct PtyPair {
  Fd master;
  Fd slave;
  std::string slavePath;
};

// Throws std::system_error.
PtyPair OpenRawPty();

// A self-pipe for waking a thread that sleeps in poll(). Both ends are
// non-blocking; Signal() may be called from any thread or a signal handler.
class WakePipe {
 public:
  WakePipe();  // throws std::system_error
  int ReadFd() const { return read_.Get(); }
  void Signal() const;
  void Drain() const;

 private:
  Fd read_;
  Fd write_;
};

// A symbolic link that is removed again when the object goes. An existing
// link (or file) at the path is replaced. Throws std::system_error.
class Symlink {
 public:
  Symlink() = default;
  Symlink(const std::string& target, const std::string& path);
  ~Symlink();
  Symlink(Symlink&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  Symlink& operator=(Symlink&& other) noexcept;
  Symlink(const Symlink&) = delete;
  Symlink& operator=(const Symlink&) = delete;

 private:
  std::string path_;
};

// A time left for ppoll(); a negative one is zero.
timespec ToTimespec(std::chrono::nanoseconds d);

}  // namespace q418::sim
