// The transmitter and the receiver against scripted peers on a fake port and
// a fake clock: one row per protocol behaviour, with exact bytes and ticks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "Rig.h"
#include "xmodem/Messages.h"

namespace q418::xmodem::test {
namespace {

const Bytes D1 = RandomBytes(1024, 1);
const Bytes D2 = RandomBytes(1024, 2);
const Bytes D3 = RandomBytes(1024, 3);
const Bytes S128 = RandomBytes(128, 4);

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Filled(const Bytes& data, std::size_t blockLen) {
  Bytes out = data;
  while (out.size() % blockLen != 0) out.push_back(FillByte);
  return out;
}

const Bytes Cancel(CancelSequence.begin(), CancelSequence.end());

struct Outcome {
  Rig& rig;
  ReceiverPeer& rx;  // the peer when the engine sends
  SenderPeer& tx;    // the peer when the engine receives
  Bytes file;        // the file sent, or the file received
  std::uint32_t start;
};

struct Row {
  const char* name = "";
  bool send = true;
  // Engine sends: the file, the peer's handshake, its replies.
  std::size_t fileSize = 0;
  Bytes handshake{HandshakeCrc};
  bool peerCrc = true;
  std::function<Bytes(const Frame&, int)> reply = nullptr;
  // Engine receives: the sender's responses, one per prompt byte.
  std::vector<Bytes> script = {};
  int code = 0;
  std::function<void(const Outcome&)> check = nullptr;
};

// Replies NAK to the first n frames, ACK afterwards.
std::function<Bytes(const Frame&, int)> NakFirst(int n) {
  return [n](const Frame&, int i) { return i < n ? Bytes{NAK} : Bytes{ACK}; };
}

// Blocks the peer acknowledged, reassembled (a repeat after NAK stored once).
Bytes Delivered(const ReceiverPeer& p, const std::function<Bytes(const Frame&, int)>& reply) {
  Bytes out;
  int i = 0;
  for (const Frame& f : p.frames) {
    if (f.kind != Frame::Block && f.kind != Frame::Eot) continue;
    const Bytes r = reply ? reply(f, i) : Bytes{ACK};
    ++i;
    if (f.kind == Frame::Block && r == Bytes{ACK}) out.insert(out.end(), f.data.begin(), f.data.end());
  }
  return out;
}

std::vector<std::uint8_t> PromptBytes(const SenderPeer& p) {
  std::vector<std::uint8_t> out;
  for (const auto& pr : p.prompts) out.push_back(pr.byte);
  return out;
}

std::vector<std::uint32_t> PromptTicks(const SenderPeer& p, std::uint32_t start) {
  std::vector<std::uint32_t> out;
  for (const auto& pr : p.prompts) out.push_back(pr.tick - start);
  return out;
}

Bytes WithByte(Bytes b, std::size_t at, std::uint8_t mask) {
  b[at] ^= mask;
  return b;
}

// Makes every later read of the open file named `name` fail (EISDIR), as a
// disk that fails part-way would: its descriptor is pointed at a folder.
void BreakReadsOf(const std::string& name) {
  namespace fs = std::filesystem;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(e.path(), ec);
    if (ec || target.filename() != name) continue;
    const int dir = ::open("/", O_RDONLY | O_DIRECTORY);
    ::dup2(dir, std::stoi(e.path().filename().string()));
    ::close(dir);
  }
}

const Row Rows[] = {
    {.name = "TwoCansAsHandshake", .send = true, .fileSize = 3000, .handshake = {CAN, CAN},
     .code = ecode::Cancelled,
     .check = [](const Outcome& o) { EXPECT_TRUE(o.rx.Blocks().empty()); }},

    // One CAN is noise until a second follows it.
    {.name = "LoneCanBeforeTheHandshakeIsIgnored", .send = true, .fileSize = 3000,
     .handshake = {CAN, HandshakeCrc}, .code = 0,
     .check = [](const Outcome& o) {
       EXPECT_EQ(Delivered(o.rx, nullptr), Filled(o.file, 1024));
       EXPECT_EQ(o.rx.Blocks().front().tick, o.start);
     }},

    {.name = "LoneCanBeforeAnAckIsIgnored", .send = true, .fileSize = 3000,
     .reply = [](const Frame& f, int) { return f.number == 2 ? Bytes{CAN, ACK} : Bytes{ACK}; },
     .code = 0,
     .check = [](const Outcome& o) {
       std::vector<int> numbers;
       for (const Frame& f : o.rx.Blocks()) numbers.push_back(f.number);
       EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3}));
       EXPECT_EQ(Delivered(o.rx, nullptr), Filled(o.file, 1024));
     }},

    {.name = "LoneCanBeforeTheAckOfEotIsIgnored", .send = true, .fileSize = 100,
     .reply = [](const Frame& f, int) { return f.kind == Frame::Eot ? Bytes{CAN, ACK} : Bytes{ACK}; },
     .code = 0,
     .check = [](const Outcome& o) {
       ASSERT_EQ(o.rx.frames.size(), 2u);
       EXPECT_EQ(o.rx.frames[1].kind, Frame::Eot);
     }},

    {.name = "TwoCansAsABlockReplyCancel", .send = true, .fileSize = 3000,
     .reply = [](const Frame& f, int) { return f.number == 2 ? Bytes{CAN, CAN} : Bytes{ACK}; },
     .code = ecode::Cancelled,
     .check = [](const Outcome& o) { EXPECT_EQ(o.rx.Blocks().size(), 2u); }},

    // The file cannot be read past its first 8 KB window: the receiver is
    // sent the cancel sequence, never an EOT that would make the part a file.
    {.name = "ReadFailurePartWayCancels", .send = true, .fileSize = 20000,
     .reply = [](const Frame&, int i) {
       if (i == 0) BreakReadsOf("source.bin");
       return Bytes{ACK};
     },
     .code = -EISDIR,
     .check = [](const Outcome& o) {
       EXPECT_EQ(o.rx.Blocks().size(), 8u);
       for (const Frame& f : o.rx.frames) EXPECT_NE(f.kind, Frame::Eot);
       EXPECT_EQ(o.rx.frames.back().kind, Frame::Cancel);
       EXPECT_EQ(Bytes(o.rig.port.wire.end() - static_cast<std::ptrdiff_t>(Cancel.size()),
                       o.rig.port.wire.end()),
                 Cancel);
     }},

    {.name = "NakHandshakeGivesChecksumWith1024Blocks", .send = true, .fileSize = 2500,
     .handshake = {NAK}, .peerCrc = false, .code = 0,
     .check = [](const Outcome& o) {
       const auto blocks = o.rx.Blocks();
       ASSERT_EQ(blocks.size(), 3u);
       for (const Frame& f : blocks) {
         EXPECT_EQ(f.header, STX);
         EXPECT_EQ(f.wireSize, 1028u);
         EXPECT_TRUE(f.checkOk);
       }
       EXPECT_EQ(Delivered(o.rx, nullptr), Filled(o.file, 1024));
       EXPECT_EQ(o.rig.engine->RecordCopy().blockCheck, 1);
     }},

    {.name = "SixNaksOfBlock1FallBackTo128", .send = true, .fileSize = 3000,
     .reply = NakFirst(6), .code = 0,
     .check = [](const Outcome& o) {
       const auto blocks = o.rx.Blocks();
       ASSERT_GE(blocks.size(), 8u);
       for (int i = 0; i < 6; ++i) {
         EXPECT_EQ(blocks[i].header, STX);
         EXPECT_EQ(blocks[i].number, 1);
       }
       EXPECT_EQ(blocks[6].header, SOH);
       EXPECT_EQ(blocks[6].wireSize, 133u);
       EXPECT_EQ(blocks[6].number, 1);
       EXPECT_EQ(blocks[6].data, Bytes(o.file.begin(), o.file.begin() + 128));
       for (std::size_t i = 7; i < blocks.size(); ++i) {
         EXPECT_EQ(blocks[i].header, SOH);
         EXPECT_EQ(blocks[i].number, static_cast<std::uint8_t>(i - 5));
       }
       EXPECT_EQ(Delivered(o.rx, NakFirst(6)), Filled(o.file, 128));
       // Later sends of the component keep the 128-byte blocks.
       EXPECT_EQ(o.rig.engine->RecordCopy().blockLength, 128);
     }},

    {.name = "FallbackInsideTheLastBlockStillDeliversItAll", .send = true, .fileSize = 300,
     .reply = NakFirst(6), .code = 0,
     .check = [](const Outcome& o) {
       const auto blocks = o.rx.Blocks();
       ASSERT_EQ(blocks.size(), 9u);  // 6 x 1024, then 128-byte blocks 1..3
       EXPECT_EQ(blocks[8].number, 3);
       EXPECT_EQ(Delivered(o.rx, NakFirst(6)), Filled(o.file, 128));
       EXPECT_EQ(o.rx.frames.back().kind, Frame::Eot);
     }},

    {.name = "BlockNakedBeyondFallbackCancels", .send = true, .fileSize = 3000,
     .reply = [](const Frame&, int) { return Bytes{NAK}; }, .code = ecode::TooManyErrors,
     .check = [](const Outcome& o) {
       const auto blocks = o.rx.Blocks();
       ASSERT_EQ(blocks.size(), 12u);
       for (int i = 0; i < 12; ++i) EXPECT_EQ(blocks[i].header, i < 6 ? STX : SOH);
       EXPECT_EQ(o.rx.frames.back().kind, Frame::Cancel);
       // Nothing discards the cancel sequence once it is queued.
       const auto& w = o.rig.port.writes;
       EXPECT_EQ(w.back().bytes, Cancel);
       ASSERT_FALSE(o.rig.port.outputDiscards.empty());
       EXPECT_LT(o.rig.port.outputDiscards.back(), w.size());
     }},

    // A receiver that stops answering (it gave up, or its replies are lost):
    // each silent reply period counts as a failed attempt, so the send ends
    // as after NAKs, instead of repeating the block every 91 ticks for ever.
    {.name = "SilentReceiverEndsTheSend", .send = true, .fileSize = 3000,
     .reply = [](const Frame&, int) { return Bytes{}; }, .code = ecode::TooManyErrors,
     .check = [](const Outcome& o) {
       const auto blocks = o.rx.Blocks();
       ASSERT_EQ(blocks.size(), 12u);
       for (int i = 0; i < 12; ++i) {
         EXPECT_EQ(blocks[i].header, i < 6 ? STX : SOH);
         EXPECT_EQ(blocks[i].number, 1);
         EXPECT_EQ(blocks[i].tick - o.start, static_cast<std::uint32_t>(91 * i));
       }
       EXPECT_EQ(o.rx.frames.back().kind, Frame::Cancel);
       EXPECT_EQ(o.rig.engine->RecordCopy().totalErrors, 12u);
     }},

    // The same after the last block: the first EOT waits 1092 ticks, each
    // repeat 91; the sixth silence ends the send.
    {.name = "SilenceAfterEotEndsTheSend", .send = true, .fileSize = 100,
     .reply = [](const Frame& f, int) { return f.kind == Frame::Eot ? Bytes{} : Bytes{ACK}; },
     .code = ecode::TooManyErrors,
     .check = [](const Outcome& o) {
       std::vector<std::uint32_t> eots;
       for (const Frame& f : o.rx.frames)
         if (f.kind == Frame::Eot) eots.push_back(f.tick - o.start);
       EXPECT_EQ(eots, (std::vector<std::uint32_t>{0, 1092, 1183, 1274, 1365, 1456, 1547}));
     }},

    {.name = "HundredByteFileIsOneFilledBlock", .send = true, .fileSize = 100, .code = 0,
     .check = [](const Outcome& o) {
       const auto blocks = o.rx.Blocks();
       ASSERT_EQ(blocks.size(), 1u);
       EXPECT_EQ(blocks[0].wireSize, 1029u);
       EXPECT_EQ(blocks[0].data, Filled(o.file, 1024));
     }},

    {.name = "EmptyFileSendsOnlyEot", .send = true, .fileSize = 0, .code = 0,
     .check = [](const Outcome& o) {
       EXPECT_TRUE(o.rx.Blocks().empty());
       ASSERT_EQ(o.rx.frames.size(), 1u);
       EXPECT_EQ(o.rx.frames[0].kind, Frame::Eot);
     }},

    // The simulated Q418 NAKs a first EOT and ACKs the second: an empty file
    // still goes as EOT alone.
    {.name = "EmptyFileNakThenAckOfEotSendsNoBlock", .send = true, .fileSize = 0,
     .reply = [](const Frame&, int i) { return i == 0 ? Bytes{NAK} : Bytes{ACK}; }, .code = 0,
     .check = [](const Outcome& o) {
       EXPECT_TRUE(o.rx.Blocks().empty());
       ASSERT_EQ(o.rx.frames.size(), 2u);
       EXPECT_EQ(o.rx.frames[1].kind, Frame::Eot);
     }},

    // A receiver that takes no EOT before a first block asks for that block
    // again, with 'C' (or a checksum receiver's NAK), to both EOTs. It gets
    // one 128-byte block of fill, which reads back as an empty file, then EOT.
    {.name = "EmptyFileToAReceiverAskingAgainGetsOneFillBlock", .send = true, .fileSize = 0,
     .reply = [](const Frame&, int i) { return i < 2 ? Bytes{HandshakeCrc} : Bytes{ACK}; },
     .code = 0,
     .check = [](const Outcome& o) {
       ASSERT_EQ(o.rx.frames.size(), 4u);
       EXPECT_EQ(o.rx.frames[1].kind, Frame::Eot);
       const Frame& fill = o.rx.frames[2];
       EXPECT_EQ(fill.kind, Frame::Block);
       EXPECT_EQ(fill.header, SOH);
       EXPECT_EQ(fill.number, 1);
       EXPECT_TRUE(fill.checkOk);
       EXPECT_EQ(fill.data, Bytes(128, FillByte));
       EXPECT_EQ(o.rx.frames[3].kind, Frame::Eot);
       EXPECT_EQ(o.rig.engine->Figures().bytesTransferred, 0) << "the fill is no file data";
       EXPECT_EQ(o.rig.engine->Figures().totalErrors, 0u);
     }},
    {.name = "EmptyFileToAChecksumReceiverNakingEotTwiceGetsOneFillBlock", .send = true,
     .fileSize = 0, .handshake = {NAK}, .peerCrc = false,
     .reply = [](const Frame&, int i) { return i < 2 ? Bytes{NAK} : Bytes{ACK}; }, .code = 0,
     .check = [](const Outcome& o) {
       ASSERT_EQ(o.rx.frames.size(), 4u);
       EXPECT_EQ(o.rx.frames[1].kind, Frame::Eot);
       EXPECT_EQ(o.rx.frames[2].kind, Frame::Block);
       EXPECT_EQ(o.rx.frames[2].wireSize, 132u);
       EXPECT_EQ(o.rx.frames[2].data, Bytes(128, FillByte));
       EXPECT_EQ(o.rx.frames[3].kind, Frame::Eot);
     }},

    {.name = "NakThenAckOfEot", .send = true, .fileSize = 100,
     .reply = [](const Frame& f, int i) { return (f.kind == Frame::Eot && i == 1) ? Bytes{NAK} : Bytes{ACK}; },
     .code = 0,
     .check = [](const Outcome& o) {
       ASSERT_EQ(o.rx.frames.size(), 3u);
       EXPECT_EQ(o.rx.frames[1].kind, Frame::Eot);
       EXPECT_EQ(o.rx.frames[2].kind, Frame::Eot);
     }},

    {.name = "ThreeNaksOfEotCancel", .send = true, .fileSize = 100,
     .reply = [](const Frame& f, int) { return f.kind == Frame::Eot ? Bytes{NAK} : Bytes{ACK}; },
     .code = ecode::TooManyErrors,
     .check = [](const Outcome& o) {
       ASSERT_EQ(o.rx.frames.size(), 5u);  // block, EOT x3, cancel
       EXPECT_EQ(o.rx.frames[3].kind, Frame::Eot);
       EXPECT_EQ(o.rx.frames[4].kind, Frame::Cancel);
       EXPECT_EQ(o.rig.port.wire.size() - 1029 - 3, Cancel.size());
     }},

    // A doubled ACK of block 1 is still waiting when block 2 goes out; block 2
    // arrives damaged and is NAKed. The stale ACK must not pass for its reply.
    {.name = "DoubledAckIsNotTakenAsTheNextBlocksReply", .send = true, .fileSize = 2048,
     .reply = [](const Frame&, int i) { return i == 0 ? Bytes{ACK, ACK} : i == 1 ? Bytes{NAK} : Bytes{ACK}; },
     .code = 0,
     .check = [](const Outcome& o) {
       std::vector<int> numbers;
       for (const Frame& f : o.rx.Blocks()) numbers.push_back(f.number);
       EXPECT_EQ(numbers, (std::vector<int>{1, 2, 2}));
       EXPECT_EQ(o.rx.frames.back().kind, Frame::Eot);
     }},

    {.name = "TwoCansWaitingBeforeABlockCancel", .send = true, .fileSize = 2048,
     .reply = [](const Frame&, int i) { return i == 0 ? Bytes{ACK, CAN, CAN} : Bytes{ACK}; },
     .code = ecode::Cancelled,
     .check = [](const Outcome& o) { EXPECT_EQ(o.rx.Blocks().size(), 1u); }},

    {.name = "LoneCanWaitingBeforeABlockIsDropped", .send = true, .fileSize = 2048,
     .reply = [](const Frame&, int i) { return i == 0 ? Bytes{ACK, CAN} : Bytes{ACK}; },
     .code = 0,
     .check = [](const Outcome& o) { EXPECT_EQ(Delivered(o.rx, nullptr), o.file); }},

    {.name = "TenSilentHandshakePeriods", .send = true, .fileSize = 100, .handshake = {},
     .code = ecode::FatalTimeout,
     .check = [](const Outcome& o) {
       EXPECT_TRUE(o.rig.port.wire.empty());
       EXPECT_EQ(o.rig.port.now - o.start, 10u * 182);
       EXPECT_EQ(o.rig.engine->RecordCopy().totalErrors, 9u);
     }},

    {.name = "TransmitterTimings", .send = true, .fileSize = 100,
     // Block: silent twice (resent each 91 ticks), then ACK. First EOT: silent
     // (60 s), second EOT: silent (5 s), third: ACK.
     .reply = [](const Frame&, int i) { return (i == 2 || i == 5) ? Bytes{ACK} : Bytes{}; },
     .code = 0,
     .check = [](const Outcome& o) {
       std::vector<std::uint32_t> ticks;
       for (const Frame& f : o.rx.frames) ticks.push_back(f.tick - o.start);
       EXPECT_EQ(ticks, (std::vector<std::uint32_t>{0, 91, 182, 182, 182 + 1092, 182 + 1092 + 91}));
     }},

    {.name = "StreamingHandshakeSendsWithoutWaiting", .send = true, .fileSize = 3000,
     .handshake = {HandshakeStreaming},
     .reply = [](const Frame& f, int) { return f.kind == Frame::Eot ? Bytes{ACK} : Bytes{}; },
     .code = 0,
     .check = [](const Outcome& o) {
       const auto blocks = o.rx.Blocks();
       ASSERT_EQ(blocks.size(), 3u);
       for (const Frame& f : blocks) EXPECT_EQ(f.tick, o.start);  // no reply awaited
       EXPECT_EQ(o.rx.frames.back().kind, Frame::Eot);
       EXPECT_EQ(o.rig.engine->RecordCopy().protocolType, TProtocolType::ptXmodem1KG);
     }},

    {.name = "RepeatedBlockIsAckedAndStoredOnce", .send = false,
     .script = {MakeBlock(1, D1), MakeBlock(1, D1), MakeBlock(2, D2), {EOT}, {EOT}}, .code = 0,
     .check = [](const Outcome& o) {
       EXPECT_EQ(o.file, Cat({D1, D2}));
       EXPECT_EQ(PromptBytes(o.tx), (Bytes{'C', ACK, ACK, ACK, NAK, ACK}));
     }},

    {.name = "BlockZeroFirstIsAckedNotStored", .send = false,
     .script = {MakeBlock(0, D2), MakeBlock(1, D1), {EOT}, {EOT}}, .code = 0,
     .check = [](const Outcome& o) { EXPECT_EQ(o.file, D1); }},

    {.name = "BadCrcIsNakedAndTheRepeatAccepted", .send = false,
     .script = {Cat({[] { Bytes b = MakeBlock(1, D1); b.back() ^= 1; return b; }(), Bytes(40, 0x55)}),
                MakeBlock(1, D1), {EOT}, {EOT}},
     .code = 0,
     .check = [](const Outcome& o) {
       EXPECT_EQ(o.file, D1);
       EXPECT_EQ(PromptBytes(o.tx), (Bytes{'C', NAK, ACK, NAK, ACK}));
       EXPECT_EQ(PromptTicks(o.tx, o.start), (std::vector<std::uint32_t>{0, 2, 2, 2, 2}));
       EXPECT_EQ(o.rig.engine->RecordCopy().totalErrors, 1u);
     }},

    // A header whose number and complement disagree was damaged on the
    // line: NAK and take the repeat, as for a bad CRC.
    {.name = "DamagedHeaderIsNakedAndTheRepeatAccepted", .send = false,
     .script = {WithByte(MakeBlock(1, D1), 2, 0x10), WithByte(MakeBlock(1, D1), 1, 0x04),
                MakeBlock(1, D1), MakeBlock(2, D2), {EOT}, {EOT}},
     .code = 0,
     .check = [](const Outcome& o) {
       EXPECT_EQ(o.file, Cat({D1, D2}));
       EXPECT_EQ(PromptBytes(o.tx), (Bytes{'C', NAK, NAK, ACK, ACK, NAK, ACK}));
       // Each NAK waits for two quiet ticks.
       EXPECT_EQ(PromptTicks(o.tx, o.start), (std::vector<std::uint32_t>{0, 2, 4, 4, 4, 4, 4}));
       EXPECT_TRUE(o.tx.cancels.empty());
       EXPECT_EQ(o.rig.engine->RecordCopy().totalErrors, 2u);
     }},

    // Block 2 comes damaged, NAKed; the sender, taking a stale ACK as its
    // answer, goes on to EOT: the file would end without block 2, so the
    // transfer fails instead of ending well with the file short.
    {.name = "EotWhileADamagedBlockIsOwedFails", .send = false,
     .script = {MakeBlock(1, D1), WithByte(MakeBlock(2, D2), 500, 0x01), {EOT}, {EOT}},
     .code = ecode::SequenceError,
     .check = [](const Outcome& o) {
       EXPECT_EQ(PromptBytes(o.tx), (Bytes{'C', ACK, NAK}));
       EXPECT_EQ(o.tx.cancels.size(), Cancel.size());
       EXPECT_EQ(o.file, D1);
     }},

    // A stray EOT between blocks is NAKed; the blocks that follow make it
    // noise, so a later pause is a pause, not the end of the file.
    {.name = "StrayEotBeforeGoodBlocksIsNotTheEnd", .send = false,
     .script = {MakeBlock(1, D1), {EOT}, MakeBlock(2, D2), {}, MakeBlock(3, D3), {EOT}, {EOT}},
     .code = 0,
     .check = [](const Outcome& o) {
       EXPECT_EQ(o.file, Cat({D1, D2, D3}));
       EXPECT_EQ(PromptBytes(o.tx), (Bytes{'C', ACK, NAK, ACK, NAK, ACK, NAK, ACK}));
       EXPECT_EQ(PromptTicks(o.tx, o.start),
                 (std::vector<std::uint32_t>{0, 0, 0, 0, 93, 93, 93, 93}));
     }},

    {.name = "StrayEotThenASenderThatStopsFails", .send = false,
     .script = {MakeBlock(1, D1), {EOT}, MakeBlock(2, D2)},
     .code = ecode::TooManyErrors,
     .check = [](const Outcome& o) {
       EXPECT_EQ(PromptBytes(o.tx), (Bytes{'C', ACK, NAK, ACK, NAK, NAK, NAK, NAK, NAK}));
       EXPECT_EQ(o.rig.port.now - o.start, 912u);
     }},

    {.name = "StrayCanBeforeGoodBlocksIsNotACancel", .send = false,
     .script = {MakeBlock(1, D1), Cat({{CAN}, MakeBlock(2, D2)}), {}, MakeBlock(3, D3), {EOT},
                {EOT}},
     .code = 0,
     .check = [](const Outcome& o) {
       EXPECT_EQ(o.file, Cat({D1, D2, D3}));
       EXPECT_EQ(PromptBytes(o.tx), (Bytes{'C', ACK, ACK, NAK, ACK, NAK, ACK}));
       EXPECT_TRUE(o.tx.cancels.empty());
     }},

    // Noise after every prompt and never a block: given up after as long as
    // silence alone would take (ten handshake periods, and each reply after a
    // time-out waits 2 quiet ticks), with the cancel sent.
    {.name = "NoiseWithoutABlockIsGivenUp", .send = false,
     .script = std::vector<Bytes>(200, Bytes{0x55, 0x00, 0xFF}),
     .code = ecode::TooManyErrors,
     .check = [](const Outcome& o) {
       EXPECT_EQ(o.rig.port.now - o.start, 20u * 91 + 19 * 2);
       EXPECT_EQ(o.tx.cancels.size(), Cancel.size());
       EXPECT_EQ(Bytes(o.rig.port.wire.end() - static_cast<std::ptrdiff_t>(Cancel.size()),
                       o.rig.port.wire.end()),
                 Cancel);
     }},

    {.name = "WrongBlockNumberCancels", .send = false, .script = {MakeBlock(2, D1)},
     .code = ecode::SequenceError,
     .check = [](const Outcome& o) { EXPECT_EQ(o.tx.cancels.size(), 12u); }},

    {.name = "ThreeCansAtBlockStart", .send = false, .script = {{CAN, CAN, CAN}},
     .code = ecode::Cancelled,
     .check = [](const Outcome& o) { EXPECT_EQ(o.rig.port.wire, Cat({Bytes{'C'}, Cancel})); }},

    {.name = "FourSilentCThenChecksumMode", .send = false,
     .script = {{}, {}, {}, {}, MakeBlock(1, D1, false), {EOT}, {EOT}}, .code = 0,
     .check = [](const Outcome& o) {
       EXPECT_EQ(o.file, D1);
       EXPECT_EQ(PromptBytes(o.tx), (Bytes{'C', 'C', 'C', 'C', NAK, ACK, NAK, ACK}));
       const auto ticks = PromptTicks(o.tx, o.start);
       ASSERT_GE(ticks.size(), 5u);
       EXPECT_EQ(std::vector<std::uint32_t>(ticks.begin(), ticks.begin() + 5),
                 (std::vector<std::uint32_t>{0, 182, 364, 546, 728}));
       EXPECT_FALSE(o.rig.engine->RecordCopy().crcMode);  // later receives start with NAK
     }},

    {.name = "Block128Between1024Blocks", .send = false,
     .script = {MakeBlock(1, D1), MakeBlock(2, S128), MakeBlock(3, D3), {EOT}, {EOT}}, .code = 0,
     .check = [](const Outcome& o) { EXPECT_EQ(o.file, Cat({D1, S128, D3})); }},

    {.name = "SilentSenderTimings", .send = false, .script = {}, .code = ecode::TooManyErrors,
     .check = [](const Outcome& o) {
       EXPECT_EQ(PromptBytes(o.tx), (Bytes{'C', 'C', 'C', 'C', NAK, NAK, NAK, NAK, NAK, NAK}));
       std::vector<std::uint32_t> want;
       for (std::uint32_t i = 0; i < 10; ++i) want.push_back(i * 182);
       EXPECT_EQ(PromptTicks(o.tx, o.start), want);
       EXPECT_EQ(o.rig.port.now - o.start, 10u * 182);
     }},

    // Silence after a block is answered with NAK, not a second ACK: a sender
    // whose next block was lost would take that ACK as its answer and skip it.
    // The NAK waits 2 quiet ticks past the block wait, off the 91-tick period
    // on which a sender repeats.
    {.name = "SilenceBetweenBlocksTimings", .send = false, .script = {MakeBlock(1, D1)},
     .code = ecode::TooManyErrors,
     .check = [](const Outcome& o) {
       EXPECT_EQ(PromptBytes(o.tx), (Bytes{'C', ACK, NAK, NAK, NAK, NAK, NAK}));
       EXPECT_EQ(PromptTicks(o.tx, o.start),
                 (std::vector<std::uint32_t>{0, 0, 93, 184, 366, 548, 730}));
       EXPECT_EQ(o.rig.port.now - o.start, 912u);
       EXPECT_EQ(o.file, D1);  // what came before the failure stays on disk
     }},

    // The step waits for the rest of the block; a block that lost a byte is
    // ended by the quiet line (10 ticks at 115200 baud), not by the 91-tick
    // block wait, and its NAK waits for 2 quiet ticks more.
    {.name = "ShortBlockEndsOnAQuietLineAndTheRepeatIsAccepted", .send = false,
     .script = {[] { Bytes b = MakeBlock(1, D1); b.erase(b.begin() + 700); return b; }(),
                MakeBlock(1, D1), {EOT}, {EOT}},
     .code = 0,
     .check = [](const Outcome& o) {
       EXPECT_EQ(o.file, D1);
       EXPECT_EQ(PromptBytes(o.tx), (Bytes{'C', NAK, ACK, NAK, ACK}));
       EXPECT_EQ(PromptTicks(o.tx, o.start), (std::vector<std::uint32_t>{0, 12, 12, 12, 12}));
     }},

    {.name = "SingleEotIsAckedAfterABlockWait", .send = false,
     .script = {MakeBlock(1, D1), {EOT}, {}}, .code = 0,
     .check = [](const Outcome& o) {
       EXPECT_EQ(PromptBytes(o.tx), (Bytes{'C', ACK, NAK, ACK}));
       EXPECT_EQ(PromptTicks(o.tx, o.start), (std::vector<std::uint32_t>{0, 0, 0, 91}));
     }},
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class ScriptedPeer : public ::testing::TestWithParam<Row> {};

