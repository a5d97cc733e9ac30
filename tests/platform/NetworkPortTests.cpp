// Network ports: the Telnet / COM-PORT-OPTION byte handling on a socket pair
// standing in for the server, URL names, and TComPort end to end through a
// real ser2net in front of a pseudo-terminal.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/serial/ComPort.h"
#include "platform/network/NetworkPortName.h"
#include "platform/network/NetworkSerialDevice.h"
#include "platform/network/TelnetComPort.h"
#include "tests/support/OwnerRead.h"
#include "tests/support/PtyPair.h"
#include "tests/support/Ser2net.h"

namespace q418::platform {
namespace {

using namespace std::chrono_literals;
using q418::test::FreeLoopbackPort;
using q418::test::LoopbackClient;
using q418::test::PtyPair;
using q418::test::Ser2net;
using q418::test::WaitFor;
using q418::test::WaitQuietly;

// The string's own length decides how much is copied. A std::string argument keeps its zero bytes,
// while a plain literal converts through its terminator and would stop at the first zero.
std::vector<std::uint8_t> Bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// What the server end of the pair has received so far.
std::string DrainServer(int fd) {
  // MSG_DONTWAIT ends the loop as soon as the socket is empty, so this returns what is already
  // there and waits for nothing. The checks built on it need the device to have sent its reply
  // before Attach, Read or Write returns.
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  return got;
}

// The device on one end of a socket pair, the test as the server on the other.
struct PairedDevice {
  explicit PairedDevice(NetworkFraming framing, DeviceSettings settings = {}) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    // This end stays with the test as a bare descriptor, while the other passes into the device
    // through UniqueFd. That is why the destructor closes just this one by hand.
    server = fds[1];
    device.Attach(UniqueFd(fds[0]), framing, settings, "pair");
    // Taking the opening negotiation out here leaves later DrainServer calls with the replies to
    // the test's own chunks.
    greeting = DrainServer(server);
  }
  ~PairedDevice() {
    device.Close();
    // A test that closes the server end itself sets it to -1, so that it is not closed a second
    // time here.
    if (server >= 0) ::close(server);
  }
  // Sends a chunk as the server and reads what the device makes of it. A
  // chunk of framing alone must read as "nothing yet", never as an end.
  std::string Deliver(const std::string& chunk) {
    // An empty chunk sends nothing, which makes Deliver("") a plain read of whatever is still
    // pending.
    EXPECT_EQ(::send(server, chunk.data(), chunk.size(), 0), static_cast<ssize_t>(chunk.size()));
    std::string data;
    std::array<std::uint8_t, 4096> buf{};
    // Reads on until the device has nothing more, so each chunk is fully digested before the
    // caller sends the next. That keeps the cuts between chunks where the table puts them.
    for (;;) {
      const IoResult r = device.Read(buf);
      if (r.err != 0) {
        EXPECT_TRUE(r.WouldBlock()) << r.err;
        return data;
      }
      EXPECT_GT(r.bytes, 0u) << "an end of input while the server is there";
      // Without this return an end of input would loop forever, since EXPECT_GT records the
      // failure but does not stop the function.
      if (r.bytes == 0) return data;
      data.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.bytes));
    }
  }
  NetworkSerialDevice device;
  int server = -1;
  std::string greeting;
};

const std::string kIac = "\xFF";
// The braces build the string from three separate characters, so an option numbered zero, as
// binary is in Telnet, stays in the string instead of ending it.
std::string Cmd(std::uint8_t verb, std::uint8_t option) {
  return {'\xFF', static_cast<char>(verb), static_cast<char>(option)};
}
// Wraps a COM-PORT-OPTION body (option 0x2C) between IAC SB and IAC SE. The body goes in as given:
// a 0xFF in it is not doubled, which one row below uses on purpose.
std::string Sub(std::string body) {
  return "\xFF\xFA\x2C" + body + "\xFF\xF0";
}

