// File transfers against the simulated Q418: the round trip, the cut of the
// fill, every failure with its code, message, counters and log, and the
// promise that a failed get never damages the operator's file.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QMetaObject>
#include <random>
#include <thread>

#include "LinkFixture.h"
#include "platform/serial/TraceLog.h"

namespace q418::link::test {
namespace {

// Cancels the transfer as the operator would, at its first progress report.
class CancellingDisplay : public platform::ProgressDisplay {
 public:
  void UpdateDisplay(const platform::TransferSnapshot&, platform::ProgressPhase phase) override {
    // Later reports are ignored, so cancelling does not repeat while the transfer winds down;
    // without a callback there is nothing to cancel.
    if (phase != platform::ProgressPhase::First || !onCancel) return;
    // The queued lambda gets its own copy of the callback, so it does not depend on this display
    // still existing when the event loop runs it.
    auto cancel = onCancel;
    // Queued, not called directly: the cancel runs from the application's event loop after this
    // report has returned, not in the middle of it.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [cancel] { cancel(); },
                              Qt::QueuedConnection);
  }
};

// The text entries of a trace dump, in order.
std::vector<std::string> TextEntries(const std::string& log) {
  // The kind name is padded with blanks to eight characters and gets two blanks in front, so the
  // marker is ten characters long and must match the column layout of the dump.
  std::string kind = platform::TraceKindName(platform::TraceKind::Text);
  kind.resize(8, ' ');
  const std::string marker = "  " + kind;
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  // getline splits at LF and not at CR, so a logged name with a CR in it stays one entry.
  while (std::getline(in, line)) {
    const auto at = line.find(marker);
    if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
  }
  return out;
}

// Builds repeatable data: the same size and seed give the same bytes, so a test can rebuild the
// expected content instead of keeping it. 0x1A is drawn again until another byte comes, because a
// get cuts the file at the first 0x1A and random content would then come back short.
std::string RandomData(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(size, '\0');
  for (auto& c : s) {
    do c = static_cast<char>(byte(gen));
    while (c == '\x1a');
  }
  return s;
}

// Gives the tests a link that records its traffic and dumps it into a log in the test's own folder
// on failure. The tests compare that log, the link's four counters and the files on both sides.
class TransferTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    OpenLogged();
  }
  // Sets the log name and switches error logging on. A failed transfer leaves recording off, so
  // tests that go on after a failure set LogErrors again themselves.
  void OpenLogged() {
    log_ = Path("Q418File.log");
    link_->SetLogName(log_);
    link_->LogErrors = true;
  }
  // The defaulted comparison lets one EXPECT_EQ check the four counters together. Count() fills
  // them by position, so the field order here and the order there must stay the same.
  struct Counters {
    std::uint32_t sent, sentErrors, received, receivedErrors;
    bool operator==(const Counters&) const = default;
  };
  Counters Count() const {
    return {link_->SentFiles, link_->SentErrors, link_->ReceivedFiles, link_->ReceivedErrors};
  }
  std::string log_;
};

TEST_F(TransferTest, RoundTripWithFillCutAndCounters) {
  // The sizes surround the 1024 data bytes of a block: 1023 is one byte short, 1024 fills it
  // exactly and 1025 spills one byte into another block. 0 covers the empty file, 5000 and 70000
  // files of several blocks.
  const std::size_t sizes[] = {0, 1, 1023, 1024, 1025, 5000, 70000};
  Counters want{0, 0, 0, 0};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(sizes[i]);
    const std::string name = "rt" + std::to_string(i) + ".q4i";
    // A different seed per size, so content left from an earlier round cannot pass for this one.
    const std::string data = RandomData(sizes[i], static_cast<unsigned>(i + 1));
    WriteAll(Path(name), data);
    link_->SendFile(Path(name));
    ++want.sent;
    // ErrorTotal() is read straight after the transfer and added up here, because the next
    // transfer runs through the same protocol object.
    want.sentErrors += link_->Protocol().ErrorTotal();
    const auto stored = sim_->ReadFile("RT" + std::to_string(i) + ".Q4I");
    ASSERT_TRUE(stored) << "stored under the upper-cased name";
    EXPECT_EQ(*stored, data);

    const std::string back = Path("back" + std::to_string(i));
    link_->GetFile("RT" + std::to_string(i) + ".Q4I", back, false);
    ++want.received;
    want.receivedErrors += link_->Protocol().ErrorTotal();
    EXPECT_EQ(ReadAll(back), data) << "the fill of the last block is cut";
    EXPECT_EQ(Count(), want);
  }
  EXPECT_FALSE(fs::exists(log_)) << "good transfers write no log";
  EXPECT_EQ(link_->Port().Logging(), platform::TTraceLogState::tlOn)
      << "the recording stays on after a good transfer";
  // Nothing left behind but the files themselves.
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find(".receiving"), std::string::npos);
  }
}

