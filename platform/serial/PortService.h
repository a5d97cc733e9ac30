// The serial port service as the transfer engine sees it.
//
// The engine never blocks: it registers one step procedure with the service and
// the service calls it on one of its own threads, one call at a time, whenever
// received bytes wait, a timer trigger runs out or an output watch fires.
// Timers count ticks of 55 ms (milliseconds / 55 of a monotonic clock).
//
// Bytes taken with ByteReady/ReadByte come from the dispatch reader's own
// cursor over the receive ring; the GUI side of the port has its own cursor
// (see ComPort.h). Every function here is thread-safe unless noted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace q418::platform {

// Event kinds handed to a step procedure. Start and Cancel are never raised by
// the service; the engine uses them for the steps it runs on the owner thread.
enum class TriggerEvent { Avail = 0, Timer = 1, Status = 2, Start = 3, Cancel = 4 };

enum class WatchKind { OutputFree, OutputUsed, ModemStatus };

// A port user is told when the port opens (0), is closing (1) and has closed (2).
enum class PortUserEvent { Opened = 0, Closing = 1, Closed = 2 };

using TriggerHandle = int;  // > 0 valid; < 0 means no slot
using StepProc = std::function<void(TriggerEvent kind, TriggerHandle handle, int arg)>;
using PortUserProc = std::function<void(PortUserEvent)>;

struct LineSettings {
  std::uint32_t baud = 0;
  bool parity = false;
  int dataBits = 8;
  int stopBits = 1;
};

class PortService {
 public:
  virtual ~PortService() = default;

  virtual bool IsOpen() const = 0;
  virtual void SetAvailThreshold(std::size_t n) = 0;

  // Milliseconds / 55 on the service's clock; timers are measured in it.
  virtual std::uint32_t Ticks() const = 0;

  virtual TriggerHandle CreateTimer() = 0;
  virtual bool ArmTimer(TriggerHandle timer, std::uint32_t ticks) = 0;
  // Ticks until the timer fires, 0 when run out, negative for an unknown handle.
  virtual std::int64_t TimerLeft(TriggerHandle timer) const = 0;
  virtual TriggerHandle CreateWatch(WatchKind kind) = 0;
  // OutputFree: fires once when free output >= value; OutputUsed: when queued
  // output (service buffer plus what the kernel still holds) <= value;
  // ModemStatus: on the given modem-line change (carrier detect = 128).
  virtual bool ArmWatch(TriggerHandle watch, std::uint32_t value) = 0;
  virtual void DropTrigger(TriggerHandle handle) = 0;

  // Registers the step procedure; returns an id for DetachHandler (> 0).
  virtual int AttachHandler(StepProc step) = 0;
  virtual void DetachHandler(int id) = 0;

  // Dispatch reader: the bytes the attached step procedure sees.
  virtual bool ByteReady() = 0;
  virtual std::uint8_t ReadByte() = 0;  // throws EComPort when no byte waits
  // Takes up to out.size() waiting bytes at once (a block costs one lock, not
  // one per byte); returns how many, 0 when none waits.
  virtual std::size_t ReadBytes(std::span<std::uint8_t> out) = 0;

  // Queue output; false (nothing queued) when the port is closed or lacks room.
  virtual bool SendByte(std::uint8_t b) = 0;
  virtual bool SendBytes(std::span<const std::uint8_t> bytes) = 0;

  virtual void DiscardInput() = 0;
  virtual void DiscardOutput() = 0;
  virtual std::size_t OutputFree() const = 0;
  virtual std::size_t OutputUsed() const = 0;  // includes the kernel's queue
  virtual std::size_t InputUsed() const = 0;
  // Bytes received and not yet taken by the dispatch reader, including those
  // the device still holds back (the reader leaves a block's rest in the
  // kernel until it is due): what grows while a block crosses the line.
  virtual std::size_t InputArrived() const { return InputUsed(); }
  virtual std::size_t InputFree() const = 0;
  virtual LineSettings GetLineSettings() const = 0;
  virtual bool CarrierPresent() const = 0;

  // Trace: true while it records; entries are dropped when it does not.
  virtual bool TraceRecording() const = 0;
  virtual void AddLogEntry(std::string_view kind, std::string_view subkind,
                           std::string_view text) = 0;

  // Returns an id for RemovePortUser (> 0). Callbacks run on the thread that
  // opens or closes the port (the owner thread).
  virtual int AddPortUser(PortUserProc user) = 0;
  virtual void RemovePortUser(int id) = 0;
};

}  // namespace q418::platform