// Each row plays a server's bytes to a fresh device and checks four things: the line data that
// comes out, the bytes sent back, the counters, and that framing alone does not look like an end
// of input.
TEST(TelnetComPort, ServerBytesTable) {
  using namespace telnet;
  DeviceSettings settings;
  settings.baud = 115200;
  settings.dtr = true;
  settings.rts = false;
  // The expected order is baud, data size, parity, stop size, flow control, DTR, RTS and the
  // line-state mask. 115200 is 0x0001C200, sent high byte first, and its zero bytes are why the
  // length 5 is spelled out. DTR on gives 05 08 and RTS off gives 05 0C. The mask 0x1E is
  // 2+4+8+16: overrun, parity, framing and break.
  const std::string settingsSent =
      Sub(std::string("\x01\x00\x01\xC2\x00", 5)) + Sub("\x02\x08") + Sub("\x03\x01") +
      Sub("\x04\x01") + Sub("\x05\x01") + Sub("\x05\x08") + Sub("\x05\x0C") + Sub("\x0A\x1E");
  struct Row {
    const char* what;
    std::vector<std::string> chunks;  // as the server sends them, one read each
    std::string data;                 // line bytes the device reads
    std::string reply;                // what the device sends back
    LineCounters counters{};
  };
  // The cut rows check that parser state survives between reads. For "A" FF | FF "B" | FF | FF,
  // the first read yields A and holds the IAC, the second completes it to 0xFF and adds B, the
  // third yields nothing, and the fourth completes another 0xFF. Line state 0x0A is 2+8, so one
  // overrun and one framing error are counted, while 0xFF counts one of each of the four kinds.
  const Row rows[] = {
      {"binary agreed both ways: its acknowledgements are not answered",
       {Cmd(kDo, kBinary) + Cmd(kWill, kBinary)}, "", ""},
      {"a server's opening: go-aheads off accepted, its echo refused",
       {Cmd(kWill, kSuppressGoAhead) + Cmd(kDo, kSuppressGoAhead) + Cmd(kWill, kEcho) +
        Cmd(kDont, kEcho) + Cmd(kDo, kBinary) + Cmd(kWill, kBinary)},
       "", Cmd(kDo, kSuppressGoAhead) + Cmd(kWill, kSuppressGoAhead) + Cmd(kDont, kEcho)},
      {"unknown options refused", {Cmd(kDo, 24) + Cmd(kWill, 31)}, "", Cmd(kWont, 24) + Cmd(kDont, 31)},
      {"DO COM-PORT sends the line settings", {Cmd(kDo, kComPort)}, "", settingsSent},
      {"DONT COM-PORT withdraws ours", {Cmd(kDont, kComPort)}, "", Cmd(kWont, kComPort)},
      {"IAC IAC cut between two reads is one 0xFF",
       {"A" + kIac, kIac + "B", kIac, kIac}, "A\xFF" "B\xFF", ""},
      {"a negotiation cut after its IAC and after its verb",
       {"x" + kIac, "\xFB", "\x03y"}, "xy", Cmd(kDo, kSuppressGoAhead)},
      {"a line-state notice split over two reads",
       {"a\xFF\xFA\x2C\x6A", "\x0A\xFF\xF0" "b"}, "ab", "", {0, 1, 0, 1, 0}},
      {"an escaped 0xFF inside a subnegotiation, cut between its IACs",
       {"\xFF\xFA\x2C\x6A\xFF", "\xFF\xFF\xF0z"}, "z", "", {0, 1, 1, 1, 1}},
      {"the baud acknowledgement carries 0xFF bytes undoubled",
       {Sub(std::string("\x65\x00\x00\xFF\xFF\x00", 6)) + "ok"}, "ok", ""},
      {"NOP and go-ahead carry nothing", {"a\xFF\xF1" "b\xFF\xF9" "c"}, "abc", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new device for each row, so that a half-read command or a count from one row cannot leak
    // into the next.
    PairedDevice pair(NetworkFraming::Rfc2217, settings);
    // The opening merely offers COM-PORT. The line settings must not appear yet, as they wait for
    // the server's DO.
    EXPECT_EQ(pair.greeting, Cmd(kWill, kBinary) + Cmd(kDo, kBinary) + Cmd(kWill, kComPort));
    std::string data;
    for (const std::string& chunk : row.chunks) data += pair.Deliver(chunk);
    EXPECT_EQ(data, row.data);
    // Replies are gathered over all chunks of the row and compared as one string, so their order
    // counts too.
    EXPECT_EQ(DrainServer(pair.server), row.reply);
    const std::optional<LineCounters> c = pair.device.Counters();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->overrun, row.counters.overrun);
    EXPECT_EQ(c->parity, row.counters.parity);
    EXPECT_EQ(c->frame, row.counters.frame);
    EXPECT_EQ(c->brk, row.counters.brk);
  }
}

