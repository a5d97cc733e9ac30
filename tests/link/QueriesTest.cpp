// The link's port handling and short queries against the simulated Q418.
#include <QElapsedTimer>

#include "LinkFixture.h"
#include "platform/serial/PortError.h"

namespace q418::link::test {
namespace {

TEST_F(LinkTest, QueriesAnswerAndSendExactCommands) {
  EXPECT_TRUE(link_->CheckFileMode());
  // The old text shows that GetVersion replaces the string and does not append to it.
  std::string version = "stale";
  link_->GetVersion(version);
  EXPECT_EQ(version, "Q418 V2.10 SIM");
  EXPECT_EQ(link_->GetMemorySize(), 512);
  const auto free = link_->GetMemoryFree();
  EXPECT_GT(free, 0);
  // The sample files take up part of the 512, so the free figure must lie strictly between 0 and
  // the total.
  EXPECT_LT(free, 512);
  EXPECT_EQ(link_->GetFileCount(), static_cast<std::int32_t>(sim_->FileNames().size()));
  ASSERT_FALSE(sim_->FileNames().empty());
  const auto name = sim_->FileNames().front();
  link_->DeleteDeviceFile(name);
  EXPECT_FALSE(sim_->ReadFile(name).has_value());
  // The whole command history is compared, so an extra or repeated command fails as well. It also
  // shows that opening the port in the fixture left no command in the history.
  const std::vector<std::string> want = {"FMODE?", "VER", "SFSIZE", "SFFREE", "FNBR", "DEL " + name};
  EXPECT_EQ(sim_->ReceivedCommands(), want);
}

TEST_F(LinkTest, DeleteRefusesNamesWithControlBytesBeforeSending) {
  sim_->PutFile("KEEP.Q4I", "keep");
  // The first name would end its own "DEL" line at the CR and start a second command that deletes
  // KEEP.Q4I. The others carry a trailing LF and the byte 0x7F.
  for (const std::string& name : {std::string("A\rDEL KEEP.Q4I"), std::string("KEEP.Q4I\n"),
                                 std::string("KEEP\x7f.Q4I")}) {
    try {
      link_->DeleteDeviceFile(name);
      ADD_FAILURE() << "no error for " << name;
    } catch (const EComQ418& e) {
      EXPECT_EQ(e.Code, 2);
      EXPECT_EQ(std::string(e.what()), "Invalid file name : " + name);
    }
  }
  // An empty history proves that the name is checked before anything is written to the port, not
  // after the device has refused it.
  EXPECT_TRUE(sim_->ReceivedCommands().empty());
  EXPECT_TRUE(sim_->ReadFile("KEEP.Q4I").has_value());
}

struct AnswerRow {
  const char* what;
  // Serves twice: the simulator finds its raw answer by this text, and RunQuery chooses the link
  // method by it.
  std::string command;
  std::string raw;   // the bytes the Q418 sends, Ctrl-Z included
  int code;          // 0: success
  std::string want;  // the result, or the message on failure
};

// Runs the operation that sends `command` and renders its result as text.
std::string RunQuery(TComQ418& link, const std::string& command) {
  if (command == "FMODE?") return link.CheckFileMode() ? "true" : "false";
  if (command == "VER") {
    std::string v;
    link.GetVersion(v);
    return v;
  }
  if (command == "SFSIZE") return std::to_string(link.GetMemorySize());
  if (command == "SFFREE") return std::to_string(link.GetMemoryFree());
  if (command == "FNBR") return std::to_string(link.GetFileCount());
  // Whatever matched nothing above is taken as "DEL <name>", and substr(4) cuts off the four
  // characters "DEL ": "DEL PROG1.Q4I" gives "PROG1.Q4I". A command shorter than four characters
  // would make substr throw.
  link.DeleteDeviceFile(command.substr(4));
  return "";
}

TEST_F(LinkTest, AnswerTable) {
  // CR and LF are dropped before an answer is judged, so "O\r\nK\r\n" reads as "OK", and a
  // case-sensitive match of its beginning is enough. A refused answer becomes the message of the
  // code 2 error, except for the version, which has a text of its own. "$400" is hexadecimal, 4 *
  // 256 = 1024. The literal after \x12 is split because "A" would otherwise be read as part of the
  // hex escape.
  const AnswerRow rows[] = {
      {"OK", "FMODE?", "OK\r\n\x1a", 0, "true"},
      {"begins with OK", "FMODE?", "OKAY then\x1a", 0, "true"},
      {"two lines joined", "FMODE?", "O\r\nK\r\n\x1a", 0, "true"},
      {"lower-case ok", "FMODE?", "ok\r\n\x1a", 2, "ok"},
      {"version with high bytes", "VER", "Q418 \x80\xe9\xff\r\n\x1a", 0, "Q418 \x80\xe9\xff"},
      {"short version", "VER", "Q41\x1a", 2, "Invalid version"},
      {"0x13 stays, 0x12 dropped", "VER", "Q418\x13\x12" "A\x1a", 0, "Q418\x13" "A"},
      {"digits CR LF", "SFSIZE", "1024\r\n\x1a", 0, "1024"},
      {"leading spaces", "SFSIZE", "  1024\r\n\x1a", 0, "1024"},
      {"trailing space", "SFSIZE", "1024 \r\n\x1a", 2, "1024 "},
      {"only Ctrl-Z", "FNBR", "\x1a", 2, ""},
      {"minus zero", "SFFREE", "-0\x1a", 0, "0"},
      {"largest", "SFFREE", "2147483647\x1a", 0, "2147483647"},
      {"smallest", "SFFREE", "-2147483648\x1a", 0, "-2147483648"},
      {"one too many", "SFFREE", "2147483648\x1a", 2, "2147483648"},
      {"dollar hex", "FNBR", "$400\x1a", 0, "1024"},
      {"sign before hex", "FNBR", "-$400\x1a", 2, "-$400"},
      {"delete OK and text", "DEL PROG1.Q4I", "OK deleted\r\n\x1a", 0, ""},
      {"delete refused", "DEL prog1.q4i", "ERROR FILE NOT FOUND\r\n\x1a", 2, "ERROR FILE NOT FOUND"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Several rows use the same command, so the answers of earlier rows are removed before the
    // next one is set.
    sim_->ClearRawAnswers();
    sim_->SetRawAnswer(r.command, r.raw);
    if (r.code == 0) {
      EXPECT_EQ(RunQuery(*link_, r.command), r.want);
    } else {
      const auto e = Raised([&] { RunQuery(*link_, r.command); });
      EXPECT_EQ(e.Code, r.code);
      EXPECT_EQ(std::string(e.what()), r.want);
    }
    EXPECT_EQ(sim_->ReceivedCommands().back(), r.command) << "sent as given, case unchanged";
  }
}

TEST_F(LinkTest, BytesAfterCtrlZAreDroppedByTheNextCommand) {
  // The first Ctrl-Z ends the answer. If the rest stayed in the input, GetVersion would read "Q418
  // stale" up to the second Ctrl-Z and take it for the version.
  sim_->SetRawAnswer("FMODE?", "OK\x1aQ418 stale\x1a");
  EXPECT_TRUE(link_->CheckFileMode());
  std::string version;
  link_->GetVersion(version);
  EXPECT_EQ(version, "Q418 V2.10 SIM");
}

TEST_F(LinkTest, SilentDeviceTimesOutEachQuery) {
  SetSimOption([](sim::SimulatorOptions& o) { o.silent = true; });
  struct Row {
    const char* command;
    qint64 timeoutMs;
  };
  // The limits add up to 8250 ms, which is the least time this test takes, as each query has to
  // run into its own deadline.
  const Row rows[] = {{"FMODE?", 750}, {"VER", 500},  {"SFSIZE", 500},
                      {"SFFREE", 500}, {"FNBR", 5000}, {"DEL X.Q4I", 1000}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.command);
    QElapsedTimer clock;
    clock.start();
    const auto e = Raised([&] { RunQuery(*link_, r.command); });
    EXPECT_EQ(e.Code, 1);
    EXPECT_STREQ(e.what(), "Time Out");
    // Only the lower bound is checked, so a slow machine cannot fail the test.
    EXPECT_GE(clock.elapsed(), r.timeoutMs) << "gave up before the deadline";
  }
}

TEST_F(LinkTest, PortFailures) {
  // Port 0 and a port whose device is missing: code 4, the open port untouched.
  auto e = Raised([&] { link_->OpenPort(0, 115200); });
  EXPECT_EQ(e.Code, 4);
  EXPECT_STREQ(e.what(), "RS232 - Invalid Com Port");
  // The path is changed while the port is open. It takes effect at the next OpenPort, so the
  // current connection goes on working.
  link_->SetDevicePath((dir_ / "no-such-tty").string());
  e = Raised([&] { link_->OpenPort(1, 115200); });
  EXPECT_EQ(e.Code, 4);
  // The device must be looked for before the current port is given up; otherwise a failed open
  // would leave the link without a port.
  EXPECT_TRUE(link_->Port().Open());
  EXPECT_TRUE(link_->CheckFileMode());
  // The real path has to be back before the reopening at the end of this test.
  link_->SetDevicePath(device_);

  // A port that another holder has passes the presence test and fails with
  // the port's own exception.
  TComQ418 second(nullptr, QCoreApplication::instance());
  // The first link still holds the same device, which exists, so this open gets past the check
  // that gives code 4 and fails later.
  second.SetDevicePath(device_);
  EXPECT_THROW(second.OpenPort(1, 115200), platform::EComPort);
  EXPECT_FALSE(second.Port().Open());

  // Closed port: close twice, commands fail with code 50 and the port's text,
  // the listing's own write passes the port's exception unchanged.
  link_->ClosePort();
  // Closing a closed port has no effect and raises nothing.
  link_->ClosePort();
  EXPECT_FALSE(link_->Port().Open());
  EXPECT_EQ(link_->LineError(), 0);
  e = Raised([&] { link_->CheckFileMode(); });
  EXPECT_EQ(e.Code, 50);
  EXPECT_STRNE(e.what(), "");
  EXPECT_THROW(link_->ReadListing(5), platform::EComPort);

  // Reopening works.
  link_->OpenPort(1, 115200);
  EXPECT_TRUE(link_->CheckFileMode());
}

}  // namespace
}  // namespace q418::link::test
