#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "service/auth/TerminalPassword.h"

namespace q418::service::auth {
namespace {

// Reads from fd until text holds `until` or the generous bound passes.
std::string ReadUntil(int fd, const std::string& until) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (text.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// A child on a pseudo-terminal of its own asks; the test types.
TEST(TerminalPassword, ReadsALineWithoutEchoAndPutsTheEchoBack) {
  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(answer[0]);
    const auto password = AskPasswordOnTerminal("Password for bob: ");
    const std::string reply = password ? "got:" + *password + "|" : "none|";
    termios after{};
    ::tcgetattr(STDIN_FILENO, &after);
    const std::string echo = (after.c_lflag & ECHO) ? "echo" : "quiet";
    [[maybe_unused]] auto n = ::write(answer[1], (reply + echo).data(), reply.size() + echo.size());
    ::_exit(0);
  }
  ::close(answer[1]);
  EXPECT_NE(ReadUntil(master, "Password for bob: ").find("Password for bob: "), std::string::npos);
  // The prompt is out, but the echo may go off a moment later: wait for it.
  termios now{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::tcgetattr(master, &now) == 0 && (now.c_lflag & ECHO) &&
         std::chrono::steady_clock::now() < deadline) {
    ::usleep(1000);
  }
  EXPECT_FALSE(now.c_lflag & ECHO);
  ASSERT_EQ(::write(master, "s3cret pw\r", 10), 10);  // Enter sends CR; the terminal makes it NL
  const std::string result = ReadUntil(answer[0], "echo");
  EXPECT_EQ(result, "got:s3cret pw|echo");
  const std::string shown = ReadUntil(master, "\n");
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(answer[0]);
  ::close(master);
}

}  // namespace
}  // namespace q418::service::auth
