// FILE W and FILE R end to end on a pty against the test's own XMODEM client,
// and the transfer misbehaviours.
#include <gtest/gtest.h>

#include <random>

#include "SimFixture.h"

namespace q418::sim::test {
namespace {

using namespace std::chrono_literals;

// Runs XMODEM transfers both ways between the simulator and a client on its pty, then compares
// stored bytes, answers and counters. A transfer starts with a FILE command answered by kOk; the
// blocks follow, and a second answer closes it unless a misbehaviour suppresses that answer.
// Options edited through Change stay in force for the rest of a test, so a later phase must take
// back what an earlier one set. Tests that need exact control of the line build blocks with
// CleanBlock and read the replies byte by byte; the others leave the protocol to the
// ClientSendXmodem and ClientReceiveXmodem helpers.
constexpr char kOk[] = "OK\r\n\x1A";

// Random bytes without 0x1A, so that the stored file is not cut short.
std::string RandomData(std::size_t size, unsigned seed) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(seed);
  std::string data(size, '\0');
  for (auto& c : data) {
    do {
      c = static_cast<char>(rng());
    } while (c == '\x1A');
  }
  return data;
}

// Builds one 1K block of 1029 bytes: three of header, 1024 of payload, two of CRC. Number 1 gives
// the header 02 01 FE.
std::string CleanBlock(std::uint8_t number, std::string payload) {
  // Fills a short payload with Ctrl-Z; a payload longer than 1024 bytes would be cut. This must
  // come before the CRC, which covers the fill as well.
  payload.resize(1024, '\x1A');
  const std::uint16_t crc = ReferenceCrc16(payload);
  std::string block{'\x02', static_cast<char>(number), static_cast<char>(0xFF - number)};
  block += payload;
  // The CRC goes out high byte first, as XMODEM requires.
  block += static_cast<char>(crc >> 8);
  block += static_cast<char>(crc & 0xFF);
  return block;
}

using TransferTest = SimFixture;

// One upload: the file size, the client's block size and whether the receiver asks for checksums
// instead of CRCs.
struct WriteCase {
  std::size_t size;
  bool smallBlocks;
  bool checksum;
};

class WriteRoundTrip : public SimFixture, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteRoundTrip, StoresWhatWasSent) {
  const auto [size, smallBlocks, checksum] = GetParam();
  Change([&](SimulatorOptions& o) { o.receiveWithChecksum = checksum; });
  // The size doubles as the seed, so each size has its own data.
  const std::string data = RandomData(size, static_cast<unsigned>(size));
  ASSERT_EQ(client_->Command("FILE NEW.Q4I W"), kOk);
  ASSERT_TRUE(ClientSendXmodem(*client_, data, smallBlocks));
  EXPECT_EQ(client_->ReadAnswer(), kOk);
  // A size such as 1025 leaves most of the last block as fill. Equality shows that the fill was
  // cut off and nothing else was, which holds because RandomData leaves out 0x1A.
  EXPECT_EQ(sim_.ReadFile("NEW.Q4I"), data);
  EXPECT_EQ(sim_.Stats().filesReceived, 1u);
}

// The sizes lie around the block boundary: 1024 fills one 1K block, 1025 needs a second. The
// largest takes 301 blocks, so the one-byte number passes 255, goes on at 0 and ends at 45.
INSTANTIATE_TEST_SUITE_P(
    Sizes, WriteRoundTrip,
    ::testing::Values(WriteCase{1, false, false}, WriteCase{1024, false, false},
                      WriteCase{1025, false, false}, WriteCase{5000, false, false},
                      WriteCase{300, true, false}, WriteCase{2000, false, true},
                      WriteCase{300 * 1024 + 5, false, false}));  // block number wraps

struct ReadCase {
  std::size_t size;
  bool checksum;
};

class ReadRoundTrip : public SimFixture, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadRoundTrip, SendsTheFileFilledTo1024) {
  const auto [size, checksum] = GetParam();
  std::string data = RandomData(size, 99);
  // A download must not stop at a Ctrl-Z inside the file, unlike an upload, which is cut there
  // when stored.
  if (size > 10) data[size / 2] = '\x1A';  // the sender sends the bytes as they are
  sim_.PutFile("GET.Q4I", data);
  ASSERT_EQ(client_->Command("FILE GET.Q4I R"), kOk);
  const auto received = ClientReceiveXmodem(*client_, checksum);
  ASSERT_TRUE(received);
  // Rounds up to whole blocks: 0 stays 0, 1 becomes 1024, 1024 stays 1024 and 3000 becomes 3072.
  EXPECT_EQ(received->size(), (size + 1023) / 1024 * 1024);
  EXPECT_EQ(received->substr(0, size), data);
  // Everything past the file's own bytes must be fill. When the size is a multiple of 1024 the
  // search starts at the end and finds nothing, which also passes.
  EXPECT_EQ(received->find_first_not_of('\x1A', size), std::string::npos);
  EXPECT_EQ(client_->ReadAnswer(), kOk);
  EXPECT_EQ(sim_.Stats().filesSent, 1u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReadRoundTrip,
                         ::testing::Values(ReadCase{0, false}, ReadCase{1, false},
                                           ReadCase{1024, false}, ReadCase{3000, false},
                                           ReadCase{1500, true},
                                           ReadCase{300 * 1024 + 5, false}));  // number wraps

TEST_F(TransferTest, WriteKeepsTheNameAsGivenAndCutsAtTheFirstCtrlZ) {
  ASSERT_EQ(client_->Command("FILE low.q4i W"), kOk);
  // The literal is split because D, E and F are hex digits and would otherwise be read as part of
  // the \x1A escape. The length 7 counts the three letters, the Ctrl-Z and the three letters after
  // it.
  ASSERT_TRUE(ClientSendXmodem(*client_, std::string("ABC\x1A"
                                                     "DEF",
                                                     7)));
  EXPECT_EQ(client_->ReadAnswer(), kOk);
  EXPECT_EQ(sim_.ReadFile("low.q4i"), "ABC");
  // Names differ by case: the upload must not appear under the upper-case form.
  EXPECT_FALSE(sim_.ReadFile("LOW.Q4I"));
}

TEST_F(TransferTest, WriteBeyondTheFreeMemoryIsRefusedAtTheEnd) {
  Change([](SimulatorOptions& o) { o.memoryFreeKb = 2; });
  ASSERT_EQ(client_->Command("FILE BIG.Q4I W"), kOk);
  // 3000 bytes exceed the 2 KB free, yet the sending itself succeeds; the refusal comes in the end
  // answer, and no part of the file is kept.
  ASSERT_TRUE(ClientSendXmodem(*client_, RandomData(3000, 1)));
  EXPECT_EQ(client_->ReadAnswer(), "ERROR MEMORY FULL\r\n\x1A");
  EXPECT_FALSE(sim_.ReadFile("BIG.Q4I"));
}

TEST_F(TransferTest, EndAnswerMisbehaviours) {
  // The first phase delivers the file properly but ends with an error, so a client can't judge a
  // transfer by its blocks alone.
  Change([](SimulatorOptions& o) { o.wrongEndAnswer = true; });
  ASSERT_EQ(client_->Command("FILE PROG1.Q4I R"), kOk);
  ASSERT_TRUE(ClientReceiveXmodem(*client_));
  EXPECT_EQ(client_->ReadAnswer(), "ERROR WRITE FAILED\r\n\x1A");

  Change([](SimulatorOptions& o) {
    o.wrongEndAnswer = false;
    o.endAnswerDelay = 300ms;
  });
  ASSERT_EQ(client_->Command("FILE PROG1.Q4I R"), kOk);
  ASSERT_TRUE(ClientReceiveXmodem(*client_));
  const auto acked = std::chrono::steady_clock::now();
  EXPECT_EQ(client_->ReadAnswer(), kOk);
  EXPECT_GE(std::chrono::steady_clock::now() - acked, 300ms);

  Change([](SimulatorOptions& o) {
    o.endAnswerDelay = 0ms;
    o.noEndAnswer = true;
  });
  ASSERT_EQ(client_->Command("FILE NEW.Q4I W"), kOk);
  ASSERT_TRUE(ClientSendXmodem(*client_, "DATA"));
  // Silence in place of the end answer doesn't mean failure: the file is stored, and the simulator
  // takes the next command.
  EXPECT_EQ(client_->ReadUntilQuiet(700ms), "");
  EXPECT_EQ(sim_.ReadFile("NEW.Q4I"), "DATA");
  EXPECT_EQ(client_->Command("FMODE?"), kOk) << "back in command mode";
}

// Sends block `number` of `data` and returns the reply byte, if any.
std::optional<std::uint8_t> SendBlock(PtyClient& client, std::uint8_t number,
                                      std::chrono::milliseconds wait) {
  // The reply is whatever byte comes next on the line, so a caller must first have read the 'C'
  // that opens the transfer.
  client.Send(CleanBlock(number, "BLOCK " + std::to_string(number)));
  return client.ReadByte(wait);
}

TEST_F(TransferTest, ReceiverRepeatsCAcksRepeatsAndNaksDamage) {
  Change([](SimulatorOptions& o) { o.handshakeInterval = 100ms; });
  ASSERT_EQ(client_->Command("FILE NEW.Q4I W"), kOk);
  EXPECT_EQ(client_->ReadByte(2000ms), 'C');
  EXPECT_EQ(client_->ReadByte(2000ms), 'C') << "asks again while no block comes";
  // Takes any further 'C' off the line, so that the first step reads the reply to its block.
  client_->ReadUntilQuiet(20ms);
  const std::string a(1024, 'A'), b(1024, 'B');
  std::string damaged = CleanBlock(2, b);
  // Flips one bit in the payload, turning a 'B' (0x42) into 'R' (0x52), while the CRC stays that
  // of the intact block.
  damaged[500] ^= 0x10;
  const struct {
    std::string bytes;
    std::uint8_t reply;
  } steps[] = {
      {CleanBlock(1, a), 0x06}, {CleanBlock(1, a), 0x06},  // repeated: ACKed, not stored again
      {damaged, 0x15},          {CleanBlock(2, b), 0x06},
      {"\x04", 0x15},  // the first EOT is answered with NAK ...
      {"\x04", 0x06},  // ... the second ends the transfer
  };
  for (const auto& step : steps) {
    client_->Send(step.bytes);
    EXPECT_EQ(client_->ReadByte(2000ms), step.reply);
  }
  EXPECT_EQ(client_->ReadAnswer(), kOk);
  // Both payloads fill their blocks exactly, so a block stored twice or a damaged one kept would
  // show here.
  EXPECT_EQ(sim_.ReadFile("NEW.Q4I"), a + b);
  // Counts the NAK for the damaged block; the one that answers the first EOT is not included.
  EXPECT_EQ(sim_.Stats().naksSent, 1u);
}

TEST_F(TransferTest, ReceiverGivesUpWhenNoBlockComes) {
  Change([](SimulatorOptions& o) { o.handshakeInterval = 20ms; });
  ASSERT_EQ(client_->Command("FILE NEW.Q4I W"), kOk);
  // Eleven requests 20 ms apart take little more than 200 ms. The quiet time of 300 ms is far
  // longer than one interval, so the read spans all of them and also shows that no twelfth
  // follows.
  EXPECT_EQ(client_->ReadUntilQuiet(300ms), std::string(11, 'C'));
  // Asks again until the simulator is back in command mode. Comparing just the end of the answer
  // tolerates stray bytes in front of it.
  EXPECT_TRUE(WaitUntil([&] { return client_->Command("FMODE?", 300ms).ends_with(kOk); }));
  EXPECT_EQ(sim_.Stats().transfersAborted, 1u);
}

TEST_F(TransferTest, StallStopsAnsweringUntilTheClientCancels) {
  Change([](SimulatorOptions& o) { o.stallAfterBlocks = 1; });
  ASSERT_EQ(client_->Command("FILE NEW.Q4I W"), kOk);
  // Must be read before SendBlock, or this 'C' would be taken for the reply to block 1.
  ASSERT_EQ(client_->ReadByte(2000ms), 'C');
  EXPECT_EQ(SendBlock(*client_, 1, 2000ms), 0x06);
  EXPECT_EQ(SendBlock(*client_, 2, 700ms), std::nullopt) << "a stalled Q418 answers nothing";
  // Three CAN bytes cancel the transfer; the backspaces after them are the customary tail of an
  // XMODEM cancel.
  client_->Send("\x18\x18\x18\x08\x08\x08");
  // After the cancel the simulator settles and takes commands again.
  EXPECT_TRUE(WaitUntil([&] { return client_->Command("FMODE?", 300ms).ends_with(kOk); }));
  // Block 1 was acknowledged, but a cancelled upload leaves no file behind.
  EXPECT_FALSE(sim_.ReadFile("NEW.Q4I"));
  EXPECT_EQ(sim_.Stats().transfersAborted, 1u);
}

TEST_F(TransferTest, StallWhileSending) {
  sim_.PutFile("BIG.Q4I", RandomData(5000, 3));
  Change([](SimulatorOptions& o) { o.stallAfterBlocks = 1; });
  ASSERT_EQ(client_->Command("FILE BIG.Q4I R"), kOk);
  client_->Send("C");
  const std::string first = client_->ReadUntilQuiet(300ms);
  // Exactly one block: 3 + 1024 + 2 bytes.
  EXPECT_EQ(first.size(), 1029u);
  client_->Send("\x06");
  EXPECT_EQ(client_->ReadUntilQuiet(700ms), "") << "no second block";
}

// A receiver that vanishes mid-file (its program killed) sends nothing more.
// The Q418 repeats the block at each of its block time-outs, ten times, then
// gives up with CAN and takes commands again; the repeats wait on the line
// for whoever opens it next.
TEST_F(TransferTest, SenderRepeatsItsBlockForAVanishedReceiverUntilItsTimeOut) {
  sim_.PutFile("BIG.Q4I", RandomData(5000, 4));
  Change([](SimulatorOptions& o) { o.blockTimeout = 40ms; });
  ASSERT_EQ(client_->Command("FILE BIG.Q4I R"), kOk);
  client_->Send("C");
  std::string block;
  // Reads byte by byte and stops at the block's end, so that the repeats stay on the line for the
  // next client.
  while (block.size() < 1029) {
    const auto b = client_->ReadByte(2000ms);
    ASSERT_TRUE(b) << "after " << block.size() << " bytes of the first block";
    block.push_back(static_cast<char>(*b));
  }
  EXPECT_EQ(block.substr(0, 3), "\x02\x01\xFE");
  // Closes the device before the new client opens it. Assigning the new client alone would open it
  // first and close the old one afterwards, so the receiver would never be gone.
  client_.reset();

  client_ = std::make_unique<PtyClient>(sim_.DevicePath());
  std::string expected;
  for (int i = 0; i < 10; ++i) expected += block;
  expected += "\x18\x18\x18";
  // Ten repeats and three CANs make 10293 bytes. The 500 ms of quiet outlast the 40 ms between
  // repeats, so the read doesn't end between two of them.
  EXPECT_EQ(client_->ReadUntilQuiet(500ms), expected);
  EXPECT_TRUE(WaitUntil([&] { return client_->Command("FMODE?", 300ms).ends_with(kOk); }));
  EXPECT_EQ(sim_.Stats().transfersAborted, 1u);
}

TEST_F(TransferTest, HangUpClosesTheDeviceMidTransfer) {
  for (const char* mode : {"W", "R"}) {
    SCOPED_TRACE(mode);
    // Each mode gets a simulator of its own, because the hang-up ends it and the fixture's could
    // not serve the second round.
    Simulator sim;
    sim.PutFile("BIG.Q4I", RandomData(5000, 4));
    SimulatorOptions o = sim.Options();
    o.hangUpAfterBlocks = 1;
    sim.SetOptions(o);
    PtyClient client(sim.Start());
    ASSERT_EQ(client.Command(std::string("FILE BIG.Q4I ") + mode), kOk);
    if (*mode == 'W') {
      ASSERT_EQ(client.ReadByte(2000ms), 'C');
      EXPECT_EQ(SendBlock(client, 1, 2000ms), 0x06);
      EXPECT_EQ(SendBlock(client, 2, 2000ms), std::nullopt);
    } else {
      client.Send("C");
      EXPECT_EQ(client.ReadUntilQuiet(300ms).size(), 1029u);
      client.Send("\x06");
    }
    EXPECT_TRUE(client.WaitHangUp(3000ms));
    // The hang-up is seen at the client's end first; the simulator's own state is polled because
    // it may follow a little later.
    EXPECT_TRUE(WaitUntil([&] { return sim.Stats().hungUp && !sim.Running(); }));
  }
}

TEST_F(TransferTest, NoiseChangesBytesAtTheRate) {
  const std::string data = RandomData(1024, 5);
  const std::string clean = CleanBlock(1, data);
  const struct {
    double flipRate;
    std::size_t minChanged, maxChanged;
  } rows[] = {{0.0, 0, 0}, {0.02, 5, 45}};  // 1029 bytes at 2%: about 21 changed
  for (const auto& row : rows) {
    SCOPED_TRACE(row.flipRate);
    sim_.PutFile("NOISY.Q4I", data);
    Change([&](SimulatorOptions& o) {
      o.noise.flipRate = row.flipRate;
      o.noise.seed = 42;
      o.blockTimeout = 300ms;
      o.transferTimeout = 2000ms;
    });
    ASSERT_EQ(client_->Command("FILE NOISY.Q4I R"), kOk);
    // Noise works both ways, so the 'C' may need asking again.
    std::string block;
    for (int i = 0; i < 20 && block.size() < clean.size(); ++i) {
      client_->Send("C");
      // The 200 ms of quiet are shorter than the 300 ms block time-out, so a read ends before the
      // simulator repeats the block.
      block += client_->ReadUntilQuiet(200ms);
    }
    ASSERT_GE(block.size(), clean.size());
    std::size_t changed = 0;
    // Compares by position, which works because flips change bytes without adding or dropping
    // them.
    for (std::size_t i = 0; i < clean.size(); ++i) changed += block[i] != clean[i];
    EXPECT_GE(changed, row.minChanged);
    EXPECT_LE(changed, row.maxChanged);
    client_->Send("\x18\x18\x18");
    EXPECT_TRUE(WaitUntil([&] { return client_->Command("FMODE?", 300ms).ends_with(kOk); }));
  }
}

TEST_F(TransferTest, WriteRecoversFromANoisyLine) {
  Change([](SimulatorOptions& o) {
    o.noise = {0.0003, 0.0001, 0.0001, 11};
    o.blockTimeout = 300ms;
  });
  // Sixteen full blocks, at least 16464 bytes on the line, give the noise enough traffic to hit.
  const std::string data = RandomData(16 * 1024, 6);
  ASSERT_EQ(client_->Command("FILE NOISY.Q4I W"), kOk);
  ASSERT_TRUE(ClientSendXmodem(*client_, data));
  EXPECT_EQ(client_->ReadAnswer(), kOk);
  EXPECT_EQ(sim_.ReadFile("NOISY.Q4I"), data);
  // Without this check the test would also pass on a line that happened to stay clean, with no
  // recovery exercised.
  EXPECT_GT(sim_.Stats().naksSent, 0u) << "the noise should have damaged some block";
}

}  // namespace
}  // namespace q418::sim::test