// The device asks for the first block once, right after its "OK", and would
// repeat only after a long while: each put takes that first request (one per
// put, no repeat waited for), and the next command still starts clean after
// the end answer.
TEST_F(TransferTest, PutsTakeTheHandshakeThatFollowsTheAnswer) {
  SetSimOption([](sim::SimulatorOptions& o) { o.handshakeInterval = std::chrono::seconds(10); });
  // Handshakes may have been counted before the test starts, so the check below uses the
  // difference from this value.
  const std::uint32_t before = sim_->Stats().handshakesSent;
  for (unsigned i = 0; i < 3; ++i) {
    const std::string name = "hs" + std::to_string(i) + ".q4i";
    const std::string data = RandomData(4096, i + 20);
    WriteAll(Path(name), data);
    link_->SendFile(Path(name));
    EXPECT_EQ(sim_->ReadFile("HS" + std::to_string(i) + ".Q4I"), data);
  }
  EXPECT_EQ(sim_->Stats().handshakesSent - before, 3u);
  const std::string back = Path("back");
  link_->GetFile("HS2.Q4I", back, false);
  // The last put of the loop had i = 2 and so seed 2 + 20 = 22; the same call rebuilds its data.
  EXPECT_EQ(ReadAll(back), RandomData(4096, 22));
}

TEST_F(TransferTest, GetCutsAtTheFirstCtrlZ) {
  // With the 0x1A at index 1499 of 2048 bytes, 1499 bytes must remain: the 0x1A itself and the 548
  // bytes behind it are dropped.
  std::string withZ(2048, 'a');
  withZ[1499] = '\x1a';  // byte 1500 counted from 1
  struct Row {
    const char* name;
    std::string data;
    std::string want;
  };
  const Row rows[] = {
      {"CUT.Q4I", withZ, withZ.substr(0, 1499)},
      {"NOZ.Q4I", std::string(3000, 'b'), std::string(3000, 'b')},
      {"EMPTY.Q4I", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    sim_->PutFile(r.name, r.data);
    link_->GetFile(r.name, Path(r.name), false);
    EXPECT_EQ(ReadAll(Path(r.name)), r.want);
  }
}

TEST_F(TransferTest, FailuresBeforeTheTransfer) {
  WriteAll(Path("exists.q4i"), "operator's file");
  WriteAll(Path("local.q4i"), "data");
  // Linux allows CR and LF in a file name; in a command line they would end
  // the line and make the rest another command.
  const std::string commandInName = "A\rDEL KEEP.Q4I\rB.Q4I";
  WriteAll(Path(commandInName), "data");
  struct Row {
    const char* what;
    // Runs before the row's transfer and may be null. Simulator options set here stay in force for
    // the following rows.
    std::function<void(TransferTest&)> setup;
    std::function<void(TComQ418&)> run;
    int code;
    std::string message;
    // The file name expected as first text entry of the log. For the missing local file that entry
    // is there but empty.
    std::string logName;
  };
  const std::string dir = dir_.string() + "/";
  // The order of the rows matters: "get: refused" has no setup of its own and relies on the
  // refusal switched on by the row before it. The silent simulator comes last, since it would
  // leave later commands without an answer.
  const Row rows[] = {
      {"send: no local file", nullptr, [&](TComQ418& l) { l.SendFile(dir + "missing.q4i"); }, 11,
       "Non-existent file selected", ""},
      {"get: destination exists", nullptr,
       [&](TComQ418& l) { l.GetFile("PROG1.Q4I", dir + "exists.q4i", false); }, 10,
       "Destination file is existing", "PROG1.Q4I"},
      {"get: name leaves the folder", nullptr,
       [&](TComQ418& l) { l.GetFile("../PROG1.Q4I", dir + "x", false); }, 2,
       "Invalid file name : ../PROG1.Q4I", "../PROG1.Q4I"},
      {"send: control bytes in the name", nullptr,
       [&](TComQ418& l) { l.SendFile(dir + commandInName); }, 2,
       "Invalid file name : " + commandInName, commandInName},
      {"get: control bytes in the name", nullptr,
       [&](TComQ418& l) { l.GetFile("A\rDEL KEEP.Q4I", dir + "new", false); }, 2,
       "Invalid file name : A\rDEL KEEP.Q4I", "A\rDEL KEEP.Q4I"},
      {"send: refused", [](TransferTest& t) {
         t.SetSimOption([](sim::SimulatorOptions& o) { o.refuseFile = true; });
       },
       [&](TComQ418& l) { l.SendFile(dir + "local.q4i"); }, 2,
       "Q418 Not Ready to receive : ERROR FILE REFUSED", "local.q4i"},
      {"get: refused", nullptr, [&](TComQ418& l) { l.GetFile("PROG1.Q4I", dir + "new", false); },
       2, "ERROR FILE REFUSED", "PROG1.Q4I"},
      {"send: no answer", [](TransferTest& t) {
         t.SetSimOption([](sim::SimulatorOptions& o) { o.silent = true; });
       },
       [&](TComQ418& l) { l.SendFile(dir + "local.q4i"); }, 1, "Time Out", "local.q4i"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Starts the row without a log, so the entries compared below come from this failure alone.
    fs::remove(log_);
    if (r.setup) r.setup(*this);
    // The dump of the previous row stopped the recording, so logging has to be switched on again
    // before the next failure.
    link_->LogErrors = true;
    const auto e = Raised([&] { r.run(*link_); });
    EXPECT_EQ(e.Code, r.code);
    EXPECT_EQ(std::string(e.what()), r.message);
    EXPECT_EQ(Count(), (Counters{0, 0, 0, 0})) << "not started, not counted";
    EXPECT_EQ(TextEntries(ReadAll(log_)),
              (std::vector<std::string>{r.logName, r.message, "Com Version : 1.0.9.0"}));
    EXPECT_EQ(link_->Port().Logging(), platform::TTraceLogState::tlOff) << "a dump stops recording";
  }
  // Had a CR in a name reached the line, the simulator would have seen "DEL KEEP.Q4I" as a command
  // of its own. Looking for KEEP in what it received covers both the send and the get.
  for (const std::string& c : sim_->ReceivedCommands())
    EXPECT_EQ(c.find("KEEP"), std::string::npos) << "a name turned into a command: " << c;
  EXPECT_EQ(ReadAll(Path("exists.q4i")), "operator's file");
  EXPECT_FALSE(fs::exists(Path("new")));
  // "../PROG1.Q4I" would end up here if the folder part of the remote name were followed.
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "PROG1.Q4I"));
}

