// A network port's open against servers that misbehave, all on loopback:
// one deadline covers resolution, connection and the line settings; a stop
// ends any of them at once; what the server confirms must be what was asked;
// early line bytes are bounded; a stalled control message closes the port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>

#include "platform/network/NetworkConnect.h"
#include "platform/network/NetworkSerialDevice.h"
#include "platform/serial/PortError.h"
#include "tests/support/FakeComPortServer.h"
#include "tests/support/Ser2net.h"

namespace q418::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using q418::test::ComPortAnswers;
using q418::test::ComPortScript;
using q418::test::FakeComPortServer;
using q418::test::SilentListener;

DeviceSettings Asked() {
  DeviceSettings s;
  s.baud = 115200;
  return s;
}

// The open's outcome: the error (kind None when it opened) and its time.
struct Outcome {
  PortErrorKind kind = PortErrorKind::None;
  std::string message;
  Clock::duration took{};
};

Outcome OpenOnce(NetworkSerialDevice& device, const std::string& url, OpenLimits limits = {}) {
  Outcome o;
  const auto start = Clock::now();
  try {
    device.Open(url, Asked(), limits);
  } catch (const EComPort& e) {
    o.kind = e.Kind();
    o.message = e.what();
  }
  o.took = Clock::now() - start;
  return o;
}

// A stop the user asks for: a pipe whose read end turns readable.
struct StopPipe {
  StopPipe() {
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  }
  ~StopPipe() {
    if (later.joinable()) later.join();
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void RaiseAfter(std::chrono::milliseconds delay) {
    later = std::thread([this, delay] {
      std::this_thread::sleep_for(delay);
      raisedAt = Clock::now();
      [[maybe_unused]] const ssize_t n = ::write(fds[1], "s", 1);
    });
  }
  int fds[2];
  std::thread later;
  Clock::time_point raisedAt;
};

// A name the test resolves itself, to addresses of its choosing; the
// system's resolver comes back after the test.
struct NameTable {
  explicit NameTable(NameLookup lookup) { SetNameLookup(std::move(lookup)); }
  ~NameTable() { SetNameLookup({}); }
};

NetworkAddress Ipv4(const char* host, int port) {
  NetworkAddress a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.address);
  in->sin_family = AF_INET;
  in->sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host, &in->sin_addr);
  a.length = sizeof(sockaddr_in);
  return a;
}

