// Starting, cancelling and finishing transfers on the fake port: the common
// start, the file search, properties, progress figures, failures of the
// local file and of the port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include "Rig.h"
#include "xmodem/Messages.h"

namespace q418::xmodem::test {
namespace {

Bytes CancelBytes() { return Bytes(CancelSequence.begin(), CancelSequence.end()); }

// The size test comes first because stepping back from the end of a shorter b would leave the
// buffer.
bool EndsWith(const Bytes& b, const Bytes& tail) {
  return b.size() >= tail.size() && std::equal(tail.begin(), tail.end(), b.end() - tail.size());
}

TEST(Framework, ClosedPortEndsAtOnceWithoutAByte) {
  Rig rig;
  rig.port.open = false;
  WriteFile(rig.dir / "f", Bytes(10, 1));
  rig.engine->SetFileMask((rig.dir / "f").string());
  // true starts a send; the receive tests pass false. The file exists, so the closed port is the
  // only reason to end here.
  rig.engine->Begin(true);
  EXPECT_EQ(rig.host.finishes, std::vector<int>{ecode::NotOpen});
  EXPECT_TRUE(rig.port.writes.empty());
  EXPECT_FALSE(rig.port.Attached());
}

TEST(Framework, MissingPortThrowsAndStartsNothing) {
  RecordingHost host;
  auto engine = std::make_shared<Engine>(host);
  engine->SetProtocolType(TProtocolType::ptXmodem1K);
  try {
    // Without a port the failure comes back as an exception, not as a queued finish, so the caller
    // must be ready for both ways.
    engine->Begin(true);
    FAIL() << "no exception";
  } catch (const ETransferProtocol& e) {
    EXPECT_EQ(e.Code, -1005);
  }
  EXPECT_TRUE(host.finishes.empty());
}

TEST(Framework, NoTriggerSlotEndsWith5001) {
  Rig rig;
  // Three slots are fewer than a start needs. The receive must end before its handshake goes out,
  // and without a cancel sequence, so the wire stays empty.
  rig.port.triggerSlots = 3;
  rig.engine->SetFileName((rig.dir / "x").string());
  rig.engine->Begin(false);
  EXPECT_EQ(rig.host.finishes, std::vector<int>{ecode::NoTriggerSlot});
  EXPECT_TRUE(rig.port.wire.empty());
}

TEST(Framework, ChecksumSelectionIsIgnoredFor1K) {
  Rig rig;
  rig.engine->SetBlockCheckMethod(TBlockCheckMethod::bcmChecksum);
  const TransferRecord r = rig.engine->RecordCopy();
  // In the record, 3 stands for the CRC and 1 for the checksum, as the handshake rows further down
  // show.
  EXPECT_EQ(r.blockCheck, 3);
  EXPECT_EQ(r.protocolType, TProtocolType::ptXmodem1K);
  EXPECT_TRUE(r.crcMode);
}

TEST(Framework, FileNameIsPlacedInTheDestinationUnlessItHasAFolder) {
  const struct {
    const char* dir;
    std::string name;
    std::string path;
  } rows[] = {
      {"/data/in", "PROG.NC", "/data/in/PROG.NC"},
      {"/data/in/", "PROG.NC", "/data/in/PROG.NC"},
      {"/data/in", "other/PROG.NC", "other/PROG.NC"},
      {"/data/in", "/abs/Prog.nc", "/abs/Prog.nc"},  // case kept
      {"", "PROG.NC", "PROG.NC"},
      {"/d", std::string(300, 'a'), "/d/" + std::string(300, 'a')},  // never cut
  };
  // A separator is added only where the directory lacks one, and an empty directory adds nothing.
  // A name with any folder in it, relative or absolute, ignores the directory.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig;
    rig.engine->SetDestinationDirectory(r.dir);
    rig.engine->SetFileName(r.name);
    EXPECT_EQ(rig.engine->FileName(), r.path);
  }
}

TEST(Framework, AbortWithoutATransferDoesNothing) {
  Rig rig;
  rig.engine->Abort();
  EXPECT_TRUE(rig.host.finishes.empty());
  EXPECT_TRUE(rig.port.writes.empty());
}

TEST(Framework, NotBusyWhenTheFinishIsQueued) {
  // Reads the engine's figures from inside QueueFinish, since a host may start the next transfer
  // as soon as it hears of the finish. The seed of 99 tells a finish that never came from a busy
  // value of 0.
  struct Host : RecordingHost {
    Engine* engine = nullptr;
    unsigned busyAtFinish = 99;
    void QueueFinish(int code) override {
      busyAtFinish = engine->Figures().busy;
      RecordingHost::QueueFinish(code);
    }
  } host;
  FakePort port;
  auto engine = std::make_shared<Engine>(host);
  // Host and engine refer to each other, so the pointer can be set only once the engine exists.
  // The host and port are declared before the engine and therefore outlive it.
  host.engine = engine.get();
  engine->SetPort(&port);
  engine->SetProtocolType(TProtocolType::ptXmodem1K);
  TempDir dir;
  engine->SetFileName((dir / "r").string());
  engine->Begin(false);
  EXPECT_EQ(engine->Figures().busy, 1u);
  port.Feed({CAN, CAN, CAN});
  // The clock is not advanced, so the finish has to come from the CAN bytes and not from a
  // timeout.
  while (port.DeliverNext()) {
  }
  EXPECT_EQ(host.finishes, std::vector<int>{ecode::Cancelled});
  EXPECT_EQ(host.busyAtFinish, 0u);
}

// Cancel paths: the abort sends the cancel sequence only on an open port;
// the port closing aborts through the port-user callback.
TEST(Framework, AbortAndPortCloseEndWithCancel) {
  enum Way { Abort, AbortOnDeadLine, PortClose };
  for (Way way : {Abort, AbortOnDeadLine, PortClose}) {
    SCOPED_TRACE(way);
    Rig rig;
    WriteFile(rig.dir / "f", RandomBytes(5000, 3));
    rig.engine->SetFileMask((rig.dir / "f").string());
    ReceiverPeer peer;
    // ACK two blocks, then go silent.
    peer.reply = [](const Frame&, int i) { return i < 2 ? Bytes{ACK} : Bytes{}; };
    rig.engine->Begin(true);
    peer.Start(rig.port);
    rig.Run(peer, 50);
    // Each way of ending means something only while the transfer still runs, here with two blocks
    // acknowledged and the peer silent.
    ASSERT_TRUE(rig.host.finishes.empty());
    ASSERT_EQ(rig.port.PortUsers(), 1u);
    // Taken just before the abort, so the difference is what the abort itself sent: the six bytes
    // of the cancel sequence, or none on a closed port.
    const std::size_t sent = rig.port.wire.size();
    if (way == Abort) {
      rig.engine->Abort();
      EXPECT_EQ(rig.port.wire.size(), sent + 6);
      EXPECT_TRUE(EndsWith(rig.port.wire, CancelBytes()));
    } else if (way == AbortOnDeadLine) {
      rig.port.open = false;
      rig.engine->Abort();
      EXPECT_EQ(rig.port.wire.size(), sent);
    } else {
      // The port tells its users Closing while it still counts as open, and the engine's callback
      // ends the transfer from there.
      rig.port.Close();
    }
    EXPECT_EQ(rig.host.finishes, std::vector<int>{ecode::Cancelled});
    EXPECT_FALSE(rig.port.Attached());
    rig.engine->Abort();  // a second abort finds nothing to do
    EXPECT_EQ(rig.host.finishes.size(), 1u);
    // The finished transfer does not stand in for this call: it removes the engine's entry, so the
    // port no longer holds a callback into the engine.
    rig.engine->ReleasePortUser();
    EXPECT_EQ(rig.port.PortUsers(), 0u);
    // A cancelled transfer logs 4 and then 6, where a completed one logs 4 and then 5.
    EXPECT_EQ(rig.host.logs, (std::vector<int>{4, 6}));
  }
}

// What waits on the line when a send starts: the receiver's handshake byte
// (a device sends it right after its readiness answer) is taken at once, so
// block 1 leaves within the start; other bytes before it are dropped.
TEST(Framework, InputWaitingAtTheStart) {
  // The waiting handshake also picks the block check: 'C' gives the CRC, recorded as 3, and NAK
  // the checksum, recorded as 1. Only the first row leaves the choice to the peer.
  const struct {
    const char* name;
    Bytes waiting;
    Bytes peerHandshake;  // what the peer sends after the start
    int blockCheck;
    bool blockOneInStart;
  } rows[] = {
      {"stale bytes, no handshake", {'x', 'y', '\r'}, {HandshakeCrc}, 3, false},
      {"line end, then 'C'", {'\r', '\n', HandshakeCrc}, {}, 3, true},
      {"noise, then NAK", {'x', NAK}, {}, 1, true},
      {"two 'C' (a repeat)", {HandshakeCrc, HandshakeCrc}, {}, 3, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    WriteFile(rig.dir / "f", RandomBytes(3000, 3));
    rig.engine->SetFileMask((rig.dir / "f").string());
    rig.port.Feed(row.waiting);
    ReceiverPeer peer;
    peer.handshake = row.peerHandshake;
    // The peer has to read blocks in the format the waiting byte asked for, as the trailer differs
    // between CRC and checksum.
    peer.crc = row.blockCheck == 3;
    const std::uint32_t startTick = rig.port.now;
    rig.engine->Begin(true);
    // Looked at before the peer starts, so an STX here can only have been sent by Begin.
    const bool blockOneOut = !rig.port.wire.empty() && rig.port.wire[0] == STX;
    EXPECT_EQ(blockOneOut, row.blockOneInStart);
    peer.Start(rig.port);
    rig.Run(peer);
    EXPECT_EQ(rig.Finish(), 0);
    EXPECT_EQ(rig.engine->RecordCopy().blockCheck, row.blockCheck);
    EXPECT_EQ(rig.engine->RecordCopy().totalErrors, 0u);
    ASSERT_FALSE(peer.Blocks().empty());
    EXPECT_EQ(peer.Blocks()[0].tick, startTick);  // no handshake period waited
    // 3000 bytes make two full blocks and a third with 952 bytes of data. A count of three also
    // shows that the repeated 'C' did not cause a block to be sent twice.
    EXPECT_EQ(peer.Blocks().size(), 3u);
  }
}

TEST(Framework, FileSearchOfTheMask) {
  TempDir dir;
  WriteFile(dir / "ONE.NC", RandomBytes(10, 1));
  // Read as a wildcard pattern, two[1].nc would match two1.nc and not itself, so its row passes
  // only if the mask is tried as a plain path.
  WriteFile(dir / "two[1].nc", RandomBytes(10, 2));
  // The folder fits both SUB* and *.NC, so it could be picked wrongly by either row.
  std::filesystem::create_directory(dir / "SUB.NC");
  const struct {
    std::string mask;
    int code;
    std::string sent;  // the path that was sent
  } rows[] = {
      {"", ecode::NoSearchMask, ""},
      {(dir / "*.XX").string(), ecode::NoFilesMatched, ""},
      {(dir / "SUB*").string(), ecode::NoFilesMatched, ""},  // folders never match
      {(dir / "missing/*.NC").string(), ecode::NoMaskFolder, ""},
      {(dir / "*.NC").string(), 0, (dir / "ONE.NC").string()},
      {(dir / "two[1].nc").string(), 0, (dir / "two[1].nc").string()},  // no wildcards: that file
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mask);
    Rig rig;
    rig.engine->SetFileMask(r.mask);
    ReceiverPeer peer;
    rig.engine->Begin(true);
    peer.Start(rig.port);
    rig.Run(peer);
    // A failed search still ends through the normal finish, and its code also goes to the host as
    // an error.
    EXPECT_EQ(rig.Finish(), r.code);
    if (r.code != 0) {
      EXPECT_EQ(rig.port.wire, CancelBytes()) << "a receiver that accepted the transfer is released";
      EXPECT_EQ(rig.host.errors, std::vector<int>{r.code});
    } else {
      EXPECT_EQ(rig.engine->FileName(), r.sent);
    }
  }
}

TEST(Framework, ReceiveRefusals) {
  const struct {
    const char* name;
    TWriteFailAction action;
    bool refuse;
    bool emptyName;
    int code;
  } rows[] = {
      {"no file name", TWriteFailAction::wfWriteRename, false, true, ecode::NoFileName},
      {"accept refused", TWriteFailAction::wfWriteRename, true, false, ecode::FileRejected},
      {"write-fail policy", TWriteFailAction::wfWriteFail, false, false, ecode::CantWrite},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig;
    // The file is there in every row, but only the write-fail row is refused because of it; the
    // other two check that a refusal leaves it untouched.
    WriteFile(rig.dir / "EXIST", Bytes{1, 2});
    rig.engine->SetWriteFailAction(r.action);
    rig.engine->SetFileName(r.emptyName ? "" : (rig.dir / "EXIST").string());
    // The host is asked about the name before the handshake goes out; false ends the receive with
    // FileRejected.
    if (r.refuse) rig.host.accept = [](std::string&) { return false; };
    rig.engine->Begin(false);
    EXPECT_EQ(rig.host.finishes, std::vector<int>{r.code});
    EXPECT_EQ(rig.port.wire, CancelBytes());  // no handshake, only the cancel
    EXPECT_EQ(ReadFile(rig.dir / "EXIST"), (Bytes{1, 2}));
    EXPECT_FALSE(rig.port.Attached());
  }
}

// A failing disk write ends the receive with its code and the cancel
// sequence; the blocks before stay on disk.
TEST(Framework, WriteFailureEndsTheReceive) {
  const Bytes d = RandomBytes(1024, 5);
  std::vector<Bytes> script;
  // Twenty blocks of 1024 bytes overfill the 8192-byte window twice, so a run that did not fail
  // would write to disk at the 9th and 17th blocks.
  for (int i = 1; i <= 20; ++i) script.push_back(MakeBlock(static_cast<std::uint8_t>(i), d));

  {
    SCOPED_TRACE("device full");
    Rig rig;
    // /dev/full already exists, so the policy has to keep that name; the rename rule would lead to
    // another file. On Linux every write to the device fails with ENOSPC.
    rig.engine->SetWriteFailAction(TWriteFailAction::wfWriteAnyway);
    rig.engine->SetFileName("/dev/full");
    SenderPeer peer;
    peer.script = script;
    rig.engine->Begin(false);
    rig.Run(peer);
    EXPECT_EQ(rig.Finish(), -ENOSPC);
    // The first eight blocks only fill the window, so the error cannot show before the ninth
    // forces a write.
    EXPECT_EQ(peer.prompts.size(), 10u);  // 'C' and eight ACKs, then the NAK of the 9th
    EXPECT_TRUE(EndsWith(rig.port.wire, CancelBytes()));
  }
  {
    SCOPED_TRACE("file size limit");
    struct rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit lim = old;
    // The first window of 8192 bytes fits under the limit. Of the second only 1808 bytes do, so
    // the write comes back short and the file ends at 10000 bytes.
    lim.rlim_cur = 10000;
    // Writing past the limit raises SIGXFSZ, which by default kills the process; ignored, the
    // write returns to the caller instead. The limit and the handler hold for the whole process,
    // so both are put back before the checks.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    Rig rig;
    rig.engine->SetFileName((rig.dir / "BIG").string());
    SenderPeer peer;
    peer.script = script;
    rig.engine->Begin(false);
    rig.Run(peer);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(rig.Finish(), ecode::DiskFull);  // a short write
    EXPECT_TRUE(EndsWith(rig.port.wire, CancelBytes()));
    EXPECT_EQ(ReadFile(rig.dir / "BIG").size(), 10000u);
  }
}

TEST(Framework, ProgressFiguresAndTrace) {
  Rig rig;
  rig.port.trace = true;
  const Bytes data = RandomBytes(2100, 8);
  WriteFile(rig.dir / "f", data);
  rig.engine->SetFileMask((rig.dir / "f").string());
  ReceiverPeer peer;
  rig.engine->Begin(true);
  peer.Start(rig.port);
  rig.Run(peer);
  EXPECT_EQ(rig.Finish(), 0);
  const TransferFigures f = rig.engine->Figures();
  EXPECT_EQ(f.fileBytes, 2100);
  // Three blocks of 1024 are sent for 2100 bytes, so this figure may exceed fileBytes; code that
  // works out what remains has to allow for that.
  EXPECT_EQ(f.bytesTransferred, 3072);  // grows by whole blocks
  // The fake line runs at 115200 with 8 data bits, no parity and one stop bit: 10 bits per byte
  // with the start bit, hence 11520.
  EXPECT_EQ(f.cps, 11520);
  EXPECT_EQ(f.status, status::EndOfFile);
  const platform::TransferSnapshot& first = rig.host.snapshots.front();
  EXPECT_EQ(first.protocolName, "Xmodem1K");
  EXPECT_EQ(first.blockCheckName, "Crc16");
  EXPECT_EQ(rig.host.snapshots.back().statusText, "At end of file");
  EXPECT_EQ(rig.port.traceLines.back(), "XModem Status ErrorCode:0");
  // The port joins kind, subkind and text with blanks, so an entry with empty text keeps a blank
  // at its end.
  EXPECT_NE(std::find(rig.port.traceLines.begin(), rig.port.traceLines.end(), "XModem txRplyPnding "),
            rig.port.traceLines.end());
  EXPECT_EQ(rig.host.logs, (std::vector<int>{4, 5}));
}

TEST(Framework, BytesDoneAndTimeEstimate) {
  TransferFigures f;
  f.blockLength = 1024;
  f.overhead = 5;
  f.bytesTransferred = 4096;
  // The estimate works in whole numbers: 102400 / 12549 gives 8, 11520 * 8 / 100 gives 921, and
  // 92100 bytes at that rate take 100 seconds.
  f.cps = 11520;
  f.turnDelay = 1000;
  // A queued block takes 1029 bytes, 1024 of data and 5 of overhead. 100 bytes hold no whole block
  // and take nothing off; 2058 hold two, which leaves 2048 done. A queue larger than the total
  // gives 0, not a negative count.
  EXPECT_EQ(BytesDoneOf(f, 100), 4096);                   // less than a block queued
  EXPECT_EQ(BytesDoneOf(f, 2058), 4096 - (2058 - 2 * 5)); // two blocks still queued
  EXPECT_EQ(BytesDoneOf(f, 1u << 20), 0);
  // efficiency = 102400 / (11520 + 1024 + 5) = 8; rate = 921
  EXPECT_EQ(SecondsForOf(f, 92100), 100);
  EXPECT_EQ(SecondsForOf(f, 0), 0);
}

}  // namespace
}  // namespace q418::xmodem::test