TEST_P(ScriptedPeer, Behaves) {
  const Row& row = GetParam();
  Rig rig;
  ReceiverPeer rx;
  SenderPeer tx;
  Bytes file;
  const std::uint32_t start = rig.port.now;
  if (row.send) {
    file = RandomBytes(row.fileSize, 7);
    const auto path = rig.dir / "source.bin";
    WriteFile(path, file);
    rig.engine->SetFileMask(path.string());
    rx.handshake = row.handshake;
    rx.crc = row.peerCrc;
    rx.reply = row.reply;
    rig.engine->Begin(true);
    rx.Start(rig.port);  // after the start, as a receiver slower than the sender
    rig.Run(rx);
  } else {
    tx.script = row.script;
    rig.engine->SetFileName((rig.dir / "OUT.BIN").string());
    rig.engine->Begin(false);
    rig.Run(tx);
    file = ReadFile(rig.dir / "OUT.BIN");
  }
  ASSERT_EQ(rig.host.finishes.size(), 1u) << "exactly one finish";
  EXPECT_EQ(rig.host.finishes[0], row.code) << MessageForCode(rig.host.finishes[0]);
  EXPECT_FALSE(rig.port.Attached());
  ASSERT_FALSE(rig.host.phases.empty());
  EXPECT_EQ(rig.host.phases.front(), platform::ProgressPhase::First);
  EXPECT_EQ(rig.host.phases.back(), platform::ProgressPhase::Last);
  if (row.check) row.check({rig, rx, tx, file, start});
}