TEST(HostileServer, WhatTheServerConfirmsDecidesTheOpen) {
  struct Row {
    const char* what;
    ComPortAnswers answers;
    PortErrorKind kind;
    std::string says;  // a part of the message
  };
  ComPortAnswers slowBaud;
  slowBaud.sets = [](std::uint8_t code, const std::string& v) {
    return code == 1 ? std::string("\x00\x00\x01\x2C", 4) : v;  // 300 baud
  };
  ComPortAnswers evenParity;
  evenParity.sets = [](std::uint8_t code, const std::string& v) { return code == 3 ? "\x03" : v; };
  ComPortAnswers refusesOption;
  refusesOption.comPort = false;
  ComPortAnswers refusesBinary;
  refusesBinary.binary = false;
  const Row rows[] = {
      {"confirms what was asked", {}, PortErrorKind::None, ""},
      {"sets 300 baud", slowBaud, PortErrorKind::Unsupported,
       "set other line settings than asked: baud rate 115200 asked, 300 set"},
      {"sets even parity", evenParity, PortErrorKind::Unsupported, "parity none asked, even set"},
      {"refuses the COM-PORT-OPTION", refusesOption, PortErrorKind::Unsupported,
       "refused the COM-PORT-OPTION: it is no RFC 2217 port, but a raw TCP port whose line "
       "settings are the server's; name it tcp://127.0.0.1:"},
      {"refuses binary mode", refusesBinary, PortErrorKind::Unsupported, "refused binary Telnet"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FakeComPortServer server(ComPortScript(row.answers));
    NetworkSerialDevice device;
    const Outcome o = OpenOnce(device, server.Url());
    EXPECT_EQ(o.kind, row.kind) << o.message;
    EXPECT_NE(o.message.find(row.says), std::string::npos) << o.message;
    EXPECT_LT(o.took, 1s) << "answered at once, decided at once";
    EXPECT_EQ(device.IsOpen(), row.kind == PortErrorKind::None);
  }
}

// A server that streams line bytes and confirms nothing: the open ends at
// its deadline although the socket never goes quiet.
TEST(HostileServer, FloodWithoutConfirmationEndsAtTheDeadline) {
  ComPortAnswers flood;
  flood.floodForever = true;
  FakeComPortServer server(ComPortScript(flood));
  NetworkSerialDevice device;
  const Outcome o = OpenOnce(device, server.Url());
  EXPECT_EQ(o.kind, PortErrorKind::Unsupported) << o.message;
  EXPECT_NE(o.message.find("did not confirm the line settings within 5 s (unconfirmed: binary "
                           "mode from the server"),
            std::string::npos)
      << o.message;
  EXPECT_NE(o.message.find("a raw TCP port is named tcp://"), std::string::npos) << o.message;
  EXPECT_GE(o.took, 4900ms);
  EXPECT_LT(o.took, 6s);
}

// Megabytes before the confirmations: the open keeps the first
// earlyInputKeep of them for the reader and drops the rest.
TEST(HostileServer, LineBytesBeforeTheConfirmationAreBounded) {
  ComPortAnswers answers;
  answers.floodFirst = 8 * 1024 * 1024;
  FakeComPortServer server(ComPortScript(answers));
  NetworkSerialDevice device;
  OpenLimits limits;
  limits.earlyInputKeep = 12500;
  const Outcome o = OpenOnce(device, server.Url(), limits);
  ASSERT_EQ(o.kind, PortErrorKind::None) << o.message;
  std::size_t kept = 0;
  std::array<std::uint8_t, 4096> buf{};
  for (IoResult r; (r = device.Read(buf)).err == 0 && r.bytes > 0;) {
    for (std::size_t i = 0; i < r.bytes; ++i) ASSERT_EQ(buf[i], 'y');
    kept += r.bytes;
  }
  EXPECT_EQ(kept, 12500u);
}

TEST(HostileServer, AnAddressThatNeverAnswersUsesTheWholeBoundOnly) {
  SilentListener silent;
  NetworkSerialDevice device;
  OpenLimits limits;
  limits.bound = 1500ms;
  const Outcome o = OpenOnce(device, "tcp://127.0.0.1:" + std::to_string(silent.Port()), limits);
  EXPECT_EQ(o.kind, PortErrorKind::NoDevice);
  EXPECT_EQ(o.message,
            "No answer from network port 127.0.0.1:" + std::to_string(silent.Port()) + " within 1500 ms");
  EXPECT_GE(o.took, 1400ms);
  EXPECT_LT(o.took, 2500ms);
}

// A URL's own timeout replaces the caller's bound.
TEST(HostileServer, TheUrlsTimeoutBoundsTheOpen) {
  SilentListener silent;
  NetworkSerialDevice device;
  const std::string address = "127.0.0.1:" + std::to_string(silent.Port());
  const Outcome o = OpenOnce(device, "rfc2217://" + address + "?timeout=0.7", OpenLimits{});
  EXPECT_EQ(o.kind, PortErrorKind::NoDevice);
  EXPECT_EQ(o.message, "No answer from network port " + address + " within 700 ms");
  EXPECT_GE(o.took, 600ms);
}

// Two addresses of one name, the first silent (a full backlog on
// 127.0.0.2): the second is tried while the first still waits.
TEST(HostileServer, EveryAddressOfANameIsTriedWithinTheDeadline) {
  for (const char* scheme : {"rfc2217", "tcp"}) {
    SCOPED_TRACE(scheme);
    FakeComPortServer served(ComPortScript({}));
    // A full backlog on the same port number of another loopback address.
    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const NetworkAddress quiet = Ipv4("127.0.0.2", served.Port());
    ASSERT_EQ(::bind(silent, reinterpret_cast<const sockaddr*>(&quiet.address), quiet.length), 0);
    ::listen(silent, 0);
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<const sockaddr*>(&quiet.address), quiet.length), 0);
    NameTable names([port = served.Port()](const std::string& host, const std::string&,
                                          std::vector<NetworkAddress>& found) -> std::string {
      if (host != "two-homes.test") return "Name or service not known";
      found = {Ipv4("127.0.0.2", port), Ipv4("127.0.0.1", port)};
      return "";
    });
    NetworkSerialDevice device;
    const Outcome o =
        OpenOnce(device, std::string(scheme) + "://two-homes.test:" + std::to_string(served.Port()));
    EXPECT_EQ(o.kind, PortErrorKind::None) << o.message;
    EXPECT_LT(o.took, 1500ms) << "the silent first address held the open";
    device.Close();
    ::close(filler);
    ::close(silent);
  }
}

