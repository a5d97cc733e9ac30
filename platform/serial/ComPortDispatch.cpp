// The step dispatch of the port service: which thread runs the transfer's
// step and when (data, timers, output watches), the dispatch thread, and the
// trigger and handler calls of PortService.
#include "platform/serial/ComPortImpl.h"

#include <chrono>
#include <cstdio>
#include <vector>

namespace q418::platform {
namespace {

using Clock = TriggerTable::Clock;

// How often an armed OutputUsed watch looks at the kernel's queue, which
// announces nothing when it drains.
constexpr std::chrono::milliseconds kKernelQueuePoll{1};

const char* EventName(TriggerEvent e) {
  switch (e) {
    case TriggerEvent::Avail:
      return "Avail";
    case TriggerEvent::Timer:
      return "Timer";
    case TriggerEvent::Status:
      return "Status";
    case TriggerEvent::Start:
      return "Start";
    case TriggerEvent::Cancel:
      return "Cancel";
    default:
      return "?";
  }
}

}  // namespace

// Adds a Status call for each armed watch whose condition holds, disarming
// it. The carrier is looked at only when asked (an ioctl).
void ComPortImpl::TakeFiredWatchesLocked(bool lookAtCarrier, std::vector<Call>& calls) {
  TriggerTable::Levels levels;
  levels.outputFree = out_.Free();
  if (triggers_.HasArmedWatch(WatchKind::OutputUsed)) levels.outputUsed = OutputUsedLocked();
  if (lookAtCarrier) levels.carrier = !lost_ && device_->CarrierDetect();
  for (TriggerHandle h : triggers_.TakeFiredWatches(levels))
    calls.push_back({TriggerEvent::Status, h, 0});
}

// Before a data step on the reader thread, output watches whose condition
// already holds are called first, in the dispatch thread's order (watches
// before data). A sender's reply usually means its block has left: the
// drain watch is then heard here, with the reply, and not by a separate
// wake-up of the dispatch thread in between.
void ComPortImpl::RunFiredOutputWatchesLocked(std::unique_lock<std::mutex>& lock) {
  if (!triggers_.HasArmedWatch(WatchKind::OutputUsed) &&
      !triggers_.HasArmedWatch(WatchKind::OutputFree))
    return;
  std::vector<Call> calls;
  TakeFiredWatchesLocked(false, calls);
  RunCallsLocked(lock, calls);
}

// Runs the calls one after another as the one thread in steps; mu_ is held
// on entry and on return, released during the calls.
// Watches the calls armed and that hold already (a drain watch after a write
// the kernel took whole) are called next on this thread: the dispatch thread
// would only be woken to do the same. It is woken for those that still wait
// (a kernel queue to drain, a carrier) or when a timer is due first.
void ComPortImpl::RunCallsLocked(std::unique_lock<std::mutex>& lock, std::span<const Call> calls) {
  if (calls.empty()) return;
  stepBusy_ = true;
  watchesArmedInStep_.clear();
  lock.unlock();
  for (const Call& c : calls) RunCall(c);
  lock.lock();
  stepBusy_ = false;
  if (watchesArmedInStep_.empty()) return;
  std::vector<Call> fired;
  if (!stop_ && !TimerDueLocked(Clock::now())) TakeFiredWatchesLocked(false, fired);
  for (TriggerHandle h : watchesArmedInStep_) {
    if (triggers_.IsArmed(h)) {
      dispatchCv_.notify_one();
      break;
    }
  }
  RunCallsLocked(lock, fired);  // mu_ held since the calls: no other step came in between
}

// The reader runs a data step itself unless another step is running or a
// timer is due: a due timer goes first, as on the dispatch thread.
bool ComPortImpl::ReaderMayStepLocked(Clock::time_point now) const {
  return !stepBusy_ && !stop_ && !TimerDueLocked(now);
}

bool ComPortImpl::TimerDueLocked(Clock::time_point now) const {
  std::optional<Clock::time_point> timer = triggers_.NextTimerDeadline();
  return timer && *timer <= now;
}

// Calls the steps for the dispatch reader's unread bytes; mu_ is held on entry
// and on return, released during the call.
void ComPortImpl::RunAvailLocked(std::unique_lock<std::mutex>& lock) {
  const std::uint64_t head = ring_->Head();
  const std::size_t unread = ring_->Unread(RingReader::Dispatch);
  const std::uint64_t takenBefore = dispatchTaken_;
  const Call avail{TriggerEvent::Avail, 0, static_cast<int>(unread)};
  RunCallsLocked(lock, {&avail, 1});
  // A step that took nothing is called again only when more bytes arrive.
  if (dispatchTaken_ == takenBefore) availSeenHead_ = head;
}

bool ComPortImpl::InsideStep() const {
  return stepThread_.load() == std::this_thread::get_id();
}

bool ComPortImpl::DispatchDueLocked() const {
  const std::size_t unread = ring_->Unread(RingReader::Dispatch);
  // A threshold above what the ring holds would never be reached: the reader
  // stops at a full ring.
  const std::size_t threshold = std::min(availThreshold_, ring_->Capacity());
  return unread > 0 && unread >= threshold && ring_->Head() > availSeenHead_;
}

bool ComPortImpl::AnnounceTickPassedLocked(Clock::time_point now) const {
  return now >= announcedAt_ + TriggerTable::kTick;
}

void ComPortImpl::PostDueAnnouncementLocked(std::unique_lock<std::mutex>& lock) {
  announceDue_.reset();
  if (availPosted_) return;
  availPosted_ = true;
  lock.unlock();
  if (sink_.postAvail) sink_.postAvail();
  lock.lock();
}

// ---- dispatch thread ----

void ComPortImpl::DispatchLoop() {
  dispatchId_.store(std::this_thread::get_id());
  std::unique_lock lock(mu_);
  while (!stop_) {
    auto now = Clock::now();
    if (announceDue_ && now >= *announceDue_) {
      PostDueAnnouncementLocked(lock);
      continue;
    }
    if (stepBusy_) {
      // The reader runs a step; it wakes us at its end (the bound is only a
      // safety net: a missed wake-up costs a tick, not the timers).
      dispatchWaitsForStep_ = true;
      dispatchCv_.wait_for(lock, TriggerTable::kTick);
      dispatchWaitsForStep_ = false;
      continue;
    }
    if (handlers_.empty()) {
      // Triggers stay armed until a step procedure is there to hear them.
      if (announceDue_) {
        dispatchCv_.wait_until(lock, *announceDue_);
      } else {
        dispatchCv_.wait(lock);
      }
      continue;
    }
    std::vector<Call> calls;
    for (TriggerHandle h : triggers_.TakeDueTimers(now))
      calls.push_back({TriggerEvent::Timer, h, 0});
    const bool watchesKernel = triggers_.HasArmedWatch(WatchKind::OutputUsed);
    const bool watchesCarrier = triggers_.HasArmedWatch(WatchKind::ModemStatus);
    TakeFiredWatchesLocked(watchesCarrier, calls);

    if (!calls.empty()) {
      RunCallsLocked(lock, calls);
      continue;
    }

    if (DispatchDueLocked()) {
      RunAvailLocked(lock);
      continue;
    }

    std::optional<Clock::time_point> wake = triggers_.NextTimerDeadline();
    auto sooner = [&](Clock::time_point t) { wake = wake ? std::min(*wake, t) : t; };
    if (watchesKernel) sooner(now + kKernelQueuePoll);
    if (watchesCarrier) sooner(now + TriggerTable::kTick);
    if (announceDue_) sooner(*announceDue_);
    // Until then a newly armed timer that runs out sooner must wake us.
    dispatchSleepsUntil_ = wake.value_or(Clock::time_point::max());
    if (wake) {
      dispatchCv_.wait_until(lock, *wake);
    } else {
      dispatchCv_.wait(lock);
    }
    dispatchSleepsUntil_ = Clock::time_point::min();
  }
}

void ComPortImpl::RunCall(const Call& call) {
  std::vector<std::pair<int, StepProc>> targets;
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    targets.assign(handlers_.begin(), handlers_.end());
  }
  if (trace_.Recording()) {
    trace_.AddText(call.kind == TriggerEvent::Avail ? TraceKind::Avail : TraceKind::Trigger,
                   EventName(call.kind),
                   "handle " + std::to_string(call.handle) + " arg " + std::to_string(call.arg));
  }
  for (auto& [id, step] : targets) {
    {
      std::lock_guard lock(mu_);
      if (stop_ || handlers_.count(id) == 0) continue;  // detached by an earlier call
      callingHandler_ = id;
    }
    stepThread_.store(std::this_thread::get_id());
    try {
      step(call.kind, call.handle, call.arg);
    } catch (const std::exception& e) {
      trace_.AddText(TraceKind::Text, "Port", std::string("step procedure failed: ") + e.what());
      std::fprintf(stderr, "q418: step procedure failed: %s\n", e.what());
    }
    stepThread_.store(std::thread::id{});
    {
      std::lock_guard lock(mu_);
      callingHandler_ = 0;
    }
    callDoneCv_.notify_all();
  }
}