// What the server agrees and confirms decides the open: binary both ways and
// all four line settings as asked; anything else is named.
TEST(TelnetComPort, ConfirmationsAndRefusals) {
  using namespace telnet;
  DeviceSettings asked;
  asked.baud = 115200;
  const std::string binary = Cmd(kDo, kBinary) + Cmd(kWill, kBinary);
  // Builds the server's answers, whose codes are the client's own plus 100: 0x65 answers 0x01, and
  // so on up to 0x68. The baud rate goes high byte first, so 300 becomes 00 00 01 2C.
  auto acks = [](std::uint32_t baud, char dataSize, char parity, char stop) {
    const std::string b{static_cast<char>(baud >> 24), static_cast<char>(baud >> 16),
                        static_cast<char>(baud >> 8), static_cast<char>(baud)};
    return Sub("\x65" + b) + Sub(std::string("\x66") + dataSize) +
           Sub(std::string("\x67") + parity) + Sub(std::string("\x68") + stop);
  };
  struct Row {
    const char* what;
    std::string server;
    // Confirmed means that everything has been answered and binary agreed, not that the values
    // match. A server that sets 300 instead of 115200 is confirmed and has a difference as well.
    bool confirmed;
    std::string difference;
    std::string unconfirmed;
    bool comPortRefused = false;
    bool binaryRefused = false;
  };
  // Difference and unconfirmed are independent lists. With binary agreed and just a parity answer
  // of 5, the parity is already reported as space instead of none, while the three unanswered
  // settings are still listed as missing. Both lists keep a fixed order, whatever order the
  // answers came in.
  const Row rows[] = {
      {"all as asked", binary + acks(115200, 8, 1, 1), true, "", ""},
      {"nothing yet", "", false, "",
       "binary mode from the server, binary mode to the server, baud rate, data size, parity, "
       "stop size"},
      {"binary only one way", Cmd(kDo, kBinary) + acks(115200, 8, 1, 1), false, "",
       "binary mode from the server"},
      {"three settings of four", binary + Sub(std::string("\x65\x00\x01\xC2\x00", 5)) +
       Sub("\x66\x08") + Sub("\x67\x01"), false, "", "stop size"},
      {"another baud rate", binary + acks(300, 8, 1, 1), true, "baud rate 115200 asked, 300 set", ""},
      {"every setting other", binary + acks(9600, 7, 3, 2), true,
       "baud rate 115200 asked, 9600 set; data size 8 asked, 7 set; parity none asked, even set; "
       "stop size 1 asked, 2 set", ""},
      {"a difference is known before the rest", binary + Sub("\x67\x05"), false,
       "parity none asked, space set", "baud rate, data size, stop size"},
      {"COM-PORT refused (WONT is his side, DONT ours)",
       binary + Cmd(kWont, kComPort) + Cmd(kDont, kComPort), false, "",
       "baud rate, data size, parity, stop size", true},
      {"binary refused", Cmd(kDont, kBinary) + Cmd(kWill, kBinary), false, "",
       "binary mode to the server, baud rate, data size, parity, stop size", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::uint8_t> data, reply;
    ComPortClient client(asked, true);
    // Feeds the protocol client directly, without a socket, and hands it the whole server answer
    // at once.
    client.Feed(Bytes(row.server), data, reply);
    EXPECT_EQ(client.SettingsConfirmed(), row.confirmed);
    EXPECT_EQ(client.ConfirmedDifference(), row.difference);
    EXPECT_EQ(client.Unconfirmed(), row.unconfirmed);
    EXPECT_EQ(client.ComPortRefused(), row.comPortRefused);
    EXPECT_EQ(client.BinaryRefused(), row.binaryRefused);
    // The rows hold framing and nothing else, so no byte of them may leak out as line data.
    EXPECT_TRUE(data.empty());
  }
}

TEST(TelnetComPort, WritesDoubleIacAndCountSourceBytes) {
  PairedDevice pair(NetworkFraming::Rfc2217);
  // The literal is split after \xFF because a hex escape takes in all hex digits that follow, and
  // "a" is one.
  const std::string line = "\xFF" "a\xFF\xFF";
  const IoResult r = pair.device.Write(Bytes(line));
  EXPECT_EQ(r.err, 0);
  // Seven bytes go over the wire, as three of the four are doubled, yet the result must be 4. The
  // caller counts in its own bytes and would otherwise skip data after a partial write.
  EXPECT_EQ(r.bytes, line.size());
  EXPECT_EQ(DrainServer(pair.server), "\xFF\xFF" "a\xFF\xFF\xFF\xFF");

  // A send the socket cut: whole source bytes, and whether it fell inside a pair.
  struct Row {
    std::size_t sent;
    std::size_t whole;
    bool half;
  };
  const std::vector<std::uint8_t> source = Bytes("a\xFF" "b");  // escaped: a FF FF b
  // On the wire the source is a FF FF b. Two bytes sent cover a and half of the pair, so one
  // source byte is whole and half is true. The third byte completes the pair and makes it two.
  for (const Row& row : {Row{0, 0, false}, Row{1, 1, false}, Row{2, 1, true}, Row{3, 2, false},
                         Row{4, 3, false}}) {
    SCOPED_TRACE(row.sent);
    // Starts at the opposite of the expected value, so a function that left it unset would fail
    // the row.
    bool half = !row.half;
    EXPECT_EQ(telnet::SourceBytesSent(source, row.sent, half), row.whole);
    EXPECT_EQ(half, row.half);
  }

  // Raw framing passes 0xFF as it is, and a closed peer reads as the end.
  PairedDevice raw(NetworkFraming::Raw);
  EXPECT_EQ(raw.greeting, "");
  EXPECT_EQ(raw.device.Write(Bytes("\xFF\xFF")).bytes, 2u);
  EXPECT_EQ(DrainServer(raw.server), "\xFF\xFF");
  EXPECT_EQ(raw.Deliver("\xFF" "x"), "\xFF" "x");
  EXPECT_FALSE(raw.device.Counters().has_value()) << "no line-state reports without RFC 2217";
  ::close(raw.server);
  // Tells the destructor that this end is gone. A second close could hit an unrelated descriptor
  // that has since been given the same number.
  raw.server = -1;
  std::array<std::uint8_t, 16> buf{};
  const IoResult end = raw.device.Read(buf);
  // Zero bytes without an error is the end of input. An empty but living connection reports a
  // would-block error instead, as Deliver relies on.
  EXPECT_EQ(end.bytes, 0u);
  EXPECT_EQ(end.err, 0);
}

// A reader resting through a block must not be woken by the bytes that come
// meanwhile (that is what the rest saves), only by its time or a Wake.
TEST(NetworkSerialDevice, RestIgnoresArrivingBytesAndEndsOnWake) {
  PairedDevice pair(NetworkFraming::Raw);
  // The bytes are waiting before the rest begins, so a rest that also watched for input would
  // return at once and fail the lower time limit below.
  ASSERT_EQ(::send(pair.server, "abc", 3, 0), 3);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(pair.device.RestReader(30ms), WaitResult::Ready);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 30ms);
  EXPECT_EQ(pair.device.WaitInput(true), WaitResult::Ready) << "the bytes are still there";

  std::thread waker([&] {
    std::this_thread::sleep_for(20ms);
    pair.device.Wake(WaitChannel::Reader);
  });
  // The rest is far longer than the waker's delay, so Woken shows that the Wake ended it. Were the
  // Wake lost, the rest would run out and return Ready.
  EXPECT_EQ(pair.device.RestReader(60s), WaitResult::Woken);
  waker.join();
  // Neither rest took anything from the socket, so all three bytes are still to be read.
  EXPECT_EQ(pair.Deliver(""), "abc");
}