TEST(HostileServer, ANameServerThatNeverAnswersEndsAtTheDeadline) {
  // The lookup outlives the open; its late answer has nowhere to go.
  NameTable names([](const std::string&, const std::string&, std::vector<NetworkAddress>& found) {
    std::this_thread::sleep_for(3s);
    found.push_back(Ipv4("127.0.0.1", 9));
    return std::string();
  });
  NetworkSerialDevice device;
  OpenLimits limits;
  limits.bound = 1s;
  const Outcome o = OpenOnce(device, "rfc2217://slow-names.test:4001", limits);
  EXPECT_EQ(o.kind, PortErrorKind::NoDevice);
  EXPECT_EQ(o.message, "No name server answer for network port slow-names.test:4001 within 1 s");
  EXPECT_GE(o.took, 900ms);
  EXPECT_LT(o.took, 2s);

  NameTable unknown([](const std::string&, const std::string&, std::vector<NetworkAddress>&) {
    return std::string("Name or service not known");
  });
  const Outcome gone = OpenOnce(device, "rfc2217://nowhere.test:4001", limits);
  EXPECT_EQ(gone.kind, PortErrorKind::NoDevice);
  EXPECT_EQ(gone.message, "Cannot find network port nowhere.test:4001: Name or service not known");
}

// A stop ends each step of the open at once, well before its 5 s bound.
TEST(HostileServer, AStopEndsEveryStepOfTheOpen) {
  SilentListener silent;
  ComPortAnswers mute;
  mute.confirm = false;
  FakeComPortServer neverConfirms(ComPortScript(mute));
  NameTable names([](const std::string&, const std::string&, std::vector<NetworkAddress>& found) {
    std::this_thread::sleep_for(3s);
    found.push_back(Ipv4("127.0.0.1", 9));
    return std::string();
  });
  const std::pair<const char*, std::string> steps[] = {
      {"resolution", "rfc2217://stuck-names.test:4001"},
      {"connection", "rfc2217://127.0.0.1:" + std::to_string(silent.Port())},
      {"line settings", neverConfirms.Url()},
  };
  for (const auto& [step, url] : steps) {
    SCOPED_TRACE(step);
    StopPipe stop;
    stop.RaiseAfter(300ms);
    NetworkSerialDevice device;
    OpenLimits limits;
    limits.stopFd = stop.fds[0];
    const Outcome o = OpenOnce(device, url, limits);
    const auto end = Clock::now();
    EXPECT_EQ(o.kind, PortErrorKind::Stopped) << o.message;
    EXPECT_NE(o.message.find("stopped"), std::string::npos) << o.message;
    stop.later.join();
    EXPECT_LT(end - stop.raisedAt, 500ms);
    EXPECT_FALSE(device.IsOpen());
  }
}

// A server that stops reading: the control message that cannot go out whole
// closes the connection, so no line byte follows half a command.
TEST(HostileServer, AStalledControlMessageClosesTheConnection) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const int small = 4096;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  NetworkSerialDevice device;
  device.SetControlSendBound(300ms);
  device.Attach(UniqueFd(fds[0]), NetworkFraming::Rfc2217, Asked(), "pair");
  const std::vector<std::uint8_t> block(64 * 1024, 'd');
  while (device.Write(block).bytes > 0) {
  }  // the socket is full: the server reads nothing
  const auto start = Clock::now();
  device.FlushOutput();  // a PURGE-DATA command: it finds no room
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_NE(device.Write(block).err, 0) << "line bytes after a cut control message";
  std::array<std::uint8_t, 16> buf{};
  const IoResult end = device.Read(buf);
  EXPECT_EQ(end.bytes, 0u);
  EXPECT_TRUE(end.err == 0 || !end.WouldBlock()) << "the reader meets the end: " << end.err;
  ::close(fds[1]);
}

}  // namespace
}  // namespace q418::platform
