// The working part of TComPort, free of Qt: the open device, its three threads,
// the receive ring, the output buffer, the triggers and the trace. It is the
// PortService the transfer engine uses.
//
// Threads while open:
//  - reader: device -> receive ring; stops reading when the ring is full (the
//    kernel keeps the bytes) and resumes when a reader takes some; while a
//    step waits for the rest of a block it sleeps until that rest is there;
//  - writer: output buffer -> device, so queuing never waits for the line;
//    a thread that queues onto an empty buffer while no write is under way
//    writes at once itself (non-blocking), saving a hand-over per block;
//    the writer thread takes what did not fit;
//  - dispatch: timers, watches and the attached step procedures, never under
//    the service mutex.
// Data steps (Avail) run on the reader thread itself when the dispatch
// reader's unread bytes reach the avail threshold, no step is running and no
// timer is due: a block's bytes are then read, handed to the step and its
// answer written on one thread, with no hand-over per block. Otherwise the
// reader wakes the dispatch thread, which runs the step after what it is
// doing. Either way steps run one call at a time (stepBusy_), and a watch a
// step arms that holds already (its answer left at once) is heard next on the
// same thread.
// The owner (the thread that opens and closes) learns of new bytes and of a
// vanished device through OwnerSink, whose functions are called from the
// port's threads and must only post to the owner. An owner that took an
// announcement and left the bytes unread is announced again at most once a
// tick (the dispatch thread posts when no byte comes to do it), so a transfer
// that owns the line does not wake the owner for every chunk.
//
// Who may call what: Open, Close, OwnerUnread, OwnerTake, TakeAvailAnnouncement
// belong to the owner thread; the PortService functions and Queue are
// thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial/OutputQueue.h"
#include "platform/serial/PortMap.h"
#include "platform/serial/PortService.h"
#include "platform/serial/ReceiveRing.h"
#include "platform/serial/SerialDevice.h"
#include "platform/serial/TraceLog.h"
#include "platform/serial/TriggerTable.h"

namespace q418::platform {

struct OwnerSink {
  std::function<void()> postAvail;                      // coalesced by the caller
  std::function<void(std::uint64_t session)> postGone;  // once per session
};

struct OpenParams {
  std::string path;
  DeviceSettings settings;
  std::size_t inSize = 8192;
  std::size_t outSize = 8192;
  OpenLimits limits{};
  OpenWaiter waiter;  // none: a network open blocks the calling thread
};

enum class QueueResult { Queued, NotOpen, DeviceGone, NoRoom };

// TComPort's settings, applied at the next open; owner thread only.
struct PortConfig {
  bool dtr = false;
  bool rts = false;
  std::size_t outSize = 8192;
  std::size_t inSize = 8192;
  bool autoOpen = false;
  bool promptForPort = true;
  int comNumber = 0;
  std::uint32_t baud = 9600;
  char parity = 'N';
  int dataBits = 8;
  int stopBits = 1;
  std::optional<PortMap> portMap;  // PortMap::Default() when not set
  std::string devicePath;          // opened instead of the mapped device when set
  std::string logName;
  int openStopFd = -1;
  OpenWaiter openWaiter;
};

class ComPortImpl final : public PortService {
 public:
  explicit ComPortImpl(OwnerSink sink, std::unique_ptr<SerialDevice> device = MakeSerialDevice());
  ~ComPortImpl() override;
  ComPortImpl(const ComPortImpl&) = delete;
  ComPortImpl& operator=(const ComPortImpl&) = delete;

  // Throws EComPort; tells the port users Opened on success.
  void Open(const OpenParams& params);
  // Tells the port users Closing, stops the threads, restores and closes the
  // device, tells them Closed. False (and nothing told) when it was not open.
  bool Close();
  // The session a gone notice belongs to; a later open starts a new one.
  std::uint64_t Session() const;

  // Owner-thread reader.
  std::size_t OwnerUnread() const;
  std::optional<std::uint8_t> OwnerTake();
  // Re-arms the coalesced avail post; then, when bytes arrived since the
  // previous announcement, gives the owner reader's unread count (> 0).
  std::optional<std::size_t> TakeAvailAnnouncement();

  QueueResult Queue(std::span<const std::uint8_t> bytes);
  // 0 none, 1 buffer overrun, 2 overrun, 3 parity, 4 framing, 9 break.
  std::uint16_t LineErrorCode();

  TraceLog& Trace() { return trace_; }

  PortConfig config;

