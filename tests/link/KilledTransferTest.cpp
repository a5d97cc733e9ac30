// A program that dies mid-transfer (killed, or its machine lost power) closes
// its port without a word: no cancel reaches the Q418, which goes on with the
// transfer, repeating its block or waiting for ours, until its own time-out.
// The next open of the port must end that transfer, so that the first
// command is answered and not lost in it.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "LinkFixture.h"
#include "sim/SimXmodem.h"

namespace q418::link::test {
namespace {

using namespace std::chrono_literals;

// The port as the dying program held it: bytes out, bytes in with a bound,
// and a close with nothing sent before it.
class BareLine {
 public:
  explicit BareLine(const std::string& device) : fd_(::open(device.c_str(), O_RDWR | O_NOCTTY)) {
    if (fd_ < 0) return;
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd_, TCSANOW, &t);
  }
  ~BareLine() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool IsOpen() const { return fd_ >= 0; }
  void Send(std::string_view bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Reads until `count` bytes came or 5 s passed; returns what came.
  std::string Read(std::size_t count) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[2048];
      const ssize_t n = ::read(fd_, buf, std::min(sizeof buf, count - got.size()));
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
};

std::string FirstBlock(const std::string& payload) {
  std::string data = payload;
  data.resize(1024, '\x1A');
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  const std::uint16_t crc = sim::Crc16Xmodem({bytes, data.size()});
  std::string block{'\x02', '\x01', '\xFE'};
  block += data;
  block += static_cast<char>(crc >> 8);
  block += static_cast<char>(crc & 0xFF);
  return block;
}

constexpr std::string_view kOk = "OK\r\n\x1A";

struct KilledCase {
  const char* what;
  std::function<void(BareLine&)> dieDuring;
};

TEST_F(LinkTest, OpenEndsTheTransferThatAKilledProgramLeftRunning) {
  const KilledCase cases[] = {
      {"get, in the middle of its first block",
       [](BareLine& line) {
         line.Send("FILE PROG1.Q4I R\r\n");
         ASSERT_EQ(line.Read(kOk.size()), kOk);
         line.Send("C");
         ASSERT_EQ(line.Read(100).size(), 100u);
       }},
      {"get, before it asked for the first block",
       [](BareLine& line) {
         line.Send("FILE PROG1.Q4I R\r\n");
         ASSERT_EQ(line.Read(kOk.size()), kOk);
       }},
      {"put, after its first block",
       [](BareLine& line) {
         line.Send("FILE NEW.Q4I W\r\n");
         ASSERT_EQ(line.Read(kOk.size()), kOk);
         ASSERT_EQ(line.Read(1), "C");
         line.Send(FirstBlock("(HALF A PROGRAM)\r\n"));
         ASSERT_EQ(line.Read(1), "\x06");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The simulator's own time-outs far beyond the test: only a cancel ends
    // its transfer in time.
    sim::SimulatorOptions o;
    o.handshakeInterval = 30s;
    o.blockTimeout = 30s;
    o.transferTimeout = 30s;
    StartSim(o);
    link_->ClosePort();
    {
      BareLine line(device_);
      ASSERT_TRUE(line.IsOpen());
      c.dieDuring(line);
    }  // closed as a killed program's port is: nothing more on the line

    link_->OpenPort(1, 115200);
    EXPECT_NO_THROW(link_->CheckFileMode());
    std::string version;
    EXPECT_NO_THROW(link_->GetVersion(version));
    EXPECT_EQ(version, "Q418 V2.10 SIM");
    EXPECT_EQ(sim_->Stats().transfersAborted, 1u);
    EXPECT_FALSE(sim_->ReadFile("NEW.Q4I")) << "a half-sent file is not stored";
    EXPECT_NO_THROW(link_->GetFile("PROG1.Q4I", Path("PROG1.Q4I"), true));
    EXPECT_EQ(ReadAll(Path("PROG1.Q4I")), *sim_->ReadFile("PROG1.Q4I"));
  }
}

}  // namespace
}  // namespace q418::link::test
