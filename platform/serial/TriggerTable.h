// Timer and watch triggers of the port service: a fixed number of slots shared
// by both kinds, handles 1..kSlots. A timer fires once, the given number of
// 55 ms ticks after it was armed; a watch fires once when its condition holds
// and is then unarmed. Not thread-safe by itself: the port service guards it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/serial/PortService.h"

namespace q418::platform {

class TriggerTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kSlots = 64;
  static constexpr std::chrono::milliseconds kTick{55};

  // What the watches compare against.
  struct Levels {
    std::size_t outputFree = 0;
    std::size_t outputUsed = 0;  // service buffer plus the kernel's queue
    std::optional<bool> carrier;  // not looked at: carrier watches do not fire
  };

  TriggerHandle CreateTimer();                // -1 when every slot is taken
  TriggerHandle CreateWatch(WatchKind kind);  // -1 when every slot is taken
  bool ArmTimer(TriggerHandle h, std::uint32_t ticks, Clock::time_point now);
  std::int64_t TimerLeft(TriggerHandle h, Clock::time_point now) const;
  // carrierNow: the carrier state a modem-status watch compares with later.
  bool ArmWatch(TriggerHandle h, std::uint32_t value, bool carrierNow);
  void Drop(TriggerHandle h);
  void Clear();

  // Timers run out by now, unarmed by this call.
  std::vector<TriggerHandle> TakeDueTimers(Clock::time_point now);
  // Watches whose condition holds, unarmed by this call.
  std::vector<TriggerHandle> TakeFiredWatches(const Levels& levels);

  std::optional<Clock::time_point> NextTimerDeadline() const;
  bool HasArmedWatch(WatchKind kind) const;
  bool IsArmed(TriggerHandle h) const;
  // The kind of a watch; none for a timer or an unknown handle.
  std::optional<WatchKind> WatchKindOf(TriggerHandle h) const;

 private:
  struct Slot {
    bool used = false;
    bool timer = false;
    WatchKind kind = WatchKind::OutputFree;
    bool armed = false;
    Clock::time_point deadline{};
    std::uint32_t value = 0;
    bool carrierAtArm = false;
  };
  TriggerHandle Allocate(bool timer, WatchKind kind);
  Slot* Find(TriggerHandle h);
  const Slot* Find(TriggerHandle h) const;

  std::array<Slot, kSlots> slots_{};
};

}  // namespace q418::platform
