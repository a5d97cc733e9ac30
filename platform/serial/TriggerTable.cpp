/*
 * Keeps timers and watches in one fixed array and reports which of them came due. A Create call
 * takes a slot, ArmTimer or ArmWatch arms it, and TakeDueTimers or TakeFiredWatches collects it.
 * Collecting only unarms the slot, so the same handle can be armed again until Drop or Clear frees
 * it. The caller passes in the time and the levels; no clock is read here.
 */
#include "platform/serial/TriggerTable.h"

namespace q418::platform {

TriggerHandle TriggerTable::Allocate(bool timer, WatchKind kind) {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i].used) {
      slots_[i] = Slot{};
      slots_[i].used = true;
      slots_[i].timer = timer;
      slots_[i].kind = kind;
      // A handle is the slot index plus one. A dropped slot is handed out again under the same
      // number, so a handle must not be used after Drop.
      return static_cast<TriggerHandle>(i + 1);
    }
  }
  return -1;
}

TriggerHandle TriggerTable::CreateTimer() {
  // The kind means nothing for a timer; WatchKindOf and the watch scans test the timer flag first.
  return Allocate(true, WatchKind::OutputFree);
}
TriggerHandle TriggerTable::CreateWatch(WatchKind kind) {
  return Allocate(false, kind);
}

TriggerTable::Slot* TriggerTable::Find(TriggerHandle h) {
  if (h < 1 || h > kSlots || !slots_[static_cast<std::size_t>(h - 1)].used) return nullptr;
  return &slots_[static_cast<std::size_t>(h - 1)];
}

const TriggerTable::Slot* TriggerTable::Find(TriggerHandle h) const {
  return const_cast<TriggerTable*>(this)->Find(h);
}

bool TriggerTable::ArmTimer(TriggerHandle h, std::uint32_t ticks, Clock::time_point now) {
  Slot* s = Find(h);
  if (s == nullptr || !s->timer) return false;
  s->armed = true;
  // Arming again overwrites the old deadline. 18 ticks run 990 ms, and 0 ticks are due at once.
  s->deadline = now + kTick * ticks;
  return true;
}

std::int64_t TriggerTable::TimerLeft(TriggerHandle h, Clock::time_point now) const {
  const Slot* s = Find(h);
  if (s == nullptr || !s->timer) return -1;
  // 0 stands for unarmed as well as run out; -1 is kept for a handle that is no timer.
  if (!s->armed || s->deadline <= now) return 0;
  auto left = s->deadline - now;
  // Rounds up: 55 ms left give 1 tick, 56 ms give 2.
  return (left + kTick - Clock::duration(1)) / kTick;  // a started tick counts
}

bool TriggerTable::ArmWatch(TriggerHandle h, std::uint32_t value, bool carrierNow) {
  Slot* s = Find(h);
  if (s == nullptr || s->timer) return false;
  s->armed = true;
  s->value = value;
  s->carrierAtArm = carrierNow;
  return true;
}

void TriggerTable::Drop(TriggerHandle h) {
  if (Slot* s = Find(h)) *s = Slot{};
}

void TriggerTable::Clear() {
  slots_.fill(Slot{});
}

std::vector<TriggerHandle> TriggerTable::TakeDueTimers(Clock::time_point now) {
  std::vector<TriggerHandle> due;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    if (s.used && s.timer && s.armed && s.deadline <= now) {
      s.armed = false;
      due.push_back(static_cast<TriggerHandle>(i + 1));
    }
  }
  return due;
}

std::vector<TriggerHandle> TriggerTable::TakeFiredWatches(const Levels& levels) {
  std::vector<TriggerHandle> fired;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    if (!s.used || s.timer || !s.armed) continue;
    bool holds = false;
    switch (s.kind) {
      case WatchKind::OutputFree:
        // Fires at or above the threshold; OutputUsed below fires at or under it.
        holds = levels.outputFree >= s.value;
        break;
      case WatchKind::OutputUsed:
        holds = levels.outputUsed <= s.value;
        break;
      // The comparison is with the state at arming, so a carrier that drops and returns between
      // two calls goes unnoticed.
      case WatchKind::ModemStatus:
        // Only carrier detect (128) is watched; other lines never fire.
        holds = levels.carrier && (s.value & 128u) != 0 && *levels.carrier != s.carrierAtArm;
        break;
      default:
        holds = false;
        break;
    }
    if (holds) {
      s.armed = false;
      fired.push_back(static_cast<TriggerHandle>(i + 1));
    }
  }
  return fired;
}

std::optional<TriggerTable::Clock::time_point> TriggerTable::NextTimerDeadline() const {
  std::optional<Clock::time_point> next;
  for (const Slot& s : slots_) {
    // The result may already lie in the past if due timers have not been taken yet.
    if (s.used && s.timer && s.armed && (!next || s.deadline < *next)) next = s.deadline;
  }
  return next;
}

bool TriggerTable::HasArmedWatch(WatchKind kind) const {
  for (const Slot& s : slots_) {
    if (s.used && !s.timer && s.armed && s.kind == kind) return true;
  }
  return false;
}

bool TriggerTable::IsArmed(TriggerHandle h) const {
  const Slot* s = Find(h);
  return s != nullptr && s->armed;
}

std::optional<WatchKind> TriggerTable::WatchKindOf(TriggerHandle h) const {
  const Slot* s = Find(h);
  if (s == nullptr || s->timer) return std::nullopt;
  return s->kind;
}

}  // namespace q418::platform
