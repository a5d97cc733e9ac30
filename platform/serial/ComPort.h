// TComPort: the serial port component the device link owns.
//
// Lives on the thread that created it (the owner/GUI thread) and needs a Qt
// event loop there: received bytes are announced to OnTriggerAvail as a posted
// event of that loop, coalesced, only when new bytes have arrived since the
// previous announcement, with the count of bytes this reader has not taken.
// While open it runs its own threads: a reader (device -> receive ring), a
// writer (output buffer -> device, so SendBytes never waits for the line) and a
// dispatch thread (timers and watches in 55 ms ticks); attached step
// procedures run on the reader for received bytes, on the dispatch thread for
// the rest, one call at a time.
//
// Readers: the owner-thread reader (ReadByte below) and the dispatch reader
// (Service().ReadByte) each keep a cursor; the ring keeps the bytes that the
// reader that took most has not taken, so both see the same unread bytes.
//
// Closing (SetOpen(false), destruction, or the device vanishing: POLLHUP, EIO,
// ENXIO) stops the threads, restores the device's former termios, tells the
// port users and fires OnPortClose on the owner thread; a close that the
// owner asked for fires it before SetOpen(false) returns.
#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/serial/PortError.h"
#include "platform/serial/PortMap.h"
#include "platform/serial/PortService.h"
#include "platform/serial/SerialDevice.h"

namespace q418::platform {

enum class TParity { pNone, pOdd, pEven, pMark, pSpace };
enum class TTraceLogState { tlOff, tlOn, tlDump, tlAppend, tlClear, tlPause };

class ComPortImpl;  // threads, buffers, device, trace

class TComPort : public QObject {
  Q_OBJECT
 public:
  explicit TComPort(QObject* owner = nullptr);
  ~TComPort() override;  // closes the port if open (port users are told; OnPortClose is not fired)

  // Settings, applied at the next open.
  void SetDTR(bool on);
  void SetRTS(bool on);
  void SetOutSize(std::size_t bytes);
  void SetInSize(std::size_t bytes);
  void SetAutoOpen(bool on);
  void SetPromptForPort(bool on);
  void SetComNumber(int n);
  int ComNumber() const;
  void SetBaud(std::uint32_t baud);
  std::uint32_t Baud() const;
  void SetParity(TParity p);
  void SetDataBits(int bits);
  void SetStopBits(int bits);
  // "COMn" -> device resolution; defaults to PortMap::Default().
  void SetPortMap(PortMap map);
  // Open this device path instead of resolving ComNumber (command-line use).
  void SetDevicePath(std::string path);
  // A descriptor that becomes readable when the user asks to stop (the
  // command line's signal pipe): an open in progress then gives up at once
  // with kind Stopped. It is watched, never read; -1 for none.
  void SetOpenStop(int fd);

  // Called while a network port opens (up to its bound, 5 s by default) on
  // another thread, until `done` holds: the owner keeps serving its events
  // (the window stays responsive). Without one, the open blocks the caller.
  // A second open asked for meanwhile fails.
  void SetOpenWaiter(OpenWaiter waiter);

  // Open := true opens or throws EComPort (kind InUse when another holder has
  // it, NoDevice, NoPermission, ...); Open := false closes and fires OnPortClose.
  void SetOpen(bool open);
  bool Open() const;

  std::function<void(TComPort& sender)> OnPortClose;
  // Setting it replaces the previous handler.
  std::function<void(TComPort& sender, std::size_t count)> OnTriggerAvail;

  // Owner-thread reader.
  std::uint8_t ReadByte();  // throws EComPort when nothing is unread
  std::size_t InBuffUsed() const;
  // Queues all bytes or none; throws EComPort when closed or out of room.
  void SendBytes(std::string_view bytes);
  void DiscardInput();
  void DiscardOutput();

  // 0 none, 1 receive overflow, 2 overrun, 3 parity, 4 framing, 9 break; from
  // the kernel's counters since the previous report; 0 when closed.
  std::uint16_t LineErrorCode();

  // Trace of the port's traffic.
  void SetLogging(TTraceLogState state);
  TTraceLogState Logging() const;
  void SetLogSize(std::size_t bytes);
  void SetLogName(const std::string& path);  // keeps at most 255 characters
  std::string LogName() const;
  void AddLogEntry(std::string_view text);

  // The engine-facing operations of this port.
  PortService& Service();

  // True when the device of COMn opens, or fails only as busy or not permitted;
  // for a network port, when its URL is well formed (opening connects and
  // reports an address that does not answer).
  static bool PortPresent(int n, const PortMap& map = PortMap::Default());
  // What a try of COMn's device found; Absent also when no device maps to n.
  static ProbeResult PortProbe(int n, const PortMap& map = PortMap::Default());
  using PortProber = std::function<ProbeResult(int, const PortMap&)>;
  // The port numbers in [first, last] whose device probes present, with what
  // the probe found; a network port counts when a connection to it opens
  // within 1 s. The probes run together, so a scan takes about as long as its
  // slowest probe.
  static std::vector<std::pair<int, ProbeResult>> PresentPorts(
      int first, int last, const PortMap& map = PortMap::Default(),
      const PortProber& probe = &TComPort::PortProbe);

 protected:
  bool event(QEvent* e) override;

 private:
  std::unique_ptr<ComPortImpl> impl_;
};

}  // namespace q418::platform