TEST(NetworkPortName, Table) {
  struct Row {
    const char* name;
    bool valid;
    NetworkFraming framing;
    const char* address;
    long boundMs;  // the URL's open bound; 0: none
  };
  // The timeout is in seconds and kept in milliseconds, so 0.25 becomes 250. 300 is accepted and
  // 301 is not, 0.05 is too short, and 1.2345 is finer than a millisecond. An IPv6 address needs
  // its brackets, because in ::1:4001 the port cannot be told from the address.
  const Row rows[] = {
      {"rfc2217://127.0.0.5:2001", true, NetworkFraming::Rfc2217, "127.0.0.5:2001", 0},
      {"RFC2217://localhost:7000/", true, NetworkFraming::Rfc2217, "localhost:7000", 0},
      {"tcp://127.0.0.1:4001", true, NetworkFraming::Raw, "127.0.0.1:4001", 0},
      {"socket://[::1]:4001", true, NetworkFraming::Raw, "[::1]:4001", 0},
      {"rfc2217://far.example:2001?timeout=20", true, NetworkFraming::Rfc2217, "far.example:2001", 20000},
      {"tcp://[::1]:4001/?timeout=0.25", true, NetworkFraming::Raw, "[::1]:4001", 250},
      {"tcp://127.0.0.1:4001?timeout=300", true, NetworkFraming::Raw, "127.0.0.1:4001", 300000},
      {"tcp://127.0.0.1:4001?timeout=0.05", false, {}, "", 0},
      {"tcp://127.0.0.1:4001?timeout=301", false, {}, "", 0},
      {"tcp://127.0.0.1:4001?timeout=1.2345", false, {}, "", 0},
      {"tcp://127.0.0.1:4001?timeout=", false, {}, "", 0},
      {"tcp://127.0.0.1:4001?timeout=-1", false, {}, "", 0},
      {"tcp://127.0.0.1:4001?baud=9600", false, {}, "", 0},
      {"tcp://127.0.0.1?timeout=2", false, {}, "", 0},
      {"tcp://127.0.0.1", false, {}, "", 0},
      {"tcp://127.0.0.1:0", false, {}, "", 0},
      {"tcp://127.0.0.1:65536", false, {}, "", 0},
      {"tcp://:4001", false, {}, "", 0},
      {"tcp://::1:4001", false, {}, "", 0},
      {"telnet://127.0.0.1:23", false, {}, "", 0},
      {"/dev/ttyUSB0", false, {}, "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto name = ParseNetworkPortName(row.name);
    ASSERT_EQ(name.has_value(), row.valid);
    // Refused rows carry mere fillers in the remaining columns, so there is nothing more to
    // compare.
    if (!name) continue;
    EXPECT_EQ(name->framing, row.framing);
    EXPECT_EQ(name->Address(), row.address);
    EXPECT_EQ(name->openBound.value_or(std::chrono::milliseconds(0)).count(), row.boundMs);
  }
  // This asks about the form alone: a URL with an unsupported scheme still looks like one,
  // although the table above shows that it does not parse.
  EXPECT_TRUE(LooksLikeUrl("telnet://127.0.0.1:23"));
  EXPECT_FALSE(LooksLikeUrl("/dev/pts/3"));
}

// ---- through ser2net ----

std::string AllBytesTwice() {
  // Two falling runs from 255 to 0 and then 64 bytes of 0xFF make 576 bytes. The closing run is
  // the hard case for Telnet, where it doubles to 128.
  std::string all;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 256; ++i) all += static_cast<char>(255 - i);
  return all + std::string(64, '\xFF');
}

