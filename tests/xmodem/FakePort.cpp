/*
 * Plays the serial port in memory, so protocol code runs without a line and without waiting. Feed
 * only queues input; the attached step runs solely inside DeliverNext, one event per call, looking
 * at data first, then watches, then timers. Once DeliverNext returns false, AdvanceToNextTimer can
 * move the clock on. Timers and watches share one map and one run of handles, and each firing
 * disarms the trigger until it is armed again.
 */
#include "FakePort.h"

#include <algorithm>
#include <limits>

namespace q418::xmodem::test {

using platform::TriggerEvent;
using platform::TriggerHandle;
using platform::WatchKind;

void FakePort::Feed(const std::vector<std::uint8_t>& bytes) {
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  arrived_ += bytes.size();
}

void FakePort::DrainOutput(std::size_t n) {
  while (n-- > 0 && !queued.empty()) {
    wire.push_back(queued.front());
    queued.pop_front();
  }
}

TriggerHandle FakePort::CreateTimer() {
  // The limit counts timers and watches together. DropTrigger frees a slot, but its handle number
  // is not given out again.
  if (static_cast<int>(triggers_.size()) >= triggerSlots) return -1;
  triggers_[nextTrigger_] = Trigger{};
  return nextTrigger_++;
}

bool FakePort::ArmTimer(TriggerHandle timer, std::uint32_t ticks) {
  auto it = triggers_.find(timer);
  if (it == triggers_.end() || !it->second.isTimer) return false;
  it->second.armed = true;
  it->second.expiry = now + ticks;
  return true;
}

std::int64_t FakePort::TimerLeft(TriggerHandle timer) const {
  auto it = triggers_.find(timer);
  if (it == triggers_.end() || !it->second.isTimer) return -1;
  // An expired timer reads 0 even before its event is delivered, the same as an unarmed one; -1 is
  // kept for a handle that is no timer.
  if (!it->second.armed || it->second.expiry <= now) return 0;
  return it->second.expiry - now;
}

TriggerHandle FakePort::CreateWatch(WatchKind kind) {
  if (static_cast<int>(triggers_.size()) >= triggerSlots) return -1;
  Trigger t;
  t.isTimer = false;
  t.kind = kind;
  triggers_[nextTrigger_] = t;
  return nextTrigger_++;
}

bool FakePort::ArmWatch(TriggerHandle watch, std::uint32_t value) {
  auto it = triggers_.find(watch);
  if (it == triggers_.end() || it->second.isTimer) return false;
  it->second.armed = true;
  it->second.value = value;
  return true;
}

void FakePort::DropTrigger(TriggerHandle handle) { triggers_.erase(handle); }

int FakePort::AttachHandler(platform::StepProc step) {
  handler_ = std::move(step);
  return ++handlerId_;
}

void FakePort::DetachHandler(int id) {
  // An id from an earlier attach no longer matches, so a late detach leaves the newer handler in
  // place.
  if (id == handlerId_) handler_ = nullptr;
}

std::uint8_t FakePort::ReadByte() {
  if (input_.empty()) return 0;
  const std::uint8_t b = input_.front();
  input_.pop_front();
  ++taken_;
  return b;
}

// Byte by byte through ReadByte, so a port that overrides it sees every byte.
std::size_t FakePort::ReadBytes(std::span<std::uint8_t> out) {
  std::size_t n = 0;
  while (n < out.size() && ByteReady()) out[n++] = ReadByte();
  return n;
}

bool FakePort::SendByte(std::uint8_t b) {
  const std::uint8_t one[1] = {b};
  return SendBytes(one);
}

bool FakePort::SendBytes(std::span<const std::uint8_t> bytes) {
  // All or nothing: a refused call queues no bytes and leaves no entry in writes.
  if (!open || bytes.size() > OutputFree()) return false;
  writes.push_back({now, {bytes.begin(), bytes.end()}});
  if (autoDrain)
    wire.insert(wire.end(), bytes.begin(), bytes.end());
  else
    queued.insert(queued.end(), bytes.begin(), bytes.end());
  return true;
}

void FakePort::DiscardInput() {
  ++discardInputCalls;
  input_.clear();
}

void FakePort::AddLogEntry(std::string_view kind, std::string_view subkind, std::string_view text) {
  if (!trace) return;
  traceLines.push_back(std::string(kind) + " " + std::string(subkind) + " " + std::string(text));
}

int FakePort::AddPortUser(platform::PortUserProc user) {
  users_[nextUser_] = std::move(user);
  return nextUser_++;
}

void FakePort::Close() {
  auto tell = [this](platform::PortUserEvent e) {
    // Iterates over a copy because a user may call RemovePortUser from its own callback, which
    // would invalidate the loop's iterator.
    auto copy = users_;
    for (auto& [id, u] : copy) u(e);
  };
  tell(platform::PortUserEvent::Closing);
  open = false;
  handler_ = nullptr;
  triggers_.clear();
  tell(platform::PortUserEvent::Closed);
}

bool FakePort::DeliverNext() {
  if (!handler_) return false;
  if (!input_.empty() && input_.size() >= threshold_ && arrived_ > seenHead_) {
    const std::uint64_t before = taken_;
    // Taken before the step runs, so bytes fed during the step still count as new. If 3 bytes have
    // arrived and the step takes none, seenHead_ becomes 3 and data is not offered again until
    // arrived_ passes 3.
    const std::uint64_t head = arrived_;
    handler_(TriggerEvent::Avail, 0, static_cast<int>(input_.size()));
    if (taken_ == before) seenHead_ = head;
    return true;
  }
  for (auto& [h, t] : triggers_) {
    if (t.isTimer || !t.armed) continue;
    const bool fire = (t.kind == WatchKind::OutputFree && OutputFree() >= t.value) ||
                      (t.kind == WatchKind::OutputUsed && OutputUsed() <= t.value);
    if (fire) {
      // Disarmed before the call so that the step can arm it again; clearing the flag afterwards
      // would undo that.
      t.armed = false;
      handler_(TriggerEvent::Status, h, 0);
      return true;
    }
  }
  // Handles start at 1, so 0 means no timer is due. Equal expiries go to the lower handle, as the
  // comparison is strict.
  TriggerHandle due = 0;
  std::uint32_t earliest = std::numeric_limits<std::uint32_t>::max();
  for (auto& [h, t] : triggers_)
    if (t.isTimer && t.armed && t.expiry <= now && t.expiry < earliest) {
      earliest = t.expiry;
      due = h;
    }
  if (due != 0) {
    triggers_[due].armed = false;
    handler_(TriggerEvent::Timer, due, 0);
    return true;
  }
  return false;
}

bool FakePort::AdvanceToNextTimer() {
  std::uint32_t earliest = std::numeric_limits<std::uint32_t>::max();
  for (auto& [h, t] : triggers_)
    if (t.isTimer && t.armed) earliest = std::min(earliest, t.expiry);
  if (earliest == std::numeric_limits<std::uint32_t>::max()) return false;
  // A timer already overdue must not turn the clock back.
  now = std::max(now, earliest);
  return true;
}

}  // namespace q418::xmodem::test