std::string RowName(const ::testing::TestParamInfo<Row>& row) { return row.param.name; }

INSTANTIATE_TEST_SUITE_P(Xmodem, ScriptedPeer, ::testing::ValuesIn(Rows), RowName);

// The receiver asks to be called only once the rest of a block can be there,
// and for single bytes again between blocks.
TEST(ReceiverThreshold, FollowsTheBytesStillMissingOfTheBlock) {
  Rig rig;
  rig.engine->SetFileName((rig.dir / "OUT.BIN").string());
  rig.engine->Begin(false);
  auto deliverAll = [&] {
    while (rig.port.DeliverNext()) {
    }
  };
  deliverAll();
  ASSERT_EQ(rig.port.wire, Bytes{'C'});
  EXPECT_EQ(rig.port.Threshold(), 1u);

  const Bytes block = MakeBlock(1, D1);
  ASSERT_EQ(block.size(), 1029u);
  auto feed = [&](std::size_t from, std::size_t to) {
    rig.port.Feed(Bytes(block.begin() + static_cast<std::ptrdiff_t>(from),
                        block.begin() + static_cast<std::ptrdiff_t>(to)));
    deliverAll();
  };
  feed(0, 500);
  EXPECT_EQ(rig.port.Unread(), 0u);
  EXPECT_EQ(rig.port.Threshold(), 529u);
  feed(500, 1028);  // one byte short: the step is not called
  EXPECT_EQ(rig.port.Unread(), 528u);
  EXPECT_EQ(rig.port.wire, Bytes{'C'});
  feed(1028, 1029);
  EXPECT_EQ(rig.port.Unread(), 0u);
  EXPECT_EQ(rig.port.wire, (Bytes{'C', ACK}));
  EXPECT_EQ(rig.port.Threshold(), 1u);

  rig.port.Feed({EOT});
  deliverAll();
  rig.port.Feed({EOT});
  deliverAll();
  EXPECT_EQ(rig.port.wire, (Bytes{'C', ACK, NAK, ACK}));
  EXPECT_EQ(rig.Finish(), 0);
  EXPECT_EQ(ReadFile(rig.dir / "OUT.BIN"), D1);
}

// A block is fed in pieces with pauses between them on the fake clock (timers
// firing as they come due); only a pause as long as the quiet gap of the
// line's speed ends it as short. Its bytes coming slowly, for far longer than
// the 91-tick block wait, never do.
struct Piece {
  std::size_t bytes;         // of the block, after the ones before
  std::uint32_t pauseAfter;  // ticks of silence after them
};
struct CollectRow {
  const char* name;
  std::uint32_t baud;
  std::vector<Piece> pieces;
  Bytes replies;  // what the receiver said after 'C' for this block
  std::uint32_t nakTick = 0;  // ticks from the block's last byte to the NAK
};

std::vector<Piece> Trickle(std::size_t total, std::size_t perTick) {
  return std::vector<Piece>(total / perTick, Piece{perTick, 1});
}

TEST(BlockCollection, OnlyAQuietLineEndsABlockThatHasStarted) {
  const CollectRow rows[] = {
      {"LostByteIsNakedAfterTheGap", 115200, {{1028, 0}}, {NAK}, 12},
      {"PauseShorterThanTheGapIsNotACut", 115200, {{500, 9}, {529, 0}}, {ACK}},
      {"PauseOfTheGapIsACut", 115200, {{500, 10}, {529, 0}}, {NAK}, 2},
      // A network port hands a block over in bursts.
      {"BurstsWithPausesAreOneBlock", 115200, {{300, 8}, {300, 8}, {300, 8}, {129, 0}}, {ACK}},
      // 300 baud: 30 bytes a second, about 1.6 a tick; a 1 KiB block takes
      // 34 s, far more than the block wait.
      {"SlowLineIsNeverCut", 300, Trickle(1029, 1), {ACK}},
      // 110 baud: 16 characters take 1.45 s, so the gap is 27 ticks.
      {"SlowLineHasALongerGap", 110, {{500, 26}, {529, 0}}, {ACK}},
      {"SlowLineLostByte", 110, {{1028, 0}}, {NAK}, 27 + 2},
      // A network port that does not know the line's speed reports 0.
      {"UnknownSpeedTakesTheFloor", 0, {{1028, 0}}, {NAK}, 12},
  };
  const Bytes block = MakeBlock(1, D1);
  for (const CollectRow& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    rig.port.line.baud = row.baud;
    rig.engine->SetFileName((rig.dir / "OUT.BIN").string());
    rig.engine->Begin(false);
    auto deliverAll = [&] {
      while (rig.port.DeliverNext()) {
      }
    };
    // Moves the clock tick by tick, firing what comes due.
    auto pass = [&](std::uint32_t ticks) {
      for (std::uint32_t i = 0; i < ticks; ++i) {
        ++rig.port.now;
        deliverAll();
      }
    };
    deliverAll();
    EXPECT_EQ(rig.port.wire, Bytes{'C'});
    std::size_t at = 0;
    for (const Piece& p : row.pieces) {
      rig.port.Feed(Bytes(block.begin() + static_cast<std::ptrdiff_t>(at),
                          block.begin() + static_cast<std::ptrdiff_t>(at + p.bytes)));
      at += p.bytes;
      deliverAll();
      pass(p.pauseAfter);
    }
    const std::uint32_t lastByte = rig.port.now;
    pass(40);
    EXPECT_EQ(Bytes(rig.port.wire.begin() + 1, rig.port.wire.end()), row.replies);
    // EXPECT, not ASSERT: every row runs, whatever an earlier one did.
    if (row.replies == Bytes{NAK}) {
      EXPECT_EQ(rig.port.writes.size(), 2u);
      if (rig.port.writes.size() == 2) EXPECT_EQ(rig.port.writes[1].tick - lastByte, row.nakTick);
    }
    rig.engine->Abort();
  }
}

// A byte that comes while the block is still going out (an echo, noise)
// cannot be the receiver's answer to it: it is dropped, and the answer that
// comes once the block is out counts.
TEST(TransmitterReply, ByteBeforeTheBlockIsOutIsNotItsReply) {
  Rig rig;
  rig.port.autoDrain = false;
  const Bytes file = RandomBytes(2048, 9);
  WriteFile(rig.dir / "source.bin", file);
  rig.engine->SetFileMask((rig.dir / "source.bin").string());
  rig.engine->Begin(true);
  auto deliverAll = [&] {
    while (rig.port.DeliverNext()) {
    }
  };
  rig.port.Feed({HandshakeCrc});
  deliverAll();
  ASSERT_EQ(rig.port.queued.size(), 1029u);
  rig.port.Feed({ACK});  // while block 1 is still queued
  deliverAll();
  EXPECT_EQ(rig.port.Unread(), 0u);
  rig.port.DrainOutput();
  deliverAll();
  rig.port.Feed({NAK});  // the receiver's real answer: block 1 was damaged
  deliverAll();
  rig.port.DrainOutput();
  ASSERT_EQ(rig.port.wire.size(), 2u * 1029);
  EXPECT_EQ(rig.port.wire[1029 + 1], 1) << "block 1 again, not block 2";
}

