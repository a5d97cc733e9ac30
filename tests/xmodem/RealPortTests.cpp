// Cancelling on the real port service: AbortTransfer on the owner thread
// while the port's threads run steps, and the port closing mid-transfer.
// Both must end with -6005, exactly one finish, and the cancel sequence on
// the line.
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "Rig.h"
#include "RealPortRig.h"
#include "xmodem/Messages.h"

namespace q418::xmodem::test {
namespace {

// A peer on the relay's side B that keeps a transfer going without end:
// as sender it answers every prompt with the next block, as receiver it
// acknowledges every block. It records whether the cancel sequence came.
class EndlessPeer {
 public:
  EndlessPeer(const std::string& tty, bool peerSends) : peerSends_(peerSends) {
    fd_ = ::open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd_, TCSANOW, &t);
    thread_ = std::thread([this] { Loop(); });
  }
  ~EndlessPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool SawCancel() {
    std::lock_guard lk(m_);
    return std::search(seen_.begin(), seen_.end(), CancelSequence.begin(), CancelSequence.end()) !=
           seen_.end();
  }

 private:
  void Write(const Bytes& b) {
    std::size_t off = 0;
    while (off < b.size() && !stop_) {
      const ssize_t n = ::write(fd_, b.data() + off, b.size() - off);
      if (n > 0) off += static_cast<std::size_t>(n);
      else ::poll(nullptr, 0, 1);
    }
  }
  void Loop() {
    bool started = peerSends_;
    auto lastPrompt = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    const Bytes data = RandomBytes(1024, 99);
    std::uint8_t number = 1;
    std::size_t blockLeft = 0;
    while (!stop_) {
      // As a receiver, prompt until the first block comes, as receivers do.
      if (!started && std::chrono::steady_clock::now() - lastPrompt > std::chrono::milliseconds(100)) {
        Write({HandshakeCrc});
        lastPrompt = std::chrono::steady_clock::now();
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      std::uint8_t buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      {
        std::lock_guard lk(m_);
        seen_.insert(seen_.end(), buf, buf + n);
        if (seen_.size() > 1 << 16) seen_.erase(seen_.begin(), seen_.end() - 64);
      }
      for (ssize_t i = 0; i < n; ++i) {
        const std::uint8_t b = buf[i];
        if (peerSends_) {
          if (b == HandshakeCrc || b == ACK) Write(MakeBlock(number++, data));
        } else if (blockLeft > 0) {
          if (--blockLeft == 0) Write({ACK});
        } else if (b == STX || b == SOH) {
          started = true;
          blockLeft = (b == STX ? 1024 : 128) + 4;
        } else if (b == EOT) {
          Write({ACK});
        }
      }
    }
  }

  int fd_ = -1;
  bool peerSends_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  Bytes seen_;
  std::thread thread_;
};

TEST(RealPort, AbortAndPortCloseMidTransfer) {
  for (bool engineSends : {false, true}) {
    for (bool viaClose : {false, true}) {
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(std::string(engineSends ? "send" : "receive") + (viaClose ? " close" : " abort") +
                     " round " + std::to_string(round));
        TempDir dir;
        RealPortRig rig;
        EndlessPeer peer(rig.relay.PathB(), !engineSends);
        if (engineSends) {
          WriteFile(dir / "BIG", RandomBytes(16 << 20, 3));
          rig.proto.SetFileMask((dir / "BIG").string());
          rig.proto.BeginTransmit();
        } else {
          rig.proto.SetFileName((dir / "IN").string());
          rig.proto.BeginReceive();
        }
        const std::int64_t mark = 20000 + round * 7000;
        ASSERT_TRUE(PumpUntil([&] { return rig.proto.BytesDone() > mark; }, 20000));
        ASSERT_TRUE(rig.proto.TransferBusy());
        if (viaClose)
          rig.port.SetOpen(false);
        else
          rig.proto.AbortTransfer();
        ASSERT_TRUE(rig.WaitFinish(5000)) << "no finish";
        EXPECT_EQ(rig.finishes, std::vector<int>{ecode::Cancelled});
        EXPECT_FALSE(rig.proto.TransferBusy());
        if (!viaClose) {
          EXPECT_TRUE(PumpUntil([&] { return peer.SawCancel(); }, 3000)) << "no cancel sequence";
        }
        // Nothing more arrives later.
        PumpUntil([] { return false; }, 100);
        EXPECT_EQ(rig.finishes.size(), 1u);
      }
    }
  }
}

}  // namespace
}  // namespace q418::xmodem::test