// The port under test talks to ser2net over loopback, and ser2net talks to the pseudo-terminal,
// whose master end the tests use as the attached device. Members are destroyed in reverse order,
// so the port goes before the server and the server before the terminal.
class Ser2netPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port.SetBaud(115200);
    port.OnPortClose = [this](TComPort&) { ++closeEvents; };
  }
  std::string OwnerRead(std::size_t count) { return q418::test::OwnerRead(port, count); }
  EComPort OpenFailure(TComPort& p) {
    try {
      p.SetOpen(true);
    } catch (const EComPort& e) {
      // Returns the exception by value, so that tests can check its kind and text after the
      // handler has ended.
      return e;
    }
    // FAIL returns without a value and cannot be used in a function that returns one, hence
    // ADD_FAILURE and a dummy result.
    ADD_FAILURE() << "opened";
    return EComPort(PortErrorKind::None, "");
  }

  // Serves the pty in the mode; the previous server goes first.
  Ser2net& Serve(Ser2net::Mode mode) {
    // Needed before the assignment, which would build the new server while the old one still held
    // the terminal.
    server.reset();
    server = std::make_unique<Ser2net>(pty.SlaveName(), mode);
    return *server;
  }

  PtyPair pty;
  std::unique_ptr<Ser2net> server;
  TComPort port;
  int closeEvents = 0;
};

