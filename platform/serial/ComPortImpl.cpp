#include "platform/serial/ComPortImpl.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/network/NetworkPortName.h"
#include "platform/serial/BlockRest.h"
#include "platform/serial/PortError.h"
#include "platform/serial/PosixWait.h"

namespace q418::platform {
namespace {

using Clock = TriggerTable::Clock;

// Read chunk of the reader thread, write chunk of the writer thread.
constexpr std::size_t kIoChunk = 4096;
constexpr std::chrono::milliseconds kDrainBound{1000}, kDrainBoundStopping{300};

}  // namespace

ComPortImpl::ComPortImpl(OwnerSink sink, std::unique_ptr<SerialDevice> device)
    : sink_(std::move(sink)), device_(std::move(device)) {}

ComPortImpl::~ComPortImpl() {
  Close();
}

void ComPortImpl::Open(const OpenParams& params) {
  if (open_.load()) throw EComPort(PortErrorKind::Other, "Port already open: " + params_.path);
  if (opening_) throw EComPort(PortErrorKind::Other, "Port still opening: " + params.path);
  OpenDevice(params);  // throws EComPort
  {
    std::lock_guard lock(mu_);
    params_ = params;
    ring_ = std::make_unique<ReceiveRing>(params.inSize);
    out_ = OutputQueue(params.outSize);
    ++outGeneration_;
    stop_ = false;
    lost_ = false;
    ++session_;
    readerStalled_ = false;
    writing_ = false;
    availPosted_ = false;
    announcedHead_ = 0;
    ownerRead_ = true;
    announceDue_.reset();
    availSeenHead_ = 0;
    dispatchTaken_ = 0;
    availThreshold_ = 1;
    readerWakeAt_ = 1;
    triggers_.Clear();
    callingHandler_ = 0;
    stepBusy_ = false;
    dispatchWaitsForStep_ = false;
    dispatchSleepsUntil_ = Clock::time_point::min();
    lastCounters_ = device_->Counters();
  }
  gonePosted_.store(false);
  open_.store(true);
  reader_ = std::thread([this] { ReaderLoop(); });
  writer_ = std::thread([this] { WriterLoop(); });
  dispatch_ = std::thread([this] { DispatchLoop(); });
  trace_.AddText(TraceKind::Text, "Port", "opened " + params.path);
  TellUsers(PortUserEvent::Opened);
}

// A network port may take its whole bound (name, connection, settings) to
// open: with a waiter, the owner thread serves its events meanwhile, and the
// device opens on a thread of its own. A local device opens at once.
void ComPortImpl::OpenDevice(const OpenParams& params) {
  if (!params.waiter || !LooksLikeUrl(params.path)) {
    device_->Open(params.path, params.settings, params.limits);
    return;
  }
  opening_ = true;
  struct Done {
    bool& opening;
    ~Done() { opening = false; }
  } done{opening_};
  // The opener is detached: once it has said it finished it touches nothing
  // of ours, and a program that ends meanwhile (a second Ctrl-C) leaves no
  // thread waiting to be joined.
  struct Outcome {
    std::atomic<bool> finished{false};
    std::exception_ptr failure;  // written before `finished`
  };
  auto outcome = std::make_shared<Outcome>();
  SerialDevice* device = device_.get();
  std::thread([outcome, device, params] {
    try {
      device->Open(params.path, params.settings, params.limits);
    } catch (...) {
      outcome->failure = std::current_exception();
    }
    outcome->finished.store(true);
  }).detach();
  // The device stays the opener's until it finished, whatever the waiter did.
  const auto awaitOpener = [&] {
    while (!outcome->finished.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  try {
    params.waiter([&] { return outcome->finished.load(); });
  } catch (...) {
    awaitOpener();
    if (!outcome->failure) device_->Close();
    throw;
  }
  awaitOpener();
  if (outcome->failure) std::rethrow_exception(outcome->failure);
}

bool ComPortImpl::Close() {
  if (!open_.load()) return false;
  const auto self = std::this_thread::get_id();
  if (self == dispatchId_.load() || self == readerId_.load() || InsideStep()) {
    throw std::logic_error("the port cannot be closed from its own threads");
  }
  if (closing_.exchange(true)) return false;
  TellUsers(PortUserEvent::Closing);
  WaitOutputDrained();
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    device_->Wake(WaitChannel::Reader);
    device_->Wake(WaitChannel::Writer);
  }
  dispatchCv_.notify_all();
  writerCv_.notify_all();
  for (std::thread* t : {&reader_, &writer_, &dispatch_}) {
    if (t->joinable()) t->join();
  }
  {
    std::unique_lock lock(mu_);
    // Another thread may still be inside a write it started itself in Queue.
    writerCv_.wait(lock, [&] { return !writing_; });
    device_->Close();
    open_.store(false);
    ring_.reset();
    out_ = OutputQueue();
    ++outGeneration_;
    triggers_.Clear();
    handlers_.clear();
    callingHandler_ = 0;
  }
  callDoneCv_.notify_all();
  dispatchId_.store(std::thread::id{});
  readerId_.store(std::thread::id{});
  closing_.store(false);
  trace_.AddText(TraceKind::Text, "Port", "closed");
  TellUsers(PortUserEvent::Closed);
  return true;
}

// What users queued as the port closes (a transfer's cancel sequence above
// all) is given up to a second to reach the line before the writer stops and
// the saved line settings are put back, which may discard what is still queued.
// Output still queued goes out first, a bounded time: a second at most, and
// less once the user asked to stop (what remains is a transfer's cancel,
// which the line takes at once unless the device no longer reads).
void ComPortImpl::WaitOutputDrained() {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const auto deadline =
        start + (StopRequested(params_.limits.stopFd) ? kDrainBoundStopping : kDrainBound);
    {
      std::lock_guard lock(mu_);
      if (lost_ || OutputUsedLocked() == 0) return;
    }
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::uint64_t ComPortImpl::Session() const {
  std::lock_guard lock(mu_);
  return session_;
}

// ---- reader thread ----

void ComPortImpl::ReaderLoop() {
  readerId_.store(std::this_thread::get_id());
  std::vector<std::uint8_t> buf(kIoChunk);
  bool wakeForAny = false;  // after a hang-up: read what is left, then tell
  std::optional<BlockRest> rest;
  for (;;) {
    std::size_t room = 0;
    std::size_t wakeAt = 1;
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      if (!rest) rest.emplace(ByteTime(params_.settings));
      room = ring_->Free();
      readerStalled_ = room == 0;
      wakeAt = wakeForAny ? 1 : ReaderWakeThresholdLocked(room);
      readerWakeAt_ = wakeAt;
    }
    const auto restFor = rest->BeforeWait(wakeAt, Clock::now());
    if (restFor.count() > 0) {
      const WaitResult r = device_->RestReader(restFor);
      if (r == WaitResult::Woken) continue;
      if (r == WaitResult::Failed) return DeviceLost("poll failed", errno);
    }
    device_->SetInputWakeThreshold(wakeAt);
    // A full ring leaves the bytes in the kernel; a reader taking some wakes us.
    WaitResult w = device_->WaitInput(room > 0);
    if (w == WaitResult::Woken) continue;
    if (w == WaitResult::HangUp && wakeAt > 1) {
      wakeForAny = true;  // bytes held back below the threshold come first
      continue;
    }
    if (w == WaitResult::HangUp) return DeviceLost("hang-up", 0);
    if (w == WaitResult::Failed) return DeviceLost("poll failed", errno);
    IoResult r = device_->Read({buf.data(), std::min(room, buf.size())});
    if (r.err != 0) {
      // Nothing there after all: the input was discarded since the wait.
      if (r.WouldBlock()) continue;
      return DeviceLost("read failed", r.err);
    }
    // An empty read is not "nothing waiting" (that is EAGAIN): the line hung up.
    if (r.bytes == 0) return DeviceLost("end of input", 0);
    rest->AfterRead();
    std::span<const std::uint8_t> got(buf.data(), r.bytes);
    trace_.AddBytes(TraceKind::Read, got);
    bool wakeDispatch = false;
    {
      std::unique_lock lock(mu_);
      const bool ownerHadNone = ring_->Unread(RingReader::Owner) == 0;
      ring_->Write(got);  // only this thread writes, so the room is still there
      // A step that waits for a whole block gains nothing from a wake per
      // chunk. A step may lower the threshold for bytes already here: look again.
      auto mayStep = [&] {
        return !handlers_.empty() && DispatchDueLocked() && ReaderMayStepLocked(Clock::now());
      };
      while (mayStep()) {
        RunFiredOutputWatchesLocked(lock);
        if (!mayStep()) break;  // a watch's step may have taken the bytes or stopped
        RunAvailLocked(lock);
      }
      if (!handlers_.empty() && DispatchDueLocked()) wakeDispatch = true;  // a timer or a step goes first
      if (dispatchWaitsForStep_) wakeDispatch = true;  // our steps, if any, have ended
      // Bytes a step took are nobody else's news. An owner that read since its
      // last announcement, or that had nothing left unread, hears of the rest
      // at once (command answers). One that leaves announced bytes unread (a
      // transfer owns the line) hears again a tick after the previous
      // announcement.
      if (!availPosted_ && ring_->Unread(RingReader::Owner) > 0) {
        if (ownerRead_ || ownerHadNone || AnnounceTickPassedLocked(Clock::now())) {
          PostDueAnnouncementLocked(lock);
        } else if (!announceDue_) {
          announceDue_ = announcedAt_ + TriggerTable::kTick;
          wakeDispatch = true;  // it posts when the tick has passed and no byte came to do it
        }
      }
    }
    if (wakeDispatch) dispatchCv_.notify_one();
  }
}

void ComPortImpl::DeviceLost(const char* why, int err) {
  std::uint64_t session = 0;
  {
    std::lock_guard lock(mu_);
    if (stop_) return;  // our own close, not a loss
    lost_ = true;
    session = session_;
  }
  std::string text = std::string("device lost: ") + why;
  if (err != 0) text += std::string(": ") + std::strerror(err);
  trace_.AddText(TraceKind::Text, "Port", text);
  dispatchCv_.notify_all();
  writerCv_.notify_all();
  if (!gonePosted_.exchange(true) && sink_.postGone) sink_.postGone(session);
}

// ---- writer thread ----

void ComPortImpl::WriterLoop() {
  for (;;) {
    std::vector<std::uint8_t> chunk;
    std::uint64_t generation = 0;
    {
      std::unique_lock lock(mu_);
      writerCv_.wait(lock, [&] { return stop_ || lost_ || (out_.Size() > 0 && !writing_); });
      if (stop_ || lost_) return;
      chunk = out_.Peek(kIoChunk);
      generation = outGeneration_;
      writing_ = true;
    }
    IoResult r = device_->Write(chunk);
    bool wakeWatches = FinishWrite(generation, r);
    if (r.err != 0) {
      if (!r.WouldBlock()) return DeviceLost("write failed", r.err);
      WaitResult w = device_->WaitOutput();
      if (w == WaitResult::HangUp) return DeviceLost("hang-up", 0);
      if (w == WaitResult::Failed) return DeviceLost("poll failed", errno);
      continue;
    }
    if (wakeWatches) dispatchCv_.notify_one();
  }
}

// Ends a write begun with writing_ set; true when an armed output watch may
// have fired. Wakes the writer thread for bytes queued meanwhile, and Close,
// which waits for a write another thread started.
bool ComPortImpl::FinishWrite(std::uint64_t generation, const IoResult& r) {
  bool wakeWriter = false;
  bool wakeWatches = false;
  {
    std::lock_guard lock(mu_);
    writing_ = false;
    if (r.err == 0 && generation == outGeneration_) out_.Pop(r.bytes);  // else discarded meanwhile
    wakeWriter = stop_ || out_.Size() > 0;
    wakeWatches = triggers_.HasArmedWatch(WatchKind::OutputFree) ||
                  triggers_.HasArmedWatch(WatchKind::OutputUsed);
  }
  if (wakeWriter) writerCv_.notify_all();
  return wakeWatches;
}

// ---- owner-side reader and queue ----

std::size_t ComPortImpl::OwnerUnread() const {
  std::lock_guard lock(mu_);
  return ring_ ? ring_->Unread(RingReader::Owner) : 0;
}

std::optional<std::uint8_t> ComPortImpl::OwnerTake() {
  std::lock_guard lock(mu_);
  if (!ring_ || ring_->Unread(RingReader::Owner) == 0) return std::nullopt;
  std::uint8_t b = ring_->Take(RingReader::Owner);
  ownerRead_ = true;
  WakeStalledReaderLocked();
  return b;
}

std::optional<std::size_t> ComPortImpl::TakeAvailAnnouncement() {
  std::size_t n = 0;
  {
    std::lock_guard lock(mu_);
    availPosted_ = false;  // bytes arriving from now on post again
    if (!ring_) return std::nullopt;
    std::uint64_t head = ring_->Head();
    if (head == announcedHead_) return std::nullopt;
    announcedHead_ = head;
    n = ring_->Unread(RingReader::Owner);
    if (n == 0) return std::nullopt;
    announcedAt_ = Clock::now();
    ownerRead_ = false;
  }
  trace_.AddText(TraceKind::Avail, "Owner", std::to_string(n) + " unread");
  return n;
}

QueueResult ComPortImpl::Queue(std::span<const std::uint8_t> bytes) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (!open_.load()) return QueueResult::NotOpen;
    if (lost_) return QueueResult::DeviceGone;
    const bool wasEmpty = out_.Size() == 0;
    if (!out_.Push(bytes)) return QueueResult::NoRoom;
    trace_.AddBytes(TraceKind::Queued, bytes);
    if (bytes.empty() || writing_) return QueueResult::Queued;  // the running write's end wakes the writer
    if (!wasEmpty || stop_) {
      writerCv_.notify_one();
      return QueueResult::Queued;
    }
    // Nothing ahead of these bytes and nobody writing: write them from this
    // thread, which spares the hand-over to the writer thread.
    writing_ = true;
    generation = outGeneration_;
  }
  IoResult r = device_->Write(bytes);  // non-blocking: what does not fit stays queued
  bool wakeWatches = FinishWrite(generation, r);
  if (r.err != 0 && !r.WouldBlock()) DeviceLost("write failed", r.err);
  if (wakeWatches) dispatchCv_.notify_one();
  return QueueResult::Queued;
}