// ---- PortService ----

bool ComPortImpl::IsOpen() const {
  return open_.load();
}

void ComPortImpl::SetAvailThreshold(std::size_t n) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    availThreshold_ = n == 0 ? 1 : n;  // capped by the ring's size where it is used
    WakeReaderWaitingForMoreLocked();
    // Bytes already waiting may now be enough. A thread running steps looks
    // again when its call ends.
    wake = ring_ && !stepBusy_ && !handlers_.empty() && DispatchDueLocked();
  }
  if (wake) dispatchCv_.notify_one();
}

std::uint32_t ComPortImpl::Ticks() const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch());
  return static_cast<std::uint32_t>(ms / TriggerTable::kTick);
}

TriggerHandle ComPortImpl::CreateTimer() {
  std::lock_guard lock(mu_);
  return triggers_.CreateTimer();
}

bool ComPortImpl::ArmTimer(TriggerHandle timer, std::uint32_t ticks) {
  bool ok = false;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    ok = triggers_.ArmTimer(timer, ticks, Clock::now());
    // A transfer re-arms its time-out for every block: the dispatch thread is
    // woken only when it would otherwise sleep past the new deadline.
    std::optional<Clock::time_point> next = triggers_.NextTimerDeadline();
    wake = ok && next && *next < dispatchSleepsUntil_;
  }
  if (wake) dispatchCv_.notify_one();
  return ok;
}

std::int64_t ComPortImpl::TimerLeft(TriggerHandle timer) const {
  std::lock_guard lock(mu_);
  return triggers_.TimerLeft(timer, Clock::now());
}

TriggerHandle ComPortImpl::CreateWatch(WatchKind kind) {
  std::lock_guard lock(mu_);
  return triggers_.CreateWatch(kind);
}

bool ComPortImpl::ArmWatch(TriggerHandle watch, std::uint32_t value) {
  bool ok = false;
  {
    std::lock_guard lock(mu_);
    // The carrier is an ioctl: asked only for a watch that compares with it.
    bool carrier = triggers_.WatchKindOf(watch) == WatchKind::ModemStatus && open_.load() &&
                   !lost_ && device_->CarrierDetect();
    ok = triggers_.ArmWatch(watch, value, carrier);
    // A step's watch is looked at when its call ends (RunCallsLocked).
    if (ok && InsideStep()) {
      watchesArmedInStep_.push_back(watch);
      return ok;
    }
  }
  dispatchCv_.notify_one();
  return ok;
}

void ComPortImpl::DropTrigger(TriggerHandle handle) {
  std::lock_guard lock(mu_);
  triggers_.Drop(handle);
}

int ComPortImpl::AttachHandler(StepProc step) {
  int id = 0;
  {
    std::lock_guard lock(mu_);
    id = nextHandlerId_++;
    handlers_[id] = std::move(step);
  }
  dispatchCv_.notify_one();
  return id;
}

void ComPortImpl::DetachHandler(int id) {
  std::unique_lock lock(mu_);
  handlers_.erase(id);
  WakeReaderWaitingForMoreLocked();
  // From inside a step the call in progress is our own caller.
  if (InsideStep()) return;
  callDoneCv_.wait(lock, [&] { return callingHandler_ != id; });
}
}  // namespace q418::platform
