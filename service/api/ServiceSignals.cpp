/*
 * Turns process signals into onSignal calls on the event loop, through a pipe that the handler
 * writes and a socket notifier reads.
 */
#include "service/api/ServiceSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>

namespace q418::service {

namespace {

int g_pipe[2] = {-1, -1};

void OnSignal(int signal) {
  const int saved = errno;
  const char byte = static_cast<char>(signal);
  [[maybe_unused]] const auto n = ::write(g_pipe[1], &byte, 1);
  // write may change errno, which the interrupted code may be about to read.
  errno = saved;
}

}  // namespace

ServiceSignals::ServiceSignals(QObject* parent) : QObject(parent) {
  // Non-blocking at both ends: the handler never waits on a full pipe, and the read loop ends once
  // the pipe is empty.
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    char byte = 0;
    while (::read(g_pipe[0], &byte, 1) == 1) {
      if (onSignal) onSignal(byte);
    }
  });
  // Installed last, once the pipe that OnSignal writes to exists.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (const int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
}

ServiceSignals::~ServiceSignals() {
  for (const int s : {SIGTERM, SIGINT, SIGHUP}) std::signal(s, SIG_DFL);
}

}  // namespace q418::service