// What one transfer meets on the line lasts for that transfer only: a 'G'
// handshake (streaming, no ACKs) or the fallback to 128-byte blocks does not
// carry over into the next transfer of the same engine.
TEST(TransferMode, EachTransferStartsFromTheConfiguredMode) {
  Rig rig;
  WriteFile(rig.dir / "source.bin", RandomBytes(3000, 5));
  rig.engine->SetFileMask((rig.dir / "source.bin").string());

  ReceiverPeer streaming;
  streaming.handshake = {HandshakeStreaming};
  rig.engine->Begin(true);
  streaming.Start(rig.port);
  rig.Run(streaming);
  ASSERT_EQ(rig.Finish(), 0);

  // Each peer reads the line from its start: begin every transfer on a clean one.
  auto nextTransfer = [&] {
    rig.host.finishes.clear();
    rig.port.wire.clear();
    rig.port.writes.clear();
    rig.port.DiscardInput();
  };
  // A receive next: it asks with 'C' and acknowledges every block.
  nextTransfer();
  SenderPeer tx;
  tx.script = {MakeBlock(1, D1), MakeBlock(2, D2), {EOT}, {EOT}};
  rig.engine->SetFileName((rig.dir / "OUT.BIN").string());
  rig.engine->Begin(false);
  rig.Run(tx);
  ASSERT_EQ(rig.Finish(), 0);
  EXPECT_EQ(PromptBytes(tx), (Bytes{'C', ACK, ACK, NAK, ACK}));
  EXPECT_EQ(ReadFile(rig.dir / "OUT.BIN"), Cat({D1, D2}));

  // A send that falls back to 128-byte blocks, then one that starts at 1024.
  for (const bool fallBack : {true, false}) {
    nextTransfer();
    ReceiverPeer rx;
    if (fallBack) rx.reply = NakFirst(6);
    rig.engine->Begin(true);
    rx.Start(rig.port);
    rig.Run(rx);
    ASSERT_EQ(rig.Finish(), 0);
    const auto blocks = rx.Blocks();
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.front().header, STX);
    EXPECT_EQ(blocks.back().header, fallBack ? SOH : STX);
  }
}

}  // namespace
}  // namespace q418::xmodem::test