// The line time of one byte: start bit, data bits, parity, stop bits.
std::chrono::nanoseconds ComPortImpl::ByteTime(const DeviceSettings& s) {
  if (s.baud == 0) return {};
  const long bits = 1 + s.dataBits + (s.parity == 'N' ? 0 : 1) + s.stopBits;
  return std::chrono::nanoseconds(bits * 1'000'000'000L / static_cast<long>(s.baud));
}

// While a step waits for the rest of a block, the reader sleeps until that
// rest is there (the device holds the bytes back) instead of waking for every
// byte the line hands over: on a real line the block's last byte decides when
// the step runs either way, and on a pseudo-terminal the rest comes at once.
// Without a step, or for a step that takes single bytes: any input.
std::size_t ComPortImpl::ReaderWakeThresholdLocked(std::size_t room) const {
  if (handlers_.empty() || room == 0) return 1;
  const std::size_t threshold = std::min(availThreshold_, ring_->Capacity());
  const std::size_t unread = ring_->Unread(RingReader::Dispatch);
  if (threshold <= unread) return 1;
  return std::min(threshold - unread, room);
}

// A lowered threshold, or a step gone, must not leave the reader asleep for
// bytes nobody waits for any longer.
void ComPortImpl::WakeReaderWaitingForMoreLocked() {
  if (ring_ && ReaderWakeThresholdLocked(ring_->Free()) < readerWakeAt_)
    device_->Wake(WaitChannel::Reader);
}

void ComPortImpl::WakeStalledReaderLocked() {
  if (readerStalled_ && ring_ && ring_->Free() > 0) {
    readerStalled_ = false;
    device_->Wake(WaitChannel::Reader);
  }
}

std::uint16_t ComPortImpl::LineErrorCode() {
  std::lock_guard lock(mu_);
  if (!open_.load() || lost_) return 0;
  std::optional<LineCounters> now = device_->Counters();
  if (!now) return 0;
  LineCounters before = lastCounters_.value_or(*now);
  lastCounters_ = now;  // a report clears the conditions it saw
  if (now->bufOverrun != before.bufOverrun) return 1;
  if (now->overrun != before.overrun) return 2;
  if (now->parity != before.parity) return 3;
  if (now->frame != before.frame) return 4;
  if (now->brk != before.brk) return 9;
  return 0;
}


bool ComPortImpl::ByteReady() {
  std::lock_guard lock(mu_);
  return ring_ && ring_->Unread(RingReader::Dispatch) > 0;
}

std::uint8_t ComPortImpl::ReadByte() {
  std::lock_guard lock(mu_);
  if (!ring_ || ring_->Unread(RingReader::Dispatch) == 0) {
    throw EComPort(PortErrorKind::Other, "No received byte waiting");
  }
  std::uint8_t b = ring_->Take(RingReader::Dispatch);
  ++dispatchTaken_;
  WakeStalledReaderLocked();
  return b;
}

std::size_t ComPortImpl::ReadBytes(std::span<std::uint8_t> out) {
  std::lock_guard lock(mu_);
  if (!ring_) return 0;
  const std::size_t n = ring_->TakeInto(RingReader::Dispatch, out);
  dispatchTaken_ += n;
  if (n > 0) WakeStalledReaderLocked();
  return n;
}

bool ComPortImpl::SendByte(std::uint8_t b) {
  return Queue({&b, 1}) == QueueResult::Queued;
}

bool ComPortImpl::SendBytes(std::span<const std::uint8_t> bytes) {
  return Queue(bytes) == QueueResult::Queued;
}

void ComPortImpl::DiscardInput() {
  std::lock_guard lock(mu_);
  if (!ring_) return;
  if (!lost_) device_->FlushInput();
  ring_->DiscardAll();
  ownerRead_ = true;  // nothing is left unread: new bytes are announced at once
  WakeStalledReaderLocked();
}

void ComPortImpl::DiscardOutput() {
  {
    std::lock_guard lock(mu_);
    if (!open_.load()) return;
    out_.Clear();
    ++outGeneration_;
    if (!lost_) device_->FlushOutput();
  }
  dispatchCv_.notify_one();
}

std::size_t ComPortImpl::OutputUsedLocked() const {
  std::size_t kernel = open_.load() && !lost_ ? device_->KernelOutputQueued() : 0;
  return out_.Size() + kernel;
}

std::size_t ComPortImpl::OutputFree() const {
  std::lock_guard lock(mu_);
  return open_.load() ? out_.Free() : 0;
}

std::size_t ComPortImpl::OutputUsed() const {
  std::lock_guard lock(mu_);
  return OutputUsedLocked();
}

std::size_t ComPortImpl::InputUsed() const {
  std::lock_guard lock(mu_);
  return ring_ ? ring_->Used() : 0;
}

std::size_t ComPortImpl::InputArrived() const {
  std::lock_guard lock(mu_);
  if (!ring_) return 0;
  const std::size_t kernel = open_.load() && !lost_ ? device_->KernelInputQueued() : 0;
  return ring_->Unread(RingReader::Dispatch) + kernel;
}

std::size_t ComPortImpl::InputFree() const {
  std::lock_guard lock(mu_);
  return ring_ ? ring_->Free() : 0;
}

LineSettings ComPortImpl::GetLineSettings() const {
  std::lock_guard lock(mu_);
  const DeviceSettings& s = params_.settings;
  return LineSettings{s.baud, s.parity != 'N', s.dataBits, s.stopBits};
}

bool ComPortImpl::CarrierPresent() const {
  std::lock_guard lock(mu_);
  return open_.load() && !lost_ && device_->CarrierDetect();
}

bool ComPortImpl::TraceRecording() const {
  return trace_.Recording();
}

void ComPortImpl::AddLogEntry(std::string_view kind, std::string_view subkind,
                              std::string_view text) {
  std::string label(kind);
  if (!subkind.empty()) label.append(" ").append(subkind);
  trace_.AddText(TraceKind::Engine, label, text);
}

int ComPortImpl::AddPortUser(PortUserProc user) {
  std::lock_guard lock(mu_);
  int id = nextUserId_++;
  users_[id] = std::move(user);
  return id;
}

void ComPortImpl::RemovePortUser(int id) {
  std::lock_guard lock(mu_);
  users_.erase(id);
}

void ComPortImpl::TellUsers(PortUserEvent e) {
  std::vector<PortUserProc> users;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, u] : users_) users.push_back(u);
  }
  for (auto& u : users) {
    if (u) u(e);
  }
}

}  // namespace q418::platform