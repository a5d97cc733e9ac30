// A serial line between two pseudo-terminals, for benchmarks: bytes written
// on one side arrive on the other at a given baud rate (10 bits per byte,
// each direction on its own clock), after an optional turnaround delay when
// the direction was idle, with optional seeded faults.
//
// Side A and side B are two pty pairs; programs open the slave paths. One
// thread moves the bytes; it sleeps in ppoll() until input arrives or the
// next byte is due, so pacing is as fine as the timer allows and the schedule
// never drifts (BaudClock). Start/Stop and the counters are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "sim/Simulator.h"

namespace q418::sim {

struct RelayOptions {
  std::uint32_t baud = 0;  // 0: no pacing
  std::chrono::nanoseconds turnaroundAtoB{0};
  std::chrono::nanoseconds turnaroundBtoA{0};
  NoiseOptions noise;  // both directions, each with its own generator
  // Bytes handed over together, as a USB adapter or a UART FIFO does: a
  // direction writes once this many are due, or once all it holds is due.
  std::size_t chunk = 1;
  std::string linkA;   // optional symlinks to the slave paths
  std::string linkB;
};

struct RelayCounters {
  std::uint64_t bytesAtoB = 0;  // delivered, after faults
  std::uint64_t bytesBtoA = 0;
  std::uint64_t faults = 0;  // flipped + dropped + duplicated, both ways
};

class Relay {
 public:
  explicit Relay(RelayOptions options);
  ~Relay();  // Stop()s
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Opens both pty pairs and starts moving bytes. Throws std::system_error.
  void Start();
  void Stop();
  std::string PathA() const;
  std::string PathB() const;
  RelayCounters Counters() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q418::sim
