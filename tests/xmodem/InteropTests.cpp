// Byte-for-byte interoperability with independent XMODEM-1K peers (the
// lrzsz programs and the python xmodem library) over pseudo-terminals and
// the real port service, both directions, across block-boundary sizes.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "Rig.h"
#include "RealPortRig.h"
#include "xmodem/Messages.h"

#ifndef Q418_XMODEM_PEER_SCRIPT
#error "the python peer script path is needed"
#endif

namespace q418::xmodem::test {
namespace {

enum class Tool { Lrzsz, Python };

struct PeerSetup {
  const char* name;
  Tool tool;
  bool engineSends;
  bool crc;  // the peer asks for CRC (engine sends) - always CRC when the engine receives
};

const std::size_t Sizes[] = {0, 1, 127, 128, 129, 1023, 1024, 1025, 8192, 256 * 1024 + 1, 1 << 20};

std::vector<std::string> PeerArgv(const PeerSetup& s, const std::string& tty, const std::string& file) {
  if (s.tool == Tool::Lrzsz) {
    if (s.engineSends) return s.crc ? std::vector<std::string>{"rx", "-b", "-c", file}
                                    : std::vector<std::string>{"rx", "-b", file};
    return {"sx", "-b", "-k", file};
  }
  std::vector<std::string> argv{"/usr/bin/python3", Q418_XMODEM_PEER_SCRIPT,
                                s.engineSends ? "recv" : "send", tty, file};
  if (!s.crc) argv.push_back("--checksum");
  return argv;
}

// What the peer wrote to its stderr (the Peer class keeps it in peer.log).
std::string PeerMessages(const TempDir& dir) {
  const Bytes log = ReadFile(dir / "peer.log");
  return std::string(log.begin(), log.end());
}

// The received file is the sent bytes followed by nothing but 0x1A fill.
::testing::AssertionResult HoldsWithFill(const Bytes& got, const Bytes& sent) {
  if (got.size() < sent.size())
    return ::testing::AssertionFailure() << "short: " << got.size() << " of " << sent.size();
  if (!std::equal(sent.begin(), sent.end(), got.begin()))
    return ::testing::AssertionFailure() << "data differs";
  for (std::size_t i = sent.size(); i < got.size(); ++i)
    if (got[i] != FillByte) return ::testing::AssertionFailure() << "byte " << i << " is not fill";
  if (got.size() - sent.size() >= 1024)
    return ::testing::AssertionFailure() << "more fill than one block: " << got.size() - sent.size();
  return ::testing::AssertionSuccess();
}

class Interop : public ::testing::TestWithParam<PeerSetup> {};

bool Installed(const std::string& command) {
  return std::system(("( " + command + " ) >/dev/null 2>&1").c_str()) == 0;
}

TEST(InteropPeers, AreInstalled) {
  EXPECT_TRUE(Installed("command -v sx && command -v rx")) << "lrzsz is missing";
  EXPECT_TRUE(Installed("/usr/bin/python3 -c 'import xmodem, serial'"))
      << "python3-xmodem or python3-serial is missing";
}

TEST_P(Interop, EveryBlockBoundarySize) {
  const PeerSetup& s = GetParam();
  ASSERT_TRUE(s.tool == Tool::Lrzsz ? Installed("command -v sx && command -v rx")
                                    : Installed("/usr/bin/python3 -c 'import xmodem, serial'"))
      << "peer missing";
  int eotAckLost = 0;
  for (std::size_t size : Sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    TempDir dir;
    // rx discards its input right after writing each ACK; on a pty, where
    // the answer takes no line time, a block sent at once is often cut by
    // that and repeated after rx's time-out (seconds each). A real line's
    // delay keeps the block after the discard: 2 ms before each block.
    const bool rxReceives = s.tool == Tool::Lrzsz && s.engineSends;
    RealPortRig rig(0, rxReceives ? std::chrono::milliseconds(2) : std::chrono::milliseconds(0));
    const Bytes data = RandomBytes(size, static_cast<unsigned>(size) + 17);
    const bool ttyStdio = s.tool == Tool::Lrzsz;
    if (s.engineSends) {
      WriteFile(dir / "SRC.BIN", data);
      rig.proto.SetFileMask((dir / "SRC.BIN").string());
      // The receiver speaks first; bytes that came before the start would be
      // discarded, so the engine starts before the peer does.
      rig.proto.BeginTransmit();
      Peer peer(PeerArgv(s, rig.relay.PathB(), "got.bin"), rig.relay.PathB(), dir.Path().string(), ttyStdio);
      const auto exit = peer.Wait(60000);
      ASSERT_TRUE(exit.has_value()) << "peer did not end";
      // A receiver answers the EOT before it ends; give its answer time to
      // cross the relay.
      const bool finished = rig.WaitFinish(1000);
      if (!finished) {
        rig.proto.AbortTransfer();
        ASSERT_TRUE(rig.WaitFinish(3000));
      }
      EXPECT_EQ(*exit, 0) << "peer's messages:\n" << PeerMessages(dir);
      if (finished) {
        EXPECT_EQ(rig.finishes, std::vector<int>{0}) << MessageForCode(rig.finishes.at(0));
      } else {
        // rx sometimes ends without its ACK of the EOT reaching the line; the
        // engine then waits on as specified and is aborted here.
        EXPECT_EQ(s.tool, Tool::Lrzsz) << "the EOT was not acknowledged";
        EXPECT_EQ(rig.finishes, std::vector<int>{ecode::Cancelled});
        ++eotAckLost;
      }
      if (size == 0) {
        // rx takes an EOT at once. The python receiver takes no EOT before a
        // first block and asks again: it gets one 128-byte block of fill,
        // which a get cuts away.
        const bool written = std::filesystem::exists(dir / "got.bin");
        if (s.tool == Tool::Lrzsz) {
          EXPECT_TRUE(!written || ReadFile(dir / "got.bin").empty()) << "no block before the EOT";
        } else {
          ASSERT_TRUE(written);
          EXPECT_EQ(ReadFile(dir / "got.bin"), Bytes(128, FillByte));
        }
        continue;
      }
      EXPECT_TRUE(HoldsWithFill(ReadFile(dir / "got.bin"), data));
    } else {
      WriteFile(dir / "src.bin", data);
      rig.proto.SetDestinationDirectory(dir.Path().string());
      rig.proto.SetFileName("GOT.BIN");
      Peer peer(PeerArgv(s, rig.relay.PathB(), "src.bin"), rig.relay.PathB(), dir.Path().string(), ttyStdio);
      // The python peer opens the device itself: the handshake must come
      // after that, or it waits out a 10 s handshake period.
      if (s.tool == Tool::Python) {
        ASSERT_TRUE(PumpUntil([&] { return std::filesystem::exists(dir / "peer.ready"); }, 10000));
      }
      rig.proto.BeginReceive();
      ASSERT_TRUE(rig.WaitFinish(30000)) << "no finish";
      const auto exit = peer.Wait(15000);
      ASSERT_TRUE(exit.has_value()) << "peer did not end";
      EXPECT_EQ(rig.finishes, std::vector<int>{0}) << MessageForCode(rig.finishes.at(0));
      EXPECT_EQ(*exit, 0) << "peer's messages:\n" << PeerMessages(dir);
      EXPECT_TRUE(HoldsWithFill(ReadFile(dir / "GOT.BIN"), data));
      EXPECT_EQ(rig.proto.FileBytes(), static_cast<std::int64_t>(ReadFile(dir / "GOT.BIN").size()));
    }
  }
  if (eotAckLost > 0) std::cout << s.name << ": EOT acknowledgement lost " << eotAckLost << " times\n";
}

const PeerSetup Setups[] = {
    {"LrzszReceivesCrc", Tool::Lrzsz, true, true},
    {"LrzszReceivesChecksum", Tool::Lrzsz, true, false},
    {"LrzszSends", Tool::Lrzsz, false, true},
    {"PythonReceivesCrc", Tool::Python, true, true},
    {"PythonReceivesChecksum", Tool::Python, true, false},
    {"PythonSends", Tool::Python, false, true},
};

void PrintTo(const PeerSetup& s, std::ostream* os) { *os << s.name; }
std::string SetupName(const ::testing::TestParamInfo<PeerSetup>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Peers, Interop, ::testing::ValuesIn(Setups), SetupName);

}  // namespace
}  // namespace q418::xmodem::test
