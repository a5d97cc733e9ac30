/*
 * Works out when bytes finish crossing a serial line and which of them the line damages. Callers
 * pass a byte through NoiseInjector::Apply first and schedule what comes out, so a dropped byte
 * takes no line time and a doubled one takes two slots.
 */
#include "sim/LineFaults.h"

namespace q418::sim {

std::chrono::nanoseconds BaudClock::ByteTime() const {
  if (baud_ == 0) return {};
  return std::chrono::nanoseconds(10'000'000'000LL / baud_);
}

SteadyClock::time_point BaudClock::Schedule(SteadyClock::time_point now,
                                            std::chrono::nanoseconds turnaround) {
  if (busyUntil_ <= now) {
    // The line is idle: a new run of bytes starts.
    runStart_ = now + turnaround;
    runBytes_ = 0;
  }
  // At 115200 baud the third byte is due 260416 ns after runStart_; adding a rounded 86805 ns
  // three times would give 260415.
  ++runBytes_;
  if (baud_ == 0) {
    busyUntil_ = runStart_;
  } else {
    // Exact in integer nanoseconds: runBytes * 10 bits * 1e9 / baud.
    const auto ns = static_cast<std::int64_t>(runBytes_ * 10'000'000'000ULL / baud_);
    busyUntil_ = runStart_ + std::chrono::nanoseconds(ns);
  }
  return busyUntil_;
}

NoiseInjector::NoiseInjector(const NoiseOptions& options) : options_(options), rng_(options.seed) {}

void NoiseInjector::Apply(std::uint8_t b, std::string& out) {
  if (!options_.Active()) {
    out.push_back(static_cast<char>(b));
    return;
  }
  // One draw decides, with the rates laid end to end: at 0.1 each, 0.15 doubles the byte.
  const double r = unit_(rng_);
  if (r < options_.dropRate) {
    ++dropped_;
    return;
  }
  if (r < options_.dropRate + options_.dupRate) {
    ++duplicated_;
    out.push_back(static_cast<char>(b));
    out.push_back(static_cast<char>(b));
    return;
  }
  if (r < options_.dropRate + options_.dupRate + options_.flipRate) {
    ++flipped_;
    const auto bit = static_cast<unsigned>(rng_() % 8);
    out.push_back(static_cast<char>(b ^ (1u << bit)));
    return;
  }
  out.push_back(static_cast<char>(b));
}

}  // namespace q418::sim
