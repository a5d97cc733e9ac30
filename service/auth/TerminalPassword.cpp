// POSIX terminals: the one place the account commands touch termios.
#include "service/auth/TerminalPassword.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/PosixFd.h"

namespace q418::service::auth {

namespace {

bool WriteText(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n =
        platform::RetryEintr([&] { return ::write(fd, text.data() + done, text.size() - done); });
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Puts the terminal's echo back when the read ends, however it ends.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the Enter still moves to the next line
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

std::optional<std::string> AskPasswordOnTerminal(const std::string& prompt) {
  platform::UniqueFd owned(
      platform::RetryEintr([] { return ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC); }));
  int fd = owned.Get();
  if (fd < 0) {
    if (!::isatty(STDIN_FILENO)) return std::nullopt;
    fd = STDIN_FILENO;
  }
  // Echo off before the prompt shows, so that nothing typed after it is shown.
  EchoOff quiet(fd);
  if (!WriteText(fd == STDIN_FILENO ? STDERR_FILENO : fd, prompt)) return std::nullopt;
  std::string line;
  for (;;) {
    char c;
    const ssize_t n = platform::RetryEintr([&] { return ::read(fd, &c, 1); });
    if (n < 0) return std::nullopt;
    if (n == 0) {
      if (line.empty()) return std::nullopt;  // end of input before any answer
      break;
    }
    if (c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace q418::service::auth
