// The operating system's serial device behind the port service: one open
// device, its line settings, raw reads and writes, waits that another thread
// can interrupt, the kernel's queues and counters. One implementation file per
// OS (SerialDevicePosix.cpp) for local devices, one for network ports
// (NetworkSerialDevice.cpp); the port service never touches the OS directly.
//
// Threads: Open and Close on the owner thread while no other thread uses the
// device. Read and WaitInput belong to the reader thread, WaitOutput to the
// writer thread; Write may come from any thread, one at a time (the port
// service lets one thread write at once); Wake may be called from any thread. The remaining
// queries and flushes may be called from any thread while the device is open;
// the port service serialises them with Close.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace q418::platform {

struct DeviceSettings {
  std::uint32_t baud = 9600;
  char parity = 'N';  // 'N', 'O', 'E', 'M' (mark), 'S' (space)
  int dataBits = 8;
  int stopBits = 1;
  bool dtr = false;
  bool rts = false;
};

// What bounds an open besides the device itself. A local tty opens at once;
// a network port resolves its name, connects and has its line settings
// confirmed, all within `bound`.
struct OpenLimits {
  std::chrono::milliseconds bound{5000};
  // Line bytes that arrive before the open completes are kept up to this
  // many (the input buffer's size); the rest are dropped.
  std::size_t earlyInputKeep = 8192;
  // When this descriptor becomes readable (a stop the user asked for), the
  // open gives up at once; -1: none. It is only watched, never read.
  int stopFd = -1;
};

// Keeps the calling thread serving its own work (an event loop) until
// `done` holds, while a network port opens on another thread.
using OpenWaiter = std::function<void(const std::function<bool()>& done)>;

// Result of Read/Write: bytes moved, or the errno of a failure. A Read that
// finds nothing waiting fails with EAGAIN (WouldBlock), also when another
// thread discarded the input after a wait reported it; bytes == 0 with err == 0
// on Read means end of file (the line hung up).
struct IoResult {
  std::size_t bytes = 0;
  int err = 0;
  bool WouldBlock() const { return err == EAGAIN || err == EWOULDBLOCK; }
};

enum class WaitChannel { Reader, Writer };
enum class WaitResult { Ready, Woken, HangUp, Failed };

// The kernel's error counters since the device was opened.
struct LineCounters {
  std::uint32_t bufOverrun = 0;  // bytes the driver dropped for lack of room
  std::uint32_t overrun = 0;
  std::uint32_t parity = 0;
  std::uint32_t frame = 0;
  std::uint32_t brk = 0;
};

// What a probe of a device path found.
enum class ProbeResult { Opens, InUse, NoPermission, Absent };

class SerialDevice {
 public:
  virtual ~SerialDevice() = default;

  // Opens exclusively and applies raw settings; throws EComPort (kind
  // Stopped when limits.stopFd ended it).
  virtual void Open(const std::string& path, const DeviceSettings& settings,
                    const OpenLimits& limits) = 0;
  // Restores the settings found at open and closes; never throws.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;

  virtual IoResult Read(std::span<std::uint8_t> into) = 0;
  virtual IoResult Write(std::span<const std::uint8_t> bytes) = 0;

  // Blocks until input waits (wantInput) or the device hangs up, or until
  // Wake(Reader). With wantInput false only a hang-up or a wake ends the wait.
  virtual WaitResult WaitInput(bool wantInput) = 0;
  // Reader thread: WaitInput(true) reports input only once this many bytes
  // wait (a hang-up or a wake still ends it), so a reader that needs the rest
  // of a block sleeps until it is there instead of waking for every byte; a
  // Read still takes whatever waits. 1 after Open. A device that cannot hold
  // input back keeps reporting any input.
  virtual void SetInputWakeThreshold(std::size_t bytes) { (void)bytes; }
  // Reader thread: sleeps for `duration` away from the device (no wake-up
  // per byte that arrives), or until Wake(Reader): Ready when the time
  // passed, Woken, or Failed. A device that cannot rest returns Ready at once.
  virtual WaitResult RestReader(std::chrono::nanoseconds duration) {
    (void)duration;
    return WaitResult::Ready;
  }
  // Blocks until the device takes output, hangs up, or Wake(Writer).
  virtual WaitResult WaitOutput() = 0;
  virtual void Wake(WaitChannel channel) = 0;

  // Bytes the kernel still holds for sending (0 when it cannot tell).
  virtual std::size_t KernelOutputQueued() const = 0;
  // Bytes received that the kernel still holds for reading (0 when it cannot
  // tell): the reader leaves a block's bytes there until its rest is due.
  virtual std::size_t KernelInputQueued() const { return 0; }
  virtual void FlushInput() = 0;
  virtual void FlushOutput() = 0;
  // nullopt where the driver keeps no counters (a pseudo-terminal).
  virtual std::optional<LineCounters> Counters() const = 0;
  virtual bool CarrierDetect() const = 0;

  // Tries the device without keeping it open; a network port (rfc2217:// or
  // tcp:// URL) opens when a connection to it opens within 1 s.
  static ProbeResult Probe(const std::string& path);
  // Whether an open may be tried: a local device the probe finds, or a
  // well-formed network port name (whose connection Open makes, and whose
  // failure it reports naming the address).
  static bool MayOpen(const std::string& path);
};

// Opens a local device or a network port, as the name given to Open says.
std::unique_ptr<SerialDevice> MakeSerialDevice();

// The folder of the running executable, without a trailing separator.
std::string ExecutableDir();

}  // namespace q418::platform