TEST_F(TransferTest, PortFailureWhileAskingIsCode50WithoutLog) {
  WriteAll(Path("local.q4i"), "data");
  // With the port closed the command itself cannot go out, so both directions fail before a
  // transfer starts: no counter moves and no log is written.
  link_->ClosePort();
  auto e = Raised([&] { link_->SendFile(Path("local.q4i")); });
  EXPECT_EQ(e.Code, 50);
  e = Raised([&] { link_->GetFile("PROG1.Q4I", Path("got"), false); });
  EXPECT_EQ(e.Code, 50);
  EXPECT_EQ(Count(), (Counters{0, 0, 0, 0}));
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(TransferTest, EndAnswerFailures) {
  WriteAll(Path("local.q4i"), RandomData(3000, 7));
  // The 0x1A after 1500 random bytes marks the cut; "tail" must be missing from the received file.
  std::string deviceData = RandomData(1500, 8) + "\x1a" + "tail";
  sim_->PutFile("DEV.Q4I", deviceData);
  struct Row {
    const char* what;
    // These become wrongEndAnswer and noEndAnswer of the simulator and EndAnswerTimeoutIsError of
    // the link. The last two rows differ in the flag alone: the same missing answer is an error in
    // one and a success in the other.
    bool wrong, none, flag;
    std::string message;  // empty: success
  };
  const Row rows[] = {
      {"wrong end answer", true, false, true, "File Transfert End Answer Error : ERROR WRITE FAILED"},
      {"no end answer, counted as error", false, true, true, "File Transfert End Answer Time Out"},
      {"no end answer, not an error", false, true, false, ""},
  };
  Counters want{0, 0, 0, 0};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    SetSimOption([&](sim::SimulatorOptions& o) {
      o.wrongEndAnswer = r.wrong;
      o.noEndAnswer = r.none;
    });
    link_->EndAnswerTimeoutIsError = r.flag;
    for (bool send : {true, false}) {
      SCOPED_TRACE(send ? "send" : "get");
      fs::remove(log_);
      // The get runs with false as last argument and would fail with code 10 if the file of the
      // previous row were still there.
      fs::remove(Path("got"));
      link_->LogErrors = true;
      auto run = [&] {
        if (send) link_->SendFile(Path("local.q4i"));
        else link_->GetFile("DEV.Q4I", Path("got"), false);
      };
      if (r.message.empty()) {
        run();
        EXPECT_FALSE(fs::exists(log_));
      } else {
        const auto e = Raised(run);
        EXPECT_EQ(e.Code, 3);
        EXPECT_EQ(std::string(e.what()), r.message);
        EXPECT_EQ(TextEntries(ReadAll(log_)),
                  (std::vector<std::string>{send ? "local.q4i" : "DEV.Q4I", r.message,
                                            "Com Version : 1.0.9.0"}));
      }
      // Counted on failure too: the data has already gone across when the end answer is judged.
      ++(send ? want.sent : want.received);
      (send ? want.sentErrors : want.receivedErrors) += link_->Protocol().ErrorTotal();
      EXPECT_EQ(Count(), want) << "counted either way";
      if (!send) {
        // A bad or missing end answer does not discard the received file; it is put in place as
        // after a good get.
        EXPECT_EQ(ReadAll(Path("got")), deviceData.substr(0, 1500)) << "installed and cut";
      }
    }
  }
}

