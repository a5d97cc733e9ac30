// The simulator's end of the line: byte reads with a deadline and paced,
// possibly noisy writes on the pty master, interruptible by a wake pipe.
//
// Every wait is a poll() on the master and the wake pipe, never a spin. When
// the owner asks the simulator to stop, any call throws LineStopped. Used by
// the serving thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sim/LineFaults.h"

namespace q418::sim {

struct LineStopped : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class LineIo {
 public:
  // `stopRequested` is polled after each wake-up of the pipe.
  LineIo(int masterFd, int wakeFd, const std::atomic<bool>& stopRequested);

  void SetBaud(std::uint32_t baud);
  void SetTurnaround(std::chrono::nanoseconds turnaround) { turnaround_ = turnaround; }
  std::uint32_t Baud() const { return inClock_.Baud(); }
  // Faults on both directions; NoiseOptions{} turns them off.
  void SetNoise(const NoiseOptions& options);

  // The next byte, or nothing when the deadline passes first.
  std::optional<std::uint8_t> Read(SteadyClock::time_point deadline);
  std::optional<std::uint8_t> ReadFor(std::chrono::milliseconds timeout) {
    return Read(SteadyClock::now() + timeout);
  }
  // Returns when every byte is on the line (paced at the baud rate).
  void Write(std::string_view bytes);
  void Pause(std::chrono::milliseconds duration);
  // Drops input until the line has been quiet for `quiet`, or `limit` passed.
  void DiscardUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);
  // Drops bytes already waiting.
  void DiscardPending();

 private:
  struct Timed {
    std::uint8_t byte;
    SteadyClock::time_point due;
  };
  // Sleeps until `until` (or earlier when the master becomes writable and
  // `wantWrite` is set), taking in whatever arrives meanwhile.
  void Wait(SteadyClock::time_point until, bool wantWrite);
  void TakeInput();

  int master_;
  int wake_;
  const std::atomic<bool>& stop_;
  std::chrono::nanoseconds turnaround_{0};
  BaudClock inClock_;
  BaudClock outClock_;
  NoiseInjector inNoise_;
  NoiseInjector outNoise_;
  std::deque<Timed> inbound_;
};

}  // namespace q418::sim
