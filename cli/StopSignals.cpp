#include "cli/StopSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace q418::cli {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
int g_pipe[2] = {-1, -1};
// Written once, at the first signal, and never read: readable from then on,
// for waits outside the event loop to watch.
int g_latch[2] = {-1, -1};
// The handler runs on whichever thread the signal lands on, so the flag is a
// lock-free atomic (safe in a handler, and between threads), not a
// volatile sig_atomic_t.
std::atomic<int> g_stopping{0};
static_assert(std::atomic<int>::is_always_lock_free);

void OnSignal(int signal) {
  // A second signal: the user will not wait for the clean way out.
  if (g_stopping.exchange(1) != 0) ::_exit(128 + signal);
  const int saved = errno;
  const char byte = static_cast<char>(signal);
  // A full pipe drops the byte: a stop is already pending then.
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
  [[maybe_unused]] const ssize_t m = ::write(g_latch[1], &byte, 1);
  errno = saved;
}

}  // namespace

StopSignals::StopSignals(QObject* parent) : QObject(parent) {
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(g_latch, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error("cannot make a pipe");
  g_stopping.store(0);
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (const int s : kSignals) ::sigaction(s, &sa, nullptr);
  notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    const int before = caught_;
    Drain();
    if (caught_ != 0 && before == 0 && onStop) onStop(caught_);
  });
}

StopSignals::~StopSignals() {
  struct sigaction sa{};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (const int s : kSignals) ::sigaction(s, &sa, nullptr);
  for (int* fds : {g_pipe, g_latch}) {
    ::close(fds[0]);
    ::close(fds[1]);
    fds[0] = fds[1] = -1;
  }
}

void StopSignals::Drain() {
  char bytes[16];
  for (;;) {
    const ssize_t n = ::read(g_pipe[0], bytes, sizeof bytes);
    if (n <= 0) return;
    if (caught_ == 0) caught_ = static_cast<unsigned char>(bytes[0]);
  }
}

int StopSignals::StopFd() const {
  return g_latch[0];
}

int StopSignals::Caught() {
  Drain();
  return caught_;
}

}  // namespace q418::cli
