// The receiver on real lines, its sender played byte by byte by the test: a
// block that lost a byte is asked for again once the line has gone quiet, long
// before the block wait; a block whose bytes keep coming is never cut, however
// slowly they come (a slow line) or in whatever bursts (a network port).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Rig.h"
#include "RealPortRig.h"
#include "tests/support/PtyPair.h"
#include "tests/support/Ser2net.h"

namespace q418::xmodem::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const Bytes D1 = RandomBytes(1024, 21);

// The sending side on a file descriptor (the relay's side B, a pty master
// behind a network serial server): every wait is bounded.
class LineSender {
 public:
  explicit LineSender(int fd) : fd_(fd) {}

  // The next byte from the receiver, or -1 after `bound`.
  int Next(milliseconds bound) {
    const auto end = Clock::now() + bound;
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      std::uint8_t b = 0;
      if (::read(fd_, &b, 1) == 1) return b;
    }
    return -1;
  }
  // The block in pieces of `piece` bytes with `pause` between them.
  void Send(const Bytes& bytes, std::size_t piece = SIZE_MAX, milliseconds pause = {}) {
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t n = std::min(piece, bytes.size() - at);
      Write(bytes.data() + at, n);
      at += n;
      if (at < bytes.size()) std::this_thread::sleep_for(pause);
    }
  }

 private:
  void Write(const std::uint8_t* data, std::size_t n) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (n > 0 && Clock::now() < end) {
      const ssize_t w = ::write(fd_, data, n);
      if (w > 0) {
        data += w;
        n -= static_cast<std::size_t>(w);
      } else {
        ::poll(nullptr, 0, 1);
      }
    }
  }
  int fd_;
};

int OpenRaw(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// What the sender saw, in order, and how long the receiver took to answer
// the block that lost a byte.
struct SenderLog {
  Bytes replies;
  milliseconds shortBlockAnswer{-1};
};

// One block then the end: `first` is what goes out for block 1 on the 'C'
// (whole, or with a byte lost); a NAK gets the whole block again.
void PlaySender(LineSender& line, const Bytes& first, std::size_t piece, milliseconds pause,
                SenderLog& log) {
  if (line.Next(milliseconds(10000)) != HandshakeCrc) return;
  line.Send(first, piece, pause);
  const auto sent = Clock::now();
  for (;;) {
    const int r = line.Next(milliseconds(15000));
    if (r < 0) return;
    log.replies.push_back(static_cast<std::uint8_t>(r));
    if (r == ACK) break;
    if (r != NAK) continue;
    if (log.shortBlockAnswer.count() < 0)
      log.shortBlockAnswer = std::chrono::duration_cast<milliseconds>(Clock::now() - sent);
    line.Send(MakeBlock(1, D1), piece, pause);
  }
  for (int i = 0; i < 2; ++i) {
    line.Send({EOT});
    const int r = line.Next(milliseconds(15000));
    if (r < 0) return;
    log.replies.push_back(static_cast<std::uint8_t>(r));
  }
}

struct ReceiveRun {
  std::vector<int> finishes;
  Bytes file;
  SenderLog log;
};

// Receives one file on `port` while the sender plays on `fd`.
template <class RigT>
ReceiveRun Receive(RigT& rig, int fd, const Bytes& first, std::size_t piece, milliseconds pause) {
  TempDir dir;
  rig.proto.SetDestinationDirectory(dir.Path().string());
  rig.proto.SetFileName("GOT.BIN");
  ReceiveRun run;
  LineSender line(fd);
  std::thread sender([&] { PlaySender(line, first, piece, pause, run.log); });
  rig.proto.BeginReceive();
  const bool finished = rig.WaitFinish(60000);
  sender.join();
  EXPECT_TRUE(finished) << "no finish";
  run.finishes = rig.finishes;
  run.file = ReadFile(dir / "GOT.BIN");
  return run;
}

Bytes WithoutByte(Bytes b, std::size_t at) {
  b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
  return b;
}

// Bounds are generous (the suite runs under sanitizers, several at once):
// the point is "well under the 5 s block wait", not a speed.
TEST(QuietLine, LostByteIsAskedForAgainWellBeforeTheBlockWait) {
  RealPortRig rig;
  const int fd = OpenRaw(rig.relay.PathB());
  const ReceiveRun run = Receive(rig, fd, WithoutByte(MakeBlock(1, D1), 700), SIZE_MAX, {});
  ::close(fd);
  EXPECT_EQ(run.finishes, std::vector<int>{0});
  EXPECT_EQ(run.file, D1);
  EXPECT_EQ(run.log.replies, (Bytes{NAK, ACK, NAK, ACK}));
  EXPECT_GE(run.log.shortBlockAnswer.count(), 0);
  EXPECT_LT(run.log.shortBlockAnswer.count(), 2500);
}

// 1200 baud: a 1 KiB block takes 8.6 s on the line, more than the block wait.
TEST(QuietLine, SlowLineBlockLongerThanTheBlockWaitIsAccepted) {
  RealPortRig rig(1200);
  const int fd = OpenRaw(rig.relay.PathB());
  const ReceiveRun run = Receive(rig, fd, MakeBlock(1, D1), SIZE_MAX, {});
  ::close(fd);
  EXPECT_EQ(run.finishes, std::vector<int>{0});
  EXPECT_EQ(run.file, D1);
  EXPECT_EQ(run.log.replies, (Bytes{ACK, NAK, ACK}));
}

// A raw TCP port (a network serial server) that hands the block over in
// bursts with pauses shorter than the quiet gap.
struct NetworkRig : EngineOnPort {
  q418::test::PtyPair pty;
  q418::test::Ser2net server{pty.SlaveName(), q418::test::Ser2net::Mode::Raw};

  NetworkRig() { Attach(server.Url(), std::nullopt); }
  ~NetworkRig() { Detach(); }
};

TEST(QuietLine, NetworkPortBurstsWithPausesAreOneBlock) {
  NetworkRig rig;
  ASSERT_TRUE(rig.port.Open());
  const ReceiveRun run = Receive(rig, rig.pty.Master(), MakeBlock(1, D1), 260, milliseconds(200));
  EXPECT_EQ(run.finishes, std::vector<int>{0});
  EXPECT_EQ(run.file, D1);
  EXPECT_EQ(run.log.replies, (Bytes{ACK, NAK, ACK}));
}

}  // namespace
}  // namespace q418::xmodem::test