TEST_F(TransferTest, CancelledTransfersAreCountedAndKeepTheOldFile) {
  link_->SetStatusDisplay(std::make_unique<CancellingDisplay>());
  WriteAll(Path("local.q4i"), RandomData(60000, 3));
  const std::string old = "the operator's own PROG1, byte for byte\x1a\x00\xff";
  WriteAll(Path("PROG1.Q4I"), old);
  sim_->PutFile("BIG.Q4I", RandomData(60000, 4));

  auto e = Raised([&] { link_->SendFile(Path("local.q4i")); });
  EXPECT_EQ(e.Code, 3);
  // rfind with position 0 can match at the start only, so this is a prefix test. The reason behind
  // the prefix is not fixed here; the next check just requires that there is one.
  EXPECT_EQ(std::string(e.what()).rfind("Transmission ended : ", 0), 0u) << e.what();
  EXPECT_GT(std::string(e.what()).size(), std::string("Transmission ended : ").size());
  EXPECT_EQ(TextEntries(ReadAll(log_)),
            (std::vector<std::string>{"local.q4i", e.what(), "Com Version : 1.0.9.0"}));
  EXPECT_EQ(link_->SentFiles, 1u);

  // The Q418 needs to notice the cancel before it takes the next command.
  QElapsedTimer clock;
  clock.start();
  // Polls for up to 15 seconds. Going on too early could send the get command to a simulator that
  // is still inside the cancelled put.
  while (sim_->Stats().transfersAborted == 0 && clock.elapsed() < 15000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(sim_->Stats().transfersAborted, 1u);
  link_->LogErrors = true;
  // The last argument is true, so the existing PROG1.Q4I is accepted as destination; the cancel
  // must still leave it unchanged.
  e = Raised([&] { link_->GetFile("BIG.Q4I", Path("PROG1.Q4I"), true); });
  EXPECT_EQ(e.Code, 3);
  EXPECT_EQ(std::string(e.what()).rfind("Transmission ended : ", 0), 0u) << e.what();
  EXPECT_EQ(link_->ReceivedFiles, 1u);
  EXPECT_EQ(ReadAll(Path("PROG1.Q4I")), old) << "a failed get leaves the old file as it was";
  // Data received before the cancel is kept beside it; an empty part is not.
  if (fs::exists(Path("PROG1.Q4I.part"))) {
    EXPECT_GT(fs::file_size(Path("PROG1.Q4I.part")), 0u);
  }
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_FALSE(e.path().filename().string().ends_with(".receiving")) << e.path();
}

// One fault at an exact place of the line, as noise makes it. A damaged
// header or a lone CAN is repaired by the protocol; a stray EOT between
// blocks never makes a sender that stops look like the end of the file.
TEST_F(TransferTest, SingleLineFaults) {
  const std::string old = "the operator's own copy\x1a\x00\xff";
  const std::string deviceData = RandomData(10000, 21);  // ten blocks
  const std::string localData = RandomData(9000, 22);
  WriteAll(Path("local.q4i"), localData);
  struct Row {
    const char* what;
    std::function<void(sim::SimulatorOptions&)> fault;
    bool send;
    int code;  // 0: success
  };
  const Row rows[] = {
      {"get: damaged header of block 2",
       [](sim::SimulatorOptions& o) { o.damagedHeaderBlock = 2; }, false, 0},
      {"put: one CAN before the ACK of block 3",
       [](sim::SimulatorOptions& o) { o.canBeforeAckBlock = 3; }, true, 0},
      {"get: stray EOT after block 2, then the sender stops after block 4",
       [](sim::SimulatorOptions& o) {
         // 1029 is the length of a block on the line: 1024 data bytes and 5 bytes of framing.
         // Offset 2 * 1029 = 2058 therefore lies right behind block 2.
         o.strayByteOffset = 2 * 1029;
         // The sender falls silent after 4 of the 10 blocks. If the stray EOT were taken as the
         // end, the get would succeed with a short file instead of failing with code 3.
         o.stallAfterBlocks = 4;
       },
       false, 3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    SetSimOption([&](sim::SimulatorOptions& o) {
      // Back to the defaults first, so the fault of the previous row does not act in this one.
      o = sim::SimulatorOptions{};
      r.fault(o);
    });
    sim_->PutFile("DEV.Q4I", deviceData);
    // Removes a stored copy, so the comparison after a put can pass only with a file stored by
    // this row.
    sim_->RemoveFile("LOCAL.Q4I");
    // A successful get in an earlier row has replaced this file, so the old content is written
    // again before each run.
    WriteAll(Path("DEV.Q4I"), old);
    const auto run = [&] {
      if (r.send)
        link_->SendFile(Path("local.q4i"));
      else
        link_->GetFile("DEV.Q4I", Path("DEV.Q4I"), true);
    };
    if (r.code == 0) {
      ASSERT_NO_THROW(run());
      if (r.send)
        EXPECT_EQ(sim_->ReadFile("LOCAL.Q4I"), std::optional<std::string>(localData));
      else
        EXPECT_EQ(ReadAll(Path("DEV.Q4I")), deviceData);
    } else {
      const auto e = Raised(run);
      EXPECT_EQ(e.Code, r.code) << e.what();
      EXPECT_EQ(ReadAll(Path("DEV.Q4I")), old) << "the old file stays as it was";
    }
  }
}

TEST_F(TransferTest, BrokenGetKeepsPartialDataUncut) {
  std::string data = RandomData(8000, 5);
  // A completed get would cut the file to 100 bytes here. A kept part longer than 101 bytes shows
  // that the cut was not applied to it.
  data[100] = '\x1a';
  sim_->PutFile("BRK.Q4I", data);
  WriteAll(Path("BRK.Q4I"), "old");
  SetSimOption([](sim::SimulatorOptions& o) { o.hangUpAfterBlocks = 2; });
  const auto e = Raised([&] { link_->GetFile("BRK.Q4I", Path("BRK.Q4I"), true); });
  EXPECT_EQ(e.Code, 3);
  EXPECT_EQ(ReadAll(Path("BRK.Q4I")), "old");
  const auto part = ReadAll(Path("BRK.Q4I.part"));
  EXPECT_GT(part.size(), 101u) << "not cut at the 0x1A";
  // How much arrived before the hang-up is left open; whatever was kept must be the unchanged
  // beginning of the data.
  EXPECT_EQ(part, data.substr(0, part.size()));
}

TEST_F(TransferTest, FailureLogSurvivesLaterGoodTransferAndClose) {
  // The answer is set for the exact command line without its CR LF. It makes the get fail and so
  // produces the log that the rest of the test watches.
  sim_->SetRawAnswer("FILE NOPE.Q4I R", "ERROR FILE NOT FOUND\r\n\x1a");
  Raised([&] { link_->GetFile("NOPE.Q4I", Path("nope"), false); });
  const std::string failure = ReadAll(log_);
  ASSERT_FALSE(failure.empty());

  // Recording starts again for the good transfer, so there is new traffic that could overwrite the
  // failure log if it were dumped at success, at close or at destruction.
  link_->LogErrors = true;
  link_->GetFile("PROG1.Q4I", Path("good"), false);
  EXPECT_EQ(link_->Port().Logging(), platform::TTraceLogState::tlOn);
  link_->ClosePort();
  link_->OpenPort(1, 115200);
  link_.reset();  // program end
  EXPECT_EQ(ReadAll(log_), failure);
}

TEST_F(TransferTest, ErrorCountsAddUp) {
  sim::NoiseOptions noise;
  noise.flipRate = 0.0005;
  // The fixed seed makes the noise generator start from the same state in each run.
  noise.seed = 42;
  SetSimOption([&](sim::SimulatorOptions& o) { o.noise = noise; });
  WriteAll(Path("noisy.q4i"), RandomData(40000, 9));
  std::uint32_t sum = 0;
  // Two transfers are needed: after a single one, a counter that is replaced would look the same
  // as a counter that is added to.
  for (int i = 0; i < 2; ++i) {
    link_->SendFile(Path("noisy.q4i"));
    sum += link_->Protocol().ErrorTotal();
  }
  EXPECT_GT(sum, 0u) << "the noise caused no error: the check proves nothing";
  EXPECT_EQ(link_->SentErrors, sum);
  EXPECT_EQ(link_->SentFiles, 2u);
}

// The Q418 takes an EOT before any block (after its usual NAK of a first
// EOT): an empty file goes as EOT alone, with no fill block and no error.
TEST_F(TransferTest, EmptyFileGoesAsEotAlone) {
  WriteAll(Path("EMPTY.Q4I"), "");
  link_->SendFile(Path("EMPTY.Q4I"));
  EXPECT_EQ(sim_->ReadFile("EMPTY.Q4I"), "");
  // Without this check, a block made up entirely of fill and cut by the receiver would also look
  // like an empty file.
  EXPECT_EQ(sim_->Stats().blocksReceived, 0u);
  EXPECT_EQ(link_->SentErrors, 0u);
}

// A bare pty peer: records what the link writes and refuses the command.
TEST(TransferCommandBytes, ExactFileCommands) {
  int master = -1, slave = -1;
  char name[256] = {};
  // The test keeps its own slave descriptor open until the end. On Linux a read on the master
  // fails while no slave is open, which would end the peer before the link connects.
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  std::string seen;
  std::thread peer([&] {
    char buf[256];
    int lines = 0;
    // Three lines for the three commands below. The cancel bytes sent at open contain no LF and so
    // do not count as a line.
    while (lines < 3) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) {
        // A read interrupted by a signal is repeated; other errors and the end of input stop the
        // thread.
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      for (ssize_t i = 0; i < n; ++i) {
        seen.push_back(buf[i]);
        if (buf[i] == '\n') {
          ++lines;
          // The answer ends with 0x1A like the simulator's raw answer above. The refusal stops the
          // transfer before its first block, so nothing but command lines follows in the
          // recording. sizeof minus 1 leaves out the closing NUL.
          const char refuse[] = "NO\r\n\x1a";
          (void)!::write(master, refuse, sizeof refuse - 1);
        }
      }
    }
  });
  // The process id keeps test runs going on at the same time out of each other's folder.
  const auto dir = fs::temp_directory_path() / ("q418_bytes_" + std::to_string(::getpid()));
  // The folder has a dot in its name too, so the test shows that the command carries the bare file
  // name and no part of the path.
  fs::create_directories(dir / "Sub.dir");
  const std::string a = (dir / "Sub.dir" / "prog1.q4i").string();
  // The byte 0xE9 must go out unchanged while the ASCII letters around it are upper-cased:
  // "Mix\xe9z.q4i" becomes "MIX\xe9Z.Q4I".
  const std::string b = (dir / "Sub.dir" / "Mix\xe9z.q4i").string();
  WriteAll(a, "x");
  WriteAll(b, "x");
  {
    TComQ418 link(nullptr, QCoreApplication::instance());
    link.SetDevicePath(name);
    link.OpenPort(1, 115200);
    EXPECT_EQ(Raised([&] { link.SendFile(a); }).Code, 2);
    EXPECT_EQ(Raised([&] { link.SendFile(b); }).Code, 2);
    // A get sends the remote name as given, in lower case here, whereas the two sends upper-case
    // theirs.
    EXPECT_EQ(Raised([&] { link.GetFile("prog1.q4i", (dir / "g").string(), false); }).Code, 2);
  }
  // The peer thread writes to the recording without a lock, so it may be read only after this
  // join.
  peer.join();
  // The open's cancel sequence first (it ends a transfer left running).
  EXPECT_EQ(seen,
            "\x18\x18\x18\b\b\b"
            "FILE PROG1.Q4I W\r\nFILE MIX\xe9Z.Q4I W\r\nFILE prog1.q4i R\r\n");
  ::close(master);
  ::close(slave);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace q418::link::test
