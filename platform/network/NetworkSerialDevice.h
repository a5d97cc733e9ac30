// A serial line reached through a serial device server over TCP, named
// rfc2217://HOST:PORT or tcp://HOST:PORT (see NetworkPortName.h), behind the
// same SerialDevice interface as a local tty.
//
// Open resolves, connects and has the line settings confirmed within one
// bound (OpenLimits, 5 s by default; see NetworkConnect.h), and gives up at
// once on the user's stop. It turns on TCP_NODELAY (a one-byte reply must not
// wait for the previous segment's ACK) and keep-alive with a user time-out,
// so that a dead peer ends the session within 10 s even while the line is
// silent. With rfc2217 it then negotiates binary Telnet both ways and the
// COM-PORT-OPTION, and waits for the server to confirm baud rate, data size,
// parity and stop size: a server that sets other values than asked, refuses
// the option (a raw port) or refuses binary mode fails the open. A raw
// connection waits a moment for a server that turns it away at once. A server
// that refuses a second client is reported as InUse. Line bytes that arrive
// before the open completes are kept up to the input buffer's size.
//
// Read and Write carry line bytes; the Telnet framing stays inside. Threads
// as SerialDevice says; Read and FlushInput are serialised here, and so are
// every thread's sends.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/network/NetworkConnect.h"
#include "platform/network/NetworkPortName.h"
#include "platform/PosixFd.h"
#include "platform/serial/SerialDevice.h"
#include "platform/network/TelnetComPort.h"

namespace q418::platform {

class NetworkSerialDevice final : public SerialDevice {
 public:
  NetworkSerialDevice() = default;
  ~NetworkSerialDevice() override;
  NetworkSerialDevice(const NetworkSerialDevice&) = delete;
  NetworkSerialDevice& operator=(const NetworkSerialDevice&) = delete;

  void Open(const std::string& url, const DeviceSettings& settings,
            const OpenLimits& limits) override;
  // Takes a connected stream socket (a test's socket pair) without any
  // handshake beyond sending the greeting.
  void Attach(UniqueFd fd, NetworkFraming framing, const DeviceSettings& settings,
              const std::string& address);
  void Close() override;
  bool IsOpen() const override;

  IoResult Read(std::span<std::uint8_t> into) override;
  IoResult Write(std::span<const std::uint8_t> bytes) override;
  WaitResult WaitInput(bool wantInput) override;
  // No wake threshold (SO_RCVLOWAT): a server that sends with Nagle's
  // algorithm holds its next segment until the last one is acknowledged, and
  // a socket whose reader sleeps acknowledges only on the delayed-ACK timer
  // (40 ms and more, per block). A rest is taken instead: afterwards the
  // first read acknowledges, and the server sends all it holds in one go.
  WaitResult RestReader(std::chrono::nanoseconds duration) override;
  WaitResult WaitOutput() override;
  void Wake(WaitChannel channel) override;

  std::size_t KernelOutputQueued() const override;
  std::size_t KernelInputQueued() const override;
  void FlushInput() override;
  void FlushOutput() override;
  std::optional<LineCounters> Counters() const override;
  bool CarrierDetect() const override;

  // How long a control message may wait for room in the socket before the
  // connection is closed (10 s unless set).
  void SetControlSendBound(std::chrono::milliseconds bound) { controlSendBound_ = bound; }

  // Connects and disconnects within `bound`: the port counts as present.
  static bool Reachable(const NetworkPortName& name, std::chrono::milliseconds bound);

 private:
  // Receives what waits (at most `most` bytes) and runs it through the Telnet
  // client, appending line bytes to `data`: the byte count received, 0 at the
  // end of the stream, -1 with errno on failure (EAGAIN: nothing waited).
  ssize_t ReceiveLocked(std::size_t most, std::vector<std::uint8_t>& data);
  void AwaitSettings(const ConnectBounds& bounds);
  void AwaitEarlyClose(std::chrono::steady_clock::time_point until);
  void WaitForServer(const ConnectBounds& bounds);
  [[noreturn]] void ThrowTurnedAway(const std::vector<std::uint8_t>& said,
                                    bool reset = false) const;
  [[noreturn]] void ThrowStopped() const;
  [[noreturn]] void ThrowControlStalled() const;
  // Sends all of `bytes`, waiting for room a bounded time: 0 or the errno.
  int SendAllLocked(std::span<const std::uint8_t> bytes);
  // A control message whole, or the connection closed: 0 or the errno.
  void SendControl(std::span<const std::uint8_t> bytes);
  int SendControlLocked(std::span<const std::uint8_t> bytes);

  UniqueFd fd_;
  UniqueFd readWake_;
  UniqueFd writeWake_;
  std::string address_;
  NetworkFraming framing_ = NetworkFraming::Raw;

  mutable std::mutex readMu_;  // client_'s receive side, pending_
  std::optional<telnet::ComPortClient> client_;  // only with rfc2217
  std::vector<std::uint8_t> pending_;  // line bytes received during the handshake
  std::vector<std::uint8_t> early_;    // one receive's line bytes during the handshake
  std::size_t earlyInputKeep_ = 8192;
  // Set while Open runs: its deadline and stop bound every wait, sends too.
  std::optional<ConnectBounds> opening_;
  // The errno of a control message that failed; ETIMEDOUT: it stalled past
  // its bound and the connection was shut.
  std::atomic<int> controlFailed_{0};
  std::chrono::milliseconds controlSendBound_{10000};
  std::mutex sendMu_;  // one sender at a time: data never splits a control message
  std::vector<std::uint8_t> encoded_;  // Write's escaped bytes
  std::vector<std::uint8_t> raw_;      // Read's undecoded bytes
};

}  // namespace q418::platform