TEST_F(Ser2netPortTest, EveryByteValueBothWaysAndTheTraceHoldsLineBytes) {
  // The process id keeps test processes that run at the same time out of each other's log.
  const std::string log = ::testing::TempDir() + "net-trace-" + std::to_string(::getpid()) + ".log";
  for (const Ser2net::Mode mode : {Ser2net::Mode::Rfc2217, Ser2net::Mode::Raw}) {
    const std::string url = Serve(mode).Url();
    SCOPED_TRACE(url);
    // Starts each mode without a log, so that text from the first mode cannot satisfy the checks
    // of the second.
    std::remove(log.c_str());
    port.SetDevicePath(url);
    port.SetLogName(log);
    port.SetOpen(true);
    port.SetLogging(TTraceLogState::tlOn);
    const std::string bytes = AllBytesTwice();
    port.SendBytes(bytes);
    EXPECT_EQ(pty.Read(bytes.size()), bytes);
    pty.Write(bytes);
    EXPECT_EQ(OwnerRead(bytes.size()), bytes);
    // A marker for the trace search. In the bulk data 0x41 comes after 0x42, and 0x42 after 0x43,
    // so "FF 41" and "FF 42" point to these short pairs.
    port.SendBytes("\xFF" "A");
    EXPECT_EQ(pty.Read(2), "\xFF" "A");
    pty.Write("\xFF" "B");
    EXPECT_EQ(OwnerRead(2), "\xFF" "B");
    port.SetLogging(TTraceLogState::tlDump);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("FF 41"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("FF 42"), std::string::npos) << text.str();
    // A trace taken below the Telnet layer would show the doubled form, FF FF 41.
    EXPECT_EQ(text.str().find("FF FF 41"), std::string::npos) << "Telnet framing in the trace";
    EXPECT_EQ(text.str().find("FF FF 42"), std::string::npos) << "Telnet framing in the trace";
    // Closing here lets the next round replace the server without the port seeing it as a lost
    // device.
    port.SetOpen(false);
  }
  std::remove(log.c_str());
}

TEST_F(Ser2netPortTest, LineSettingsReachTheDeviceThroughRfc2217) {
  auto termiosOf = [&] {
    termios t{};
    ::tcgetattr(pty.Master(), &t);  // a pty master reports its slave's settings
    return t;
  };
  // Two rates, so that a terminal which merely kept its former speed cannot pass both rounds.
  for (const std::uint32_t baud : {19200u, 57600u}) {
    SCOPED_TRACE(baud);
    port.SetDevicePath(Serve(Ser2net::Mode::Rfc2217).Url());
    // Set while the port is closed, so the rate is part of what the open negotiates.
    port.SetBaud(baud);
    port.SetOpen(true);
    const speed_t want = baud == 19200 ? B19200 : B57600;
    // ser2net acknowledges before it sets: wait for the device to follow.
    EXPECT_TRUE(WaitQuietly([&] { const termios t = termiosOf();
      return ::cfgetospeed(&t) == want; }));
    const termios t = termiosOf();
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
    port.SendBytes("VER\r");
    EXPECT_EQ(pty.Read(4), "VER\r");
    port.SetOpen(false);
  }
}