  // PortService
  bool IsOpen() const override;
  void SetAvailThreshold(std::size_t n) override;
  std::uint32_t Ticks() const override;
  TriggerHandle CreateTimer() override;
  bool ArmTimer(TriggerHandle timer, std::uint32_t ticks) override;
  std::int64_t TimerLeft(TriggerHandle timer) const override;
  TriggerHandle CreateWatch(WatchKind kind) override;
  bool ArmWatch(TriggerHandle watch, std::uint32_t value) override;
  void DropTrigger(TriggerHandle handle) override;
  int AttachHandler(StepProc step) override;
  void DetachHandler(int id) override;
  bool ByteReady() override;
  std::uint8_t ReadByte() override;
  std::size_t ReadBytes(std::span<std::uint8_t> out) override;
  bool SendByte(std::uint8_t b) override;
  bool SendBytes(std::span<const std::uint8_t> bytes) override;
  void DiscardInput() override;
  void DiscardOutput() override;
  std::size_t OutputFree() const override;
  std::size_t OutputUsed() const override;
  std::size_t InputUsed() const override;
  std::size_t InputArrived() const override;
  std::size_t InputFree() const override;
  LineSettings GetLineSettings() const override;
  bool CarrierPresent() const override;
  bool TraceRecording() const override;
  void AddLogEntry(std::string_view kind, std::string_view subkind, std::string_view text) override;
  int AddPortUser(PortUserProc user) override;
  void RemovePortUser(int id) override;

 private:
  // The device part of Open: on a thread of its own for a network port
  // when the caller gave a waiter.
  void OpenDevice(const OpenParams& params);
  struct Call {
    TriggerEvent kind;
    TriggerHandle handle;
    int arg;
  };

  void ReaderLoop();
  void WriterLoop();
  void DispatchLoop();
  void RunCall(const Call& call);
  void DeviceLost(const char* why, int err);
  void TellUsers(PortUserEvent e);
  void WakeStalledReaderLocked();
  std::size_t ReaderWakeThresholdLocked(std::size_t room) const;
  static std::chrono::nanoseconds ByteTime(const DeviceSettings& s);
  void WakeReaderWaitingForMoreLocked();
  std::size_t OutputUsedLocked() const;
  void WaitOutputDrained();
  bool DispatchDueLocked() const;
  bool ReaderMayStepLocked(TriggerTable::Clock::time_point now) const;
  bool TimerDueLocked(TriggerTable::Clock::time_point now) const;
  void RunAvailLocked(std::unique_lock<std::mutex>& lock);
  void TakeFiredWatchesLocked(bool lookAtCarrier, std::vector<Call>& calls);
  void RunFiredOutputWatchesLocked(std::unique_lock<std::mutex>& lock);
  void RunCallsLocked(std::unique_lock<std::mutex>& lock, std::span<const Call> calls);
  bool InsideStep() const;
  bool AnnounceTickPassedLocked(TriggerTable::Clock::time_point now) const;
  void PostDueAnnouncementLocked(std::unique_lock<std::mutex>& lock);
  bool FinishWrite(std::uint64_t generation, const IoResult& r);

  OwnerSink sink_;
  std::unique_ptr<SerialDevice> device_;
  TraceLog trace_;

  mutable std::mutex mu_;
  std::condition_variable dispatchCv_;
  std::condition_variable writerCv_;
  std::condition_variable callDoneCv_;

  // Guarded by mu_.
  bool stop_ = false;
  bool lost_ = false;
  std::uint64_t session_ = 0;
  OpenParams params_;
  std::unique_ptr<ReceiveRing> ring_;
  OutputQueue out_;
  std::uint64_t outGeneration_ = 0;  // bumped by DiscardOutput
  bool readerStalled_ = false;
  bool writing_ = false;  // a thread is inside device_->Write
  bool availPosted_ = false;  // an avail post waits for the owner to take it
  std::uint64_t announcedHead_ = 0;
  TriggerTable::Clock::time_point announcedAt_{};  // when the owner last took an announcement
  bool ownerRead_ = true;  // the owner took or dropped input since then
  std::optional<TriggerTable::Clock::time_point> announceDue_;  // a held-back post
  std::uint64_t availSeenHead_ = 0;  // a step that took nothing waits for bytes beyond this
  std::uint64_t dispatchTaken_ = 0;
  std::size_t availThreshold_ = 1;
  std::size_t readerWakeAt_ = 1;  // the input count the reader's wait is for
  TriggerTable triggers_;
  std::map<int, StepProc> handlers_;
  int nextHandlerId_ = 1;
  int callingHandler_ = 0;  // id of the step being called, 0 when none
  bool stepBusy_ = false;   // a thread is running calls of step procedures
  std::vector<TriggerHandle> watchesArmedInStep_;  // by the calls running, looked at when they end
  bool dispatchWaitsForStep_ = false;  // ... and the dispatch thread waits for its end
  // When the dispatch thread's wait ends by itself; min() while it is awake.
  TriggerTable::Clock::time_point dispatchSleepsUntil_ = TriggerTable::Clock::time_point::min();
  std::optional<LineCounters> lastCounters_;
  std::map<int, PortUserProc> users_;
  int nextUserId_ = 1;

  std::atomic<bool> open_{false};
  bool opening_ = false;  // owner thread only: an open waits for its device
  std::atomic<bool> closing_{false};  // a port user reacting to Closing may re-enter Close
  std::atomic<bool> gonePosted_{false};
  std::atomic<std::thread::id> dispatchId_{};
  std::atomic<std::thread::id> readerId_{};
  std::atomic<std::thread::id> stepThread_{};  // the thread inside a step procedure

  std::thread reader_;
  std::thread writer_;
  std::thread dispatch_;
};

}  // namespace q418::platform
