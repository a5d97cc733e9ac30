/*
 * Turns the non-blocking pty master into a byte stream with simulated timing and noise. TakeInput
 * empties the master into inbound_, stamping bytes with a due time, and Read hands one out once
 * that time has come. Write builds a similar schedule for outgoing bytes. Sleeping happens in
 * Wait, which also takes input, so incoming bytes keep queuing while the thread writes or pauses.
 */
#include "sim/LineIo.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <vector>

#include "sim/Fd.h"

namespace q418::sim {

LineIo::LineIo(int masterFd, int wakeFd, const std::atomic<bool>& stopRequested)
    : master_(masterFd), wake_(wakeFd), stop_(stopRequested) {}

void LineIo::SetBaud(std::uint32_t baud) {
  inClock_ = BaudClock(baud);
  outClock_ = BaudClock(baud);
}

void LineIo::SetNoise(const NoiseOptions& options) {
  inNoise_ = NoiseInjector(options);
  NoiseOptions out = options;
  out.seed = options.seed * 0x9E3779B97F4A7C15ULL + 1;  // another stream for the other way
  outNoise_ = NoiseInjector(out);
}

// Reads until EAGAIN, so the master must be non-blocking. Bytes from one read share a single
// `now`; inClock_ spreads them out.
void LineIo::TakeInput() {
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) {
      const auto now = SteadyClock::now();
      std::string delivered;
      for (ssize_t i = 0; i < n; ++i) inNoise_.Apply(buf[i], delivered);
      for (char c : delivered) {
        inbound_.push_back({static_cast<std::uint8_t>(c), inClock_.Schedule(now)});
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    // EIO or end of file: the pty is gone; nothing more will come.
    throw LineStopped("pty closed");
  }
}

void LineIo::Wait(SteadyClock::time_point until, bool wantWrite) {
  pollfd fds[2] = {{master_, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0},
                   {wake_, POLLIN, 0}};
  const bool forever = until == SteadyClock::time_point::max();
  const timespec ts = ToTimespec(until - SteadyClock::now());
  int rc;
  do {
    rc = ::ppoll(fds, 2, forever ? nullptr : &ts, nullptr);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) throw std::system_error(errno, std::generic_category(), "ppoll");
  // The stop flag is checked before the pipe is emptied. Without emptying it, the next ppoll()
  // would return at once.
  if (fds[1].revents != 0) {
    if (stop_.load()) throw LineStopped("stopped");
    char buf[64];
    while (::read(wake_, buf, sizeof buf) > 0) {
    }
  }
  if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) TakeInput();
}

std::optional<std::uint8_t> LineIo::Read(SteadyClock::time_point deadline) {
  for (;;) {
    if (stop_.load()) throw LineStopped("stopped");
    const auto now = SteadyClock::now();
    // A due byte wins over an expired deadline. With a deadline already past, bytes still in the
    // pty are not looked at, because Wait is not reached.
    if (!inbound_.empty() && inbound_.front().due <= now) {
      const std::uint8_t b = inbound_.front().byte;
      inbound_.pop_front();
      return b;
    }
    if (now >= deadline) return std::nullopt;
    auto until = deadline;
    if (!inbound_.empty() && inbound_.front().due < until) until = inbound_.front().due;
    Wait(until, false);
  }
}

void LineIo::Write(std::string_view bytes) {
  std::string line;
  std::vector<SteadyClock::time_point> due;
  const auto start = SteadyClock::now();
  if (!outNoise_.Active() && outClock_.Baud() == 0 && turnaround_.count() == 0) {
    // A perfect line: every byte is due at once.
    line.assign(bytes);
    due.assign(line.size(), start);
  } else {
    for (char c : bytes) outNoise_.Apply(static_cast<std::uint8_t>(c), line);
    due.resize(line.size());
    // The whole text is scheduled from one start: at 9600 baud on an idle line the third byte is
    // due 3125000 ns after start plus turnaround.
    for (auto& d : due) d = outClock_.Schedule(start, turnaround_);
  }

  std::size_t sent = 0;
  while (sent < line.size()) {
    if (stop_.load()) throw LineStopped("stopped");
    const auto now = SteadyClock::now();
    std::size_t ready = sent;
    while (ready < line.size() && due[ready] <= now) ++ready;
    // Wait may come back early because input arrived, so the due times are checked again.
    if (ready == sent) {
      Wait(due[sent], false);
      continue;
    }
    const ssize_t n = ::write(master_, line.data() + sent, ready - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      // The client is not reading; wait for room, taking its input meanwhile.
      Wait(SteadyClock::time_point::max(), true);
    } else if (n < 0 && errno != EINTR) {
      throw LineStopped("pty write failed");
    }
  }
}

void LineIo::Pause(std::chrono::milliseconds duration) {
  const auto until = SteadyClock::now() + duration;
  // Input ends a Wait early, hence the loop.
  while (SteadyClock::now() < until) {
    if (stop_.load()) throw LineStopped("stopped");
    Wait(until, false);
  }
}

void LineIo::DiscardUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  const auto end = SteadyClock::now() + limit;
  for (;;) {
    const auto now = SteadyClock::now();
    if (now >= end) return;
    // Each dropped byte restarts the quiet period: with quiet 50 ms, limit 200 ms and a byte every
    // 20 ms, the limit ends it.
    const auto deadline = std::min(end, now + quiet);
    if (!Read(deadline)) return;
  }
}

void LineIo::DiscardPending() {
  // Bytes still in the pty are moved to inbound_ first so that clear() drops them too, due or not.
  TakeInput();
  inbound_.clear();
}

}  // namespace q418::sim