TEST_F(Ser2netPortTest, RefusalsAreClearAndQuick) {
  // A second client of a served port: in use.
  for (const Ser2net::Mode mode : {Ser2net::Mode::Rfc2217, Ser2net::Mode::Raw}) {
    const std::string url = Serve(mode).Url();
    SCOPED_TRACE(url);
    // Holds the server's one connection for the rest of the round, which is what makes the port's
    // own attempt come second.
    LoopbackClient first(server->Port());
    ASSERT_TRUE(first.Connected());
    port.SetDevicePath(url);
    const EComPort e = OpenFailure(port);
    EXPECT_EQ(e.Kind(), PortErrorKind::InUse) << e.what();
    EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
    EXPECT_FALSE(port.Open());
  }
  // Nobody listening: refused at once, naming the address.
  const int closed = FreeLoopbackPort();
  for (const std::string scheme : {"rfc2217://", "tcp://"}) {
    port.SetDevicePath(scheme + "127.0.0.1:" + std::to_string(closed));
    const auto start = std::chrono::steady_clock::now();
    const EComPort e = OpenFailure(port);
    // Staying under the 5 s open bound tells a refusal from an attempt that ran out of time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(e.Kind(), PortErrorKind::NoDevice);
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(closed)), std::string::npos)
        << e.what();
  }
  // An open that failed was never open, so it must not announce a close.
  EXPECT_EQ(closeEvents, 0);
}

TEST_F(Ser2netPortTest, AnAddressThatNeverAnswersIsNamedWithinTheBound) {
  q418::test::SilentListener silent;
  const std::string address = "127.0.0.1:" + std::to_string(silent.Port());
  port.SetDevicePath("rfc2217://" + address);
  const auto start = std::chrono::steady_clock::now();
  const EComPort e = OpenFailure(port);
  const auto took = std::chrono::steady_clock::now() - start;
  // The limits leave room around the 5 s that the message names. The URL carries no timeout of its
  // own, so this is the default bound.
  EXPECT_GE(took, 4s) << "gave up before its bound";
  EXPECT_LT(took, 7s);
  EXPECT_EQ(e.Kind(), PortErrorKind::NoDevice);
  EXPECT_EQ(std::string(e.what()), "No answer from network port " + address + " within 5 s");
}

TEST_F(Ser2netPortTest, PresenceMeansAConnectionOpens) {
  PortMap map;
  const int closed = FreeLoopbackPort();
  // Four kinds of mapping: a live server, a closed address, a malformed URL and an ordinary device
  // path.
  map.SetOverride(3, Serve(Ser2net::Mode::Rfc2217).Url());
  map.SetOverride(4, "tcp://127.0.0.1:" + std::to_string(closed));
  map.SetOverride(5, "tcp://127.0.0.1");  // no port: never a port
  map.SetOverride(6, pty.SlaveName());
  std::vector<int> present;
  for (const auto& [n, found] : TComPort::PresentPorts(3, 6, map)) present.push_back(n);
  // The scan drops 4 because nothing accepts the connection there, whereas PortPresent below still
  // says yes to it on the strength of its name.
  EXPECT_EQ(present, (std::vector<int>{3, 6}));
  // Opening is tried on a well-formed name; its failure names the address.
  EXPECT_TRUE(TComPort::PortPresent(4, map));
  EXPECT_FALSE(TComPort::PortPresent(5, map));
}

TEST_F(Ser2netPortTest, ServerKilledTakesTheDeviceLostPath) {
  port.SetDevicePath(Serve(Ser2net::Mode::Rfc2217).Url());
  port.SetOpen(true);
  // A round trip first, so that the close seen later is the loss of a working connection and not a
  // late failure to open.
  port.SendBytes("VER\r");
  EXPECT_EQ(pty.Read(4), "VER\r");
  server->Kill();
  // The test does not close the port itself, so the event has to come from the port noticing the
  // loss.
  EXPECT_TRUE(WaitFor([&] { return closeEvents == 1; }, 10s));
  EXPECT_FALSE(port.Open());
}

}  // namespace
}  // namespace q418::platform
