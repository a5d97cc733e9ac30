#include "platform/network/NetworkSerialDevice.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "platform/network/NetworkConnect.h"
#include "platform/serial/PortError.h"
#include "platform/serial/PosixWait.h"

namespace q418::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A server that turns a second client away does so at once; a raw
// connection has no handshake that would show it.
constexpr std::chrono::milliseconds kTurnAwayWindow{250};
// Keep-alive: 3 s silent, then 3 probes 2 s apart; unacknowledged data gives
// up after 9 s. Either way a dead peer is noticed within 10 s.
constexpr int kKeepIdleS = 3, kKeepIntervalS = 2, kKeepCount = 3;
constexpr unsigned kUserTimeoutMs = 9000;
constexpr std::size_t kWriteChunk = 4096;
// What one receive takes while the open waits for the server.
constexpr std::size_t kEarlyChunk = 64 * 1024;

// A server with Nagle's algorithm on holds the tail of a block until its
// earlier segments are acknowledged; the kernel's delayed ACK would hold that
// acknowledgement 40 ms, once per block. Quick ACKs end that wait; the kernel
// may fall back to delayed ACKs, so this follows every receive.
void AckQuickly(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

void TuneSocket(int fd) {
  // Failures leave a working, only slower or less watchful, connection.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
}

// The printable text of what a server said before it closed.
std::string PrintableText(const std::vector<std::uint8_t>& said) {
  std::string text;
  for (std::uint8_t b : said) {
    if (b >= 0x20 && b < 0x7F) text.push_back(static_cast<char>(b));
    else if (!text.empty() && text.back() != ' ') text.push_back(' ');
    if (text.size() >= 120) break;
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

bool SaysInUse(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("in use") != std::string::npos || text.find("busy") != std::string::npos;
}

}  // namespace

NetworkSerialDevice::~NetworkSerialDevice() {
  Close();
}

void NetworkSerialDevice::Open(const std::string& url, const DeviceSettings& settings,
                               const OpenLimits& limits) {
  if (fd_.Valid()) throw EComPort(PortErrorKind::Other, "Port already open: " + address_);
  const std::optional<NetworkPortName> name = ParseNetworkPortName(url);
  if (!name) {
    throw EComPort(PortErrorKind::NoDevice,
                   "Not a network port name (rfc2217://HOST:PORT or tcp://HOST:PORT): " + url);
  }
  const std::chrono::milliseconds bound = name->openBound.value_or(limits.bound);
  const ConnectBounds bounds{Clock::now() + bound, bound, limits.stopFd};
  UniqueFd fd = ConnectWithin(*name, ResolveWithin(*name, bounds), bounds);
  TuneSocket(fd.Get());
  AckQuickly(fd.Get());
  opening_ = bounds;
  earlyInputKeep_ = limits.earlyInputKeep;
  try {
    Attach(std::move(fd), name->framing, settings, name->Address());
    if (name->framing == NetworkFraming::Rfc2217)
      AwaitSettings(bounds);
    else
      AwaitEarlyClose(std::min(Clock::now() + kTurnAwayWindow, bounds.deadline));
  } catch (...) {
    opening_.reset();
    Close();
    throw;
  }
  opening_.reset();
}

void NetworkSerialDevice::Attach(UniqueFd fd, NetworkFraming framing,
                                 const DeviceSettings& settings, const std::string& address) {
  UniqueFd readWake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  UniqueFd writeWake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!readWake.Valid() || !writeWake.Valid()) {
    const int err = errno;
    throw EComPort(PortErrorKind::Other,
                   "Cannot create wake-up events for " + address + ": " + ErrnoText(err), err);
  }
  fd_ = std::move(fd);
  readWake_ = std::move(readWake);
  writeWake_ = std::move(writeWake);
  address_ = address;
  framing_ = framing;
  pending_.clear();
  client_.reset();
  controlFailed_.store(0);
  if (framing == NetworkFraming::Rfc2217) {
    client_.emplace(settings, true);
    SendControl(client_->Greeting());
  }
}

// Line bytes that come before the settings are confirmed stay for Read, as
// many as the input buffer holds. A server that streams data and confirms
// nothing keeps this loop busy, so the deadline is checked on every round,
// not only when the socket is quiet.
void NetworkSerialDevice::AwaitSettings(const ConnectBounds& bounds) {
  const std::string raw = " (a raw TCP port is named tcp://" + address_ + ")";
  for (;;) {
    {
      std::lock_guard lock(readMu_);
      if (client_->ComPortRefused()) {
        throw EComPort(PortErrorKind::Unsupported,
                       "Network port " + address_ +
                           " refused the COM-PORT-OPTION: it is no RFC 2217 port, but a raw TCP "
                           "port whose line settings are the server's; name it tcp://" +
                           address_,
                       EPROTONOSUPPORT);
      }
      if (client_->BinaryRefused()) {
        throw EComPort(PortErrorKind::Unsupported,
                       "Network port " + address_ +
                           " refused binary Telnet, without which it may change line bytes "
                           "(CR, 0xFF)" + raw,
                       EPROTONOSUPPORT);
      }
      if (const std::string differ = client_->ConfirmedDifference(); !differ.empty()) {
        throw EComPort(PortErrorKind::Unsupported,
                       "Network port " + address_ + " set other line settings than asked: " +
                           differ,
                       EINVAL);
      }
      if (client_->SettingsConfirmed()) return;
    }
    if (controlFailed_.load() == ETIMEDOUT) ThrowControlStalled();
    if (Clock::now() >= bounds.deadline) {
      std::string missing;
      {
        std::lock_guard lock(readMu_);
        missing = client_->Unconfirmed();
      }
      throw EComPort(PortErrorKind::Unsupported,
                     "Network port " + address_ + " did not confirm the line settings within " +
                         BoundText(bounds.bound) + " (unconfirmed: " + missing + ")" + raw,
                     ETIMEDOUT);
    }
    WaitForServer(bounds);
  }
}

void NetworkSerialDevice::AwaitEarlyClose(Clock::time_point until) {
  pollfd p{fd_.Get(), POLLRDHUP, 0};
  const PollOutcome outcome = PollUntil({&p, 1}, until, opening_->stopFd);
  if (outcome == PollOutcome::Stopped) ThrowStopped();
  if (outcome != PollOutcome::Ready) return;  // still connected: the port is ours
  // The server closed: what it said before is read up to the end.
  while (Clock::now() < opening_->deadline) WaitForServer(*opening_);
  ThrowTurnedAway(pending_);
}

// Takes what the server sent (at most the early input bound kept) and turns
// an end, a reset or a failure of the connection into the open's error.
void NetworkSerialDevice::WaitForServer(const ConnectBounds& bounds) {
  pollfd p{fd_.Get(), POLLIN, 0};
  const PollOutcome outcome = PollUntil({&p, 1}, bounds.deadline, bounds.stopFd);
  if (outcome == PollOutcome::Stopped) ThrowStopped();
  if (outcome == PollOutcome::TimedOut) return;
  std::lock_guard lock(readMu_);
  early_.clear();
  const ssize_t n = outcome == PollOutcome::Failed ? -1 : ReceiveLocked(kEarlyChunk, early_);
  const int err = errno;
  const std::size_t room = earlyInputKeep_ > pending_.size() ? earlyInputKeep_ - pending_.size() : 0;
  pending_.insert(pending_.end(), early_.begin(),
                  early_.begin() + static_cast<std::ptrdiff_t>(std::min(room, early_.size())));
  if (n == 0) ThrowTurnedAway(pending_);
  if (n < 0 && err != EAGAIN) {
    if (err == ECONNRESET) ThrowTurnedAway(pending_, true);
    throw EComPort(ErrorKindFromErrno(err),
                   "Connection to network port " + address_ + " failed: " + ErrnoText(err), err);
  }
}

void NetworkSerialDevice::ThrowStopped() const {
  throw EComPort(PortErrorKind::Stopped, "Opening network port " + address_ + " stopped", EINTR);
}

void NetworkSerialDevice::ThrowControlStalled() const {
  throw EComPort(PortErrorKind::DeviceGone,
                 "Network port " + address_ + " took no control message for " +
                     BoundText(controlSendBound_) + "; the connection was closed",
                 ETIMEDOUT);
}

void NetworkSerialDevice::ThrowTurnedAway(const std::vector<std::uint8_t>& said,
                                          bool reset) const {
  const std::string text = PrintableText(said);
  if (SaysInUse(text)) {
    throw EComPort(PortErrorKind::InUse,
                   "Port in use: network port " + address_ + " serves another client (\"" + text +
                       "\")",
                   EBUSY);
  }
  // A server that serves another client answers a new one with its refusal
  // text and a close; when our first bytes are still unread there, the close
  // becomes a reset that can overtake the text. A reset while the connection
  // is being set up is that refusal.
  if (reset) {
    throw EComPort(PortErrorKind::InUse,
                   "Port in use: network port " + address_ +
                       " reset the connection as it opened (it serves another client)",
                   EBUSY);
  }
  throw EComPort(PortErrorKind::DeviceGone,
                 "Network port " + address_ + " closed the connection" +
                     (text.empty() ? std::string() : ": \"" + text + "\""),
                 ECONNRESET);
}

void NetworkSerialDevice::Close() {
  if (!fd_.Valid()) return;
  ::shutdown(fd_.Get(), SHUT_RDWR);
  fd_.Reset();
  readWake_.Reset();
  writeWake_.Reset();
  std::lock_guard lock(readMu_);
  client_.reset();
  pending_.clear();
}

bool NetworkSerialDevice::IsOpen() const {
  return fd_.Valid();
}

ssize_t NetworkSerialDevice::ReceiveLocked(std::size_t most, std::vector<std::uint8_t>& data) {
  raw_.resize(most);
  const ssize_t n =
      RetryEintr([&] { return ::recv(fd_.Get(), raw_.data(), raw_.size(), MSG_DONTWAIT); });
  if (n <= 0) return n;
  AckQuickly(fd_.Get());
  const std::span<const std::uint8_t> got(raw_.data(), static_cast<std::size_t>(n));
  if (!client_) {
    data.insert(data.end(), got.begin(), got.end());
    return n;
  }
  std::vector<std::uint8_t> reply;
  client_->Feed(got, data, reply);
  if (!reply.empty()) SendControl(reply);
  return n;
}

IoResult NetworkSerialDevice::Read(std::span<std::uint8_t> into) {
  std::lock_guard lock(readMu_);
  if (into.empty()) return {0, EAGAIN};
  if (!pending_.empty()) {
    const std::size_t n = std::min(into.size(), pending_.size());
    std::copy_n(pending_.begin(), n, into.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    return {n, 0};
  }
  if (!client_) {
    const ssize_t n =
        RetryEintr([&] { return ::recv(fd_.Get(), into.data(), into.size(), MSG_DONTWAIT); });
    if (n < 0) return {0, errno};
    if (n > 0) AckQuickly(fd_.Get());
    return {static_cast<std::size_t>(n), 0};
  }
  // Line bytes are never more than the raw bytes they came in: they fit.
  std::vector<std::uint8_t>& data = pending_;
  const ssize_t n = ReceiveLocked(into.size(), data);
  if (n < 0) return {0, errno};
  if (n == 0) return {0, 0};
  if (data.empty()) return {0, EAGAIN};  // only Telnet framing came: not an end of input
  const std::size_t got = data.size();
  std::copy(data.begin(), data.end(), into.begin());
  data.clear();
  return {got, 0};
}

IoResult NetworkSerialDevice::Write(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(sendMu_);
  if (!client_) {
    const ssize_t n = RetryEintr([&] {
      return ::send(fd_.Get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    });
    if (n < 0) return {0, errno};
    return {static_cast<std::size_t>(n), 0};
  }
  const std::span<const std::uint8_t> source = bytes.first(std::min(bytes.size(), kWriteChunk));
  encoded_.clear();
  telnet::AppendEscaped(source, encoded_);
  const ssize_t n = RetryEintr([&] {
    return ::send(fd_.Get(), encoded_.data(), encoded_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  });
  if (n < 0) return {0, errno};
  bool halfPair = false;
  std::size_t whole = telnet::SourceBytesSent(source, static_cast<std::size_t>(n), halfPair);
  if (halfPair) {
    // A lone IAC would make the next byte a command: its partner goes now.
    const std::uint8_t iac = telnet::kIac;
    if (const int err = SendControlLocked({&iac, 1}); err != 0) return {0, err};
    ++whole;
  }
  return {whole, 0};
}

int NetworkSerialDevice::SendAllLocked(std::span<const std::uint8_t> bytes) {
  auto deadline = Clock::now() + controlSendBound_;
  int stopFd = -1;
  if (opening_) {  // the open's own deadline and stop bound it too
    deadline = std::min(deadline, opening_->deadline);
    stopFd = opening_->stopFd;
  }
  while (!bytes.empty()) {
    const ssize_t n = RetryEintr([&] {
      return ::send(fd_.Get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    });
    if (n >= 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    pollfd p{fd_.Get(), POLLOUT, 0};
    switch (PollUntil({&p, 1}, deadline, stopFd)) {
      case PollOutcome::TimedOut:
        return ETIMEDOUT;
      case PollOutcome::Stopped:
        return EINTR;
      case PollOutcome::Failed:
        return errno;
      default:
        break;
    }
  }
  return 0;
}

// A control message cut short would leave the server inside a command,
// reading the next line bytes as its rest: the connection is closed
// instead, and the reader meets its end (the port is lost).
void NetworkSerialDevice::SendControl(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::lock_guard lock(sendMu_);
  SendControlLocked(bytes);
}

int NetworkSerialDevice::SendControlLocked(std::span<const std::uint8_t> bytes) {
  if (controlFailed_.load() != 0) return controlFailed_.load();
  const int err = SendAllLocked(bytes);
  if (err != 0) {
    controlFailed_.store(err);
    // A broken connection shows itself to the reader; a stalled one is
    // ended here, as it may hold part of the message.
    if (err == ETIMEDOUT) ::shutdown(fd_.Get(), SHUT_RDWR);
  }
  return err;
}

WaitResult NetworkSerialDevice::WaitInput(bool wantInput) {
  if (wantInput) {
    std::lock_guard lock(readMu_);
    if (!pending_.empty()) return WaitResult::Ready;
  }
  // A closed or reset connection reads as the end of input or as its error.
  return WaitOrWake(fd_.Get(), wantInput ? POLLIN : 0, readWake_.Get());
}

WaitResult NetworkSerialDevice::RestReader(std::chrono::nanoseconds duration) {
  return RestOrWake(readWake_.Get(), duration);
}

WaitResult NetworkSerialDevice::WaitOutput() {
  return WaitOrWake(fd_.Get(), POLLOUT, writeWake_.Get());
}

void NetworkSerialDevice::Wake(WaitChannel channel) {
  PostWake(channel == WaitChannel::Reader ? readWake_.Get() : writeWake_.Get());
}

std::size_t NetworkSerialDevice::KernelInputQueued() const {
  int n = 0;  // received from the server, not yet read (Telnet framing included)
  if (::ioctl(fd_.Get(), FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

std::size_t NetworkSerialDevice::KernelOutputQueued() const {
  int n = 0;  // sent but not yet acknowledged by the server, and not yet sent
  if (::ioctl(fd_.Get(), SIOCOUTQ, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

void NetworkSerialDevice::FlushInput() {
  std::lock_guard lock(readMu_);
  pending_.clear();
  std::vector<std::uint8_t> dropped;
  // Negotiations in what is dropped are still answered; an end of the stream
  // stays for the reader to find.
  while (ReceiveLocked(64 * 1024, dropped) > 0) dropped.clear();
  if (client_) SendControl(client_->Purge(telnet::kPurgeFromDevice));
}

void NetworkSerialDevice::FlushOutput() {
  std::vector<std::uint8_t> purge;
  {
    std::lock_guard lock(readMu_);
    if (client_) purge = client_->Purge(telnet::kPurgeToDevice);
  }
  SendControl(purge);
}

std::optional<LineCounters> NetworkSerialDevice::Counters() const {
  std::lock_guard lock(readMu_);
  if (!client_) return std::nullopt;
  return client_->Counters();
}

bool NetworkSerialDevice::CarrierDetect() const {
  std::lock_guard lock(readMu_);
  return client_ && client_->Carrier();
}

bool NetworkSerialDevice::Reachable(const NetworkPortName& name, std::chrono::milliseconds bound) {
  try {
    const ConnectBounds bounds{Clock::now() + bound, bound, -1};
    UniqueFd fd = ConnectWithin(name, ResolveWithin(name, bounds), bounds);
    ::shutdown(fd.Get(), SHUT_RDWR);
    return true;
  } catch (const EComPort&) {
    return false;
  }
}

}  // namespace q418::platform
