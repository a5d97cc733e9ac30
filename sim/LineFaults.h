// What a serial line does to bytes on their way: their timing at a given baud
// rate (BaudClock) and random faults (NoiseInjector). Shared by the simulator
// and the relay. Neither class is thread-safe; each direction of a line owns
// its own instance.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include "sim/Simulator.h"

namespace q418::sim {

using SteadyClock = std::chrono::steady_clock;

// Arrival times of bytes on a line of `baud` bits per second, 10 bits per
// byte (start, 8 data, stop). The schedule is kept as a start time and a byte
// count, so a long run of bytes does not drift by rounding.
class BaudClock {
 public:
  explicit BaudClock(std::uint32_t baud = 0) : baud_(baud) {}

  std::uint32_t Baud() const { return baud_; }
  std::chrono::nanoseconds ByteTime() const;

  // A byte handed to the line at `now` has fully arrived at the returned time:
  // one byte time after the previous byte, or after `now` when the line was
  // idle. `turnaround` is added before a byte that finds the line idle. With
  // baud 0 the line is infinitely fast and `now` (+ turnaround) is returned.
  SteadyClock::time_point Schedule(SteadyClock::time_point now,
                                   std::chrono::nanoseconds turnaround = {});

 private:
  std::uint32_t baud_;
  SteadyClock::time_point runStart_{};
  std::uint64_t runBytes_ = 0;
  SteadyClock::time_point busyUntil_{};
};

// Flips, drops and duplicates bytes at per-byte rates, from a seeded
// generator, so a failing run can be repeated exactly.
class NoiseInjector {
 public:
  explicit NoiseInjector(const NoiseOptions& options = {});

  bool Active() const { return options_.Active(); }
  // Appends what the line delivers for byte b: nothing, b, b twice, or b with
  // one bit inverted.
  void Apply(std::uint8_t b, std::string& out);

  std::uint64_t Flipped() const { return flipped_; }
  std::uint64_t Dropped() const { return dropped_; }
  std::uint64_t Duplicated() const { return duplicated_; }

 private:
  NoiseOptions options_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> unit_{0.0, 1.0};
  std::uint64_t flipped_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t duplicated_ = 0;
};

}  // namespace q418::sim
