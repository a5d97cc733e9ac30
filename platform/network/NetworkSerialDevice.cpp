#include "platform/network/NetworkSerialDevice.h"

#include <netdb.h>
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

#include "platform/serial/PortError.h"
#include "platform/serial/PosixWait.h"

namespace q418::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kConnectBound{5};
// A server that turns a second client away does so at once; a raw
// connection has no handshake that would show it.
constexpr std::chrono::milliseconds kTurnAwayWindow{250};
// Keep-alive: 3 s silent, then 3 probes 2 s apart; unacknowledged data gives
// up after 9 s. Either way a dead peer is noticed within 10 s.
constexpr int kKeepIdleS = 3, kKeepIntervalS = 2, kKeepCount = 3;
constexpr unsigned kUserTimeoutMs = 9000;
// Bound for a control message waiting for room in the socket.
constexpr std::chrono::seconds kControlSendBound{10};
constexpr std::size_t kWriteChunk = 4096;

int MillisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
}

std::string ErrnoText(int err) {
  return std::string(std::strerror(err)) + " (errno " + std::to_string(err) + ")";
}

// Waits for a non-blocking connect; 0 or the errno of its failure.
int FinishConnect(int fd, Clock::time_point deadline) {
  pollfd p{fd, POLLOUT, 0};
  const int r = RetryEintr([&] { return ::poll(&p, 1, MillisUntil(deadline)); });
  if (r < 0) return errno;
  if (r == 0) return ETIMEDOUT;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// Connects to the first of the name's addresses that answers before the
// deadline; throws EComPort naming the address.
UniqueFd Connect(const NetworkPortName& name, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(name.host.c_str(), name.port.c_str(), &hints, &found); rc != 0) {
    throw EComPort(PortErrorKind::NoDevice,
                   "Cannot find network port " + name.Address() + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  int err = ECONNREFUSED;
  for (const addrinfo* a = found; a != nullptr && Clock::now() < deadline; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
      err = errno;
      continue;
    }
    err = ::connect(fd.Get(), a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    if (err == EINPROGRESS || err == EINTR) err = FinishConnect(fd.Get(), deadline);
    if (err == 0) return fd;
  }
  if (err == ETIMEDOUT || Clock::now() >= deadline) {
    throw EComPort(PortErrorKind::NoDevice,
                   "No answer from network port " + name.Address() + " within " +
                       std::to_string(kConnectBound.count()) + " s",
                   ETIMEDOUT);
  }
  throw EComPort(ErrorKindFromErrno(err),
                 "Cannot connect to network port " + name.Address() + ": " + ErrnoText(err), err);
}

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

void NetworkSerialDevice::Open(const std::string& url, const DeviceSettings& settings) {
  if (fd_.Valid()) throw EComPort(PortErrorKind::Other, "Port already open: " + address_);
  const std::optional<NetworkPortName> name = ParseNetworkPortName(url);
  if (!name) {
    throw EComPort(PortErrorKind::NoDevice,
                   "Not a network port name (rfc2217://HOST:PORT or tcp://HOST:PORT): " + url);
  }
  const auto deadline = Clock::now() + kConnectBound;
  UniqueFd fd = Connect(*name, deadline);
  TuneSocket(fd.Get());
  AckQuickly(fd.Get());
  Attach(std::move(fd), name->framing, settings, name->Address());
  try {
    if (name->framing == NetworkFraming::Rfc2217)
      AwaitSettings(deadline);
    else
      AwaitEarlyClose(kTurnAwayWindow);
  } catch (...) {
    Close();
    throw;
  }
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
  if (framing == NetworkFraming::Rfc2217) {
    client_.emplace(settings, true);
    SendControl(client_->Greeting());
  }
}

// Line bytes that come before the acknowledgement stay for Read.
void NetworkSerialDevice::AwaitSettings(Clock::time_point deadline) {
  for (;;) {
    {
      std::lock_guard lock(readMu_);
      if (client_->SettingsAcknowledged() || client_->ComPortRefused()) return;
    }
    pollfd p{fd_.Get(), POLLIN, 0};
    const int r = RetryEintr([&] { return ::poll(&p, 1, MillisUntil(deadline)); });
    if (r == 0) {
      throw EComPort(PortErrorKind::Unsupported,
                     "Network port " + address_ +
                         " did not acknowledge the line settings in time (not an RFC 2217 server?)",
                     ETIMEDOUT);
    }
    std::lock_guard lock(readMu_);
    const ssize_t n = r < 0 ? -1 : ReceiveLocked(64 * 1024, pending_);
    if (n == 0) ThrowTurnedAway(pending_);
    if (n < 0 && errno != EAGAIN) {
      const int err = errno;
      if (err == ECONNRESET) ThrowTurnedAway(pending_, true);
      throw EComPort(ErrorKindFromErrno(err),
                     "Connection to network port " + address_ + " failed: " + ErrnoText(err), err);
    }
  }
}

void NetworkSerialDevice::AwaitEarlyClose(std::chrono::milliseconds window) {
  pollfd p{fd_.Get(), POLLRDHUP, 0};
  const int r = RetryEintr([&] { return ::poll(&p, 1, static_cast<int>(window.count())); });
  if (r <= 0) return;  // still connected: the port is ours
  std::lock_guard lock(readMu_);
  for (;;) {
    const ssize_t n = ReceiveLocked(64 * 1024, pending_);
    if (n == 0 || (n < 0 && errno == EAGAIN)) break;
    if (n < 0) {
      const int err = errno;
      if (err == ECONNRESET) ThrowTurnedAway(pending_, true);
      throw EComPort(ErrorKindFromErrno(err),
                     "Connection to network port " + address_ + " failed: " + ErrnoText(err), err);
    }
  }
  ThrowTurnedAway(pending_);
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
    if (const int err = SendAllLocked({&iac, 1}); err != 0) return {0, err};
    ++whole;
  }
  return {whole, 0};
}

int NetworkSerialDevice::SendAllLocked(std::span<const std::uint8_t> bytes) {
  const auto deadline = Clock::now() + kControlSendBound;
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
    const int r = RetryEintr([&] { return ::poll(&p, 1, MillisUntil(deadline)); });
    if (r == 0) return ETIMEDOUT;
    if (r < 0) return errno;
  }
  return 0;
}

// A failed control message leaves a broken connection, which the reader
// notices next.
void NetworkSerialDevice::SendControl(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::lock_guard lock(sendMu_);
  SendAllLocked(bytes);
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
    UniqueFd fd = Connect(name, Clock::now() + bound);
    ::shutdown(fd.Get(), SHUT_RDWR);
    return true;
  } catch (const EComPort&) {
    return false;
  }
}

}  // namespace q418::platform
