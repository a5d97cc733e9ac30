// The q418 program end to end: a copy of it in a scratch folder (so that its
// Q418File.ini and Q418File.log are the test's own) against the in-process
// simulated Q418 on a pty.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <csignal>
#include <cstring>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "sim/Simulator.h"
#include "tests/cli/CliProgram.h"
#include "tests/support/Ser2net.h"

namespace fs = std::filesystem;
namespace sim = q418::sim;
using q418::test::FreeLoopbackPort;
using q418::test::LoopbackClient;
using q418::test::CliProgram;
using q418::test::ReadAll;
using q418::test::RunResult;
using q418::test::Ser2net;
using q418::test::WriteAll;

namespace {

// Writes the whole string, looping because one write() may take just part of it. EINTR and EAGAIN
// are retried at once, while another error ends the write and drops the rest without telling the
// caller, so a side that has gone shows up as missing bytes and not as a failure here.
void WriteFd(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return;
    }
  }
}

// A clean line between the program (on the pty at Path()) and a device that
// damages one command on its way: the first time `from` passes towards the
// device it arrives as `to`, as a flipped, lost or doubled byte would leave
// it. Until then, bytes that may begin `from` are held back until it is clear
// whether they do; after it everything passes unchanged.
class DamagingLine {
 public:
  // Opens a new pty for the program and the given device for the far side, then starts the relay
  // thread last, once every descriptor that Run() polls is in place. Throws std::runtime_error
  // when a descriptor cannot be had, so a test never runs on a half-built line.
  DamagingLine(const std::string& device, std::string from, std::string to)
      : from_(std::move(from)), to_(std::move(to)) {
    // slave_ stays open for the life of the object although nothing reads it here. While it is
    // open, the master reports no hang-up when the program closes its own end, so the relay keeps
    // working.
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty");
    }
    path_ = ::ttyname(slave_);
    // O_NOCTTY keeps the opened tty from becoming the controlling terminal of the test process.
    device_ = ::open(device.c_str(), O_RDWR | O_NOCTTY);
    if (device_ < 0 || ::pipe(stop_) != 0) throw std::runtime_error("device or pipe");
    // Raw mode on both ttys switches off echo, line editing, signal characters and CR/LF
    // translation. Without it the line would change bytes other than the one command under test.
    for (const int fd : {slave_, device_}) {
      termios t{};
      ::tcgetattr(fd, &t);
      ::cfmakeraw(&t);
      ::tcsetattr(fd, TCSANOW, &t);
    }
    thread_ = std::thread([this] { Run(); });
  }
  // Order matters: the byte in the pipe wakes the poll in Run(), the join waits until the thread
  // has left it, and the descriptors are closed after that. Closing them earlier would let the
  // thread work on closed or reused descriptor numbers.
  ~DamagingLine() {
    WriteFd(stop_[1], "x");
    thread_.join();
    for (const int fd : {master_, slave_, device_, stop_[0], stop_[1]}) ::close(fd);
  }
  const std::string& Path() const { return path_; }

 private:
  // Relays both ways on one thread until the stop pipe stirs. Towards the device it searches for
  // from_ and swaps it once; from the device bytes are passed on as read. Bytes still in `held` at
  // the stop are dropped.
  void Run() {
    pollfd fds[3] = {{master_, POLLIN, 0}, {device_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // Bytes read from the program that end in a possible start of from_. A command may arrive over
    // several reads, so a search within each read alone could miss it.
    std::string held;
    bool damaged = false;
    char buf[4096];
    for (;;) {
      // An unlimited wait is fine because the destructor's byte also ends it. A failed poll, such
      // as one interrupted by a signal, is just repeated.
      if (::poll(fds, 3, -1) < 0) continue;
      // Checked before the data descriptors, so a busy line cannot delay the stop.
      if (fds[2].revents != 0) return;
      if (fds[0].revents & POLLIN) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0 && damaged) {
          WriteFd(device_, std::string(buf, static_cast<std::size_t>(n)));
        } else if (n > 0) {
          held.append(buf, static_cast<std::size_t>(n));
          if (const auto at = held.find(from_); at != std::string::npos) {
            // `held` may also carry bytes before or after the match; they go out in the same
            // write, in order. `to_` may differ in length from `from_`, which is how a lost or
            // doubled byte is made.
            held.replace(at, from_.size(), to_);
            damaged = true;
            WriteFd(device_, held);
            held.clear();
          } else {
            // Finds the longest tail of `held` that is also a beginning of from_. With from_ "FILE
            // GOOD.Q4I W" and held "DIR 5\rFILE GO", keep starts at 13 and falls to 7: "DIR 5\r"
            // is sent on and "FILE GO" waits. The cap of from_.size() - 1 suffices, since a
            // complete match was handled above.
            std::size_t keep = std::min(held.size(), from_.size() - 1);
            while (keep > 0 && from_.compare(0, keep, held, held.size() - keep, keep) != 0) --keep;
            // Sends what can no longer belong to a match, then keeps just the tail. When keep is
            // 0, everything goes out at once, so unrelated commands are not delayed.
            WriteFd(device_, held.substr(0, held.size() - keep));
            held.erase(0, held.size() - keep);
          }
        }
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::read(device_, buf, sizeof buf);
        if (n > 0) WriteFd(master_, std::string(buf, static_cast<std::size_t>(n)));
      }
      // A hung-up descriptor reports its state on each poll, which would turn the loop into a busy
      // spin. Setting fd to -1 makes poll() skip the entry. Data that is still readable goes
      // first: the entry stays while POLLIN is set.
      for (auto& p : fds) {
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL) && !(p.revents & POLLIN)) p.fd = -1;
      }
    }
  }

  std::string from_, to_;
  int master_ = -1, slave_ = -1, device_ = -1;
  // Pipe that ends Run(): the thread polls [0], the destructor writes to [1].
  int stop_[2] = {-1, -1};
  std::string path_;
  // Uses the other members through `this`, so it is started in the constructor body and joined
  // before they go.
  std::thread thread_;
};

// Fixture that gives each test its own scratch folder, program copy and running simulator. The
// program runs as a separate process and reaches the simulator through device_, while the test
// inspects the simulator directly through sim_. Tests that need other simulator options replace
// sim_ and must then take device_ anew from Start().
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run side by side out of each
    // other's folders.
    dir_ = fs::temp_directory_path() /
           ("q418_cli_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left; an old Q418File.ini or
    // log would change the outcome.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    program_ = std::make_unique<CliProgram>(dir_);
    exe_ = program_->Exe();
    sim::SimulatorOptions o;
    o.handshakeInterval = std::chrono::milliseconds(50);
    sim_ = std::make_unique<sim::Simulator>(o);
    sim_->LoadSampleFiles();
    device_ = sim_->Start();
  }
  void TearDown() override {
    // The simulator goes first, before the folder is removed.
    sim_.reset();
    fs::remove_all(dir_);
  }

  // Runs the copied program with args; stdout and stderr are files.
  RunResult Q418(const std::vector<std::string>& args) const { return program_->Run(args); }
  pid_t Spawn(const std::vector<std::string>& args) const { return program_->Spawn(args); }
  RunResult Finish(pid_t pid) const { return program_->Finish(pid); }
  // Puts "--port" and the simulator's device in front of the command, so {"ls"} runs as "--port
  // <device> ls". Takes args by value because it changes them. Tests of the settings file call
  // Q418() instead, as the option would hide the port named there.
  RunResult Q418OnSim(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--port", device_});
    return Q418(args);
  }

  fs::path dir_;
  std::unique_ptr<CliProgram> program_;
  fs::path exe_;
  std::unique_ptr<sim::Simulator> sim_;
  // Path of the tty that the current sim_ listens on, as returned by its Start().
  std::string device_;
};

TEST_F(CliTest, InfoAndListing) {
  auto r = Q418OnSim({"info"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Version: Q418 V2.10 SIM\nMemory size: 512 kb\nMemory free: 499 kb\nFiles: " +
                       std::to_string(sim_->FileNames().size()) + "\n");
  // The simulator records commands in the order they come, so front() is the first thing the
  // program ever sent to it.
  EXPECT_EQ(sim_->ReceivedCommands().front(), "FMODE?") << "the communication mode comes first";

  r = Q418OnSim({"ls"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string want;
  // The expected listing is built from the simulator's own files, in the order FileNames() gives
  // them: name, tab, content column.
  for (const auto& name : sim_->FileNames()) {
    want += name + "\t" + sim::ContentColumn(*sim_->ReadFile(name)) + "\n";
  }
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "") << "no progress or noise when stderr is not a terminal";

  r = Q418OnSim({"ls", "--filter", "2", "--sort", "ext", "--desc"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(sim_->ReceivedCommands().back(), "DIR 2");
  std::vector<std::string> exts;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const auto dot = line.find('.');
    // Takes the three characters after the first dot. For a line without a dot, npos + 1 wraps to
    // 0 and the line's first three characters are taken, which the extension check at the end then
    // rejects.
    exts.push_back(line.substr(dot + 1, 3));
  }
  // Needed because the checks below would pass on an empty list.
  ASSERT_FALSE(exts.empty());
  // Ascending when read backwards means descending, with equal neighbours allowed: Q4U, Q4U, Q4I
  // passes.
  EXPECT_TRUE(std::is_sorted(exts.rbegin(), exts.rend())) << r.out;
  for (const auto& e : exts) EXPECT_TRUE(e == "Q4I" || e == "Q4U") << e;
}

// A name with CR or LF in it never reaches the device as a command line.
TEST_F(CliTest, NamesWithControlBytesAreRefusedBeforeAnythingIsSent) {
  // Acts as the bait: the names below carry a delete command for this file, and it must still be
  // there at the end.
  sim_->PutFile("KEEP.Q4I", "keep");
  // Sent unchanged, the name would split at its CRs into three command lines, the middle one being
  // "DEL KEEP.Q4I".
  const std::string name = "A\rDEL KEEP.Q4I\rB.Q4I";
  // The file really exists under the odd name, so the put is refused for its name and not as a
  // missing file, which would give exit code 11.
  WriteAll(dir_ / name, "data");
  const std::string to = dir_.string();
  const std::vector<std::vector<std::string>> runs = {
      {"put", (dir_ / name).string()}, {"get", "A\nDEL KEEP.Q4I", "--to", to}, {"rm", "KEEP.Q4I\r"}};
  for (const auto& args : runs) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const RunResult run = Q418OnSim(args);
    EXPECT_EQ(run.code, 2);
    // rfind with position 0 looks at the start of the text alone, so this is a prefix check.
    EXPECT_EQ(run.err.rfind("2 - Invalid file name : ", 0), 0u) << run.err;
  }
  // The streamed front() is evaluated just when the check fails, that is, when there is a command
  // to show.
  EXPECT_TRUE(sim_->ReceivedCommands().empty()) << sim_->ReceivedCommands().front();
  EXPECT_EQ(sim_->ReadFile("KEEP.Q4I"), std::optional<std::string>("keep"));
  EXPECT_FALSE(fs::exists(dir_ / "A\nDEL KEEP.Q4I"));
}

TEST_F(CliTest, ExitCodesAndMessages) {
  // Makes the later get of PROG1.Q4I meet an existing local file. Its content is checked after the
  // rows to show that the refused get did not touch it.
  WriteAll(dir_ / "PROG1.Q4I", "mine");
  // Holding the device's lock makes the port's own open fail.
  const int holder = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(holder, 0);
  struct Row {
    std::vector<std::string> args;
    bool onSim;
    int code;
    std::string errStart;
  };
  const std::string to = dir_.string();
  // Rows with onSim false fail on their arguments or on their own port, so they run without the
  // simulator's port. The others need a live device to get as far as their error.
  const Row rows[] = {
      {{"bogus"}, false, 64, "q418: unknown command bogus\nusage: q418 "},
      {{"ls", "--filter", "9"}, false, 64, "q418: --filter takes 0 to 5\nusage: "},
      {{"--port", (dir_ / "none").string(), "info"}, false, 4,
       "4 - RS232 - Invalid Com Port (port " + (dir_ / "none").string() + ")\n"},
      {{"get", "PROG1.Q4I", "--to", to}, true, 10,
       "10 - Destination file is existing: " + to + "/PROG1.Q4I\n"},
      {{"get", "../PROG1.Q4I", "--to", to}, true, 2, "2 - Invalid file name : ../PROG1.Q4I\n"},
      {{"rm", "NOPE.Q4I"}, true, 2, "2 - ERROR FILE NOT FOUND: NOPE.Q4I\n"},
      {{"put", to + "/missing.q4i"}, true, 11, "11 - Non-existent file selected: " + to + "/missing.q4i\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    const RunResult run = r.onSim ? Q418OnSim(r.args) : Q418(r.args);
    EXPECT_EQ(run.code, r.code);
    // Compares the beginning only, because the usage errors go on with the rest of the usage text.
    // substr cuts safely when the output is shorter than expected.
    EXPECT_EQ(run.err.substr(0, r.errStart.size()), r.errStart) << run.err;
  }
  EXPECT_EQ(ReadAll(dir_ / "PROG1.Q4I"), "mine");

  // Taken after the rows, since from here on the program cannot open the device. LOCK_NB makes the
  // test fail at once, rather than hang, if someone else still holds the lock.
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  const RunResult busy = Q418OnSim({"info"});
  EXPECT_EQ(busy.code, 4) << busy.err;
  EXPECT_EQ(busy.err.rfind("4 - Port in use", 0), 0u) << busy.err;
  ::close(holder);
}

TEST_F(CliTest, SettingsAndLogBesideTheExecutable) {
  // com is read as hexadecimal here: 0x0A is 10, so the port is COM10, which [Ports] maps to the
  // simulator's device. sort=1 with sup=1 has to give the descending order by extension that is
  // checked below.
  WriteAll(dir_ / "bin" / "Q418File.ini",
           "[Serial]\ncom=0x0A\nspeed=9\n[User]\nfilter=2\nsort=1\nsup=1\n[Ports]\nCOM10=" +
               device_ + "\n");
  auto r = Q418({"ls"});  // port, filter and order all from the file
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(sim_->ReceivedCommands().back(), "DIR 2");
  std::vector<std::string> exts;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) exts.push_back(line.substr(line.find('.') + 1, 3));
  ASSERT_FALSE(exts.empty());
  EXPECT_TRUE(std::is_sorted(exts.rbegin(), exts.rend())) << r.out;

  const auto log = dir_ / "bin" / "Q418File.log";
  // A canned refusal makes the get fail with a text that can be found again in the log. The same
  // failure is run without and then with --log, in that order, so that the absence of the log can
  // be checked first.
  sim_->SetRawAnswer("FILE PROG1.Q4I R", "NOT NOW\r\n\x1a");
  r = Q418({"get", "PROG1.Q4I", "--to", dir_.string()});
  EXPECT_EQ(r.code, 2);
  EXPECT_FALSE(fs::exists(log)) << "no log without --log";
  r = Q418({"--log", "get", "PROG1.Q4I", "--to", dir_.string()});
  EXPECT_EQ(r.code, 2);
  const std::string text = ReadAll(log);
  // Each search starts where the previous one matched, so the three texts must appear in this
  // order. A miss yields npos, and searching from npos misses again, so checking the last result
  // covers all three.
  const auto a = text.find("PROG1.Q4I");
  const auto b = text.find("NOT NOW", a);
  const auto c = text.find("Com Version : 1.0.9.0", b);
  EXPECT_NE(c, std::string::npos) << text;
}

TEST_F(CliTest, SettingsAndLogInTheUserFoldersWithoutAFileBeside) {
  fs::create_directories(dir_ / "config" / "q418");
  // Spawn() points XDG_CONFIG_HOME and XDG_STATE_HOME at "config" and "state" in the scratch
  // folder. With no ini beside the executable, the settings come from the first and the log goes
  // to the second.
  WriteAll(dir_ / "config" / "q418" / "Q418File.ini",
           "[Serial]\ncom=7\n[User]\nfilter=3\n[Ports]\nCOM7=" + device_ + "\n");
  auto r = Q418({"ls"});  // port and filter from the user's settings file
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(sim_->ReceivedCommands().back(), "DIR 3");

  sim_->SetRawAnswer("FILE PROG1.Q4I R", "NOT NOW\r\n\x1a");
  r = Q418({"--log", "get", "PROG1.Q4I", "--to", dir_.string()});
  EXPECT_EQ(r.code, 2);
  // The state folder did not exist; the first log creates it.
  EXPECT_NE(ReadAll(dir_ / "state" / "q418" / "Q418File.log").find("NOT NOW"), std::string::npos);
  // Nothing may appear beside the executable: a new ini there would take the place of the user's
  // file on the next run.
  EXPECT_FALSE(fs::exists(dir_ / "bin" / "Q418File.log"));
  EXPECT_FALSE(fs::exists(dir_ / "bin" / "Q418File.ini"));
}

TEST_F(CliTest, HelpAndVersion) {
  struct Row {
    std::vector<std::string> args;
    std::string outStart;
  };
  const Row rows[] = {
      {{"--help"}, "usage: q418 [OPTIONS] COMMAND"},
      {{"ls", "-h"}, "usage: q418 [OPTIONS] COMMAND"},
      {{"--version"}, "q418 1.0.9.0\n"},
  };
  // No port is passed, and "ls -h" shows that a help option after a command wins over running it.
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    const RunResult r = Q418(row.args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.substr(0, row.outStart.size()), row.outStart);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_NE(Q418({"--help"}).out.find("Exit status:"), std::string::npos);
  EXPECT_TRUE(sim_->ReceivedCommands().empty()) << "nothing reaches the line";
}

TEST_F(CliTest, EndAnswerTimeOutOption) {
  WriteAll(dir_ / "END.Q4I", "some data");
  // Starts from the current options and changes one field, so the short handshake interval from
  // SetUp() stays in force.
  sim_->SetOptions([&] {
    auto o = sim_->Options();
    o.noEndAnswer = true;
    return o;
  }());
  auto r = Q418OnSim({"put", (dir_ / "END.Q4I").string()});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "3 - File Transfert End Answer Time Out: " + (dir_ / "END.Q4I").string() + "\n");
  // The device still sends no end answer; the option turns the same time-out from exit code 3 into
  // success.
  r = Q418OnSim({"--no-end-timeout-error", "put", (dir_ / "END.Q4I").string()});
  EXPECT_EQ(r.code, 0) << r.err;
  // The data arrived in full, which is why the missing end answer can be overlooked.
  EXPECT_EQ(sim_->ReadFile("END.Q4I"), "some data");
}

TEST_F(CliTest, PutConfirmsTheStoredName) {
  const std::string data = "(GOOD)\nG1 X10\n";
  WriteAll(dir_ / "good.q4i", data);
  const std::string file = (dir_ / "good.q4i").string();
  // Expected when the listing lacks the name. The local file is good.q4i, but the program sends
  // and looks for the upper-case GOOD.Q4I.
  const std::string notListed =
      "q418: GOOD.Q4I: sent, but the device does not list a file of this name; the name may have "
      "been damaged on the line and the file stored under another name (see \"q418 ls\")\n";
  struct Row {
    const char* what;
    std::string damagedCommand;  // empty: a clean line
    std::vector<std::string> options;
    int code;
    std::string err;
    std::string storedAs;
    bool listed;  // the check asked for the listing of all files
  };
  // The flips change one bit: D (0x44) becomes E (0x45), and 4 (0x34) becomes 5 (0x35). The
  // damaged commands are still well-formed, so the device stores the file under the wrong name
  // without an error, and only the listing can reveal it.
  const Row rows[] = {
      {"clean line", "", {}, 0, "", "GOOD.Q4I", true},
      {"bit flip in the name", "FILE GOOE.Q4I W", {}, 76, notListed, "GOOE.Q4I", true},
      {"bit flip in the extension", "FILE GOOD.Q5I W", {}, 76, notListed, "GOOD.Q5I", true},
      {"doubled byte", "FILE GOOOD.Q4I W", {}, 76, notListed, "GOOOD.Q4I", true},
      {"lost byte", "FILE GOD.Q4I W", {}, 76, notListed, "GOD.Q4I", true},
      {"check skipped", "FILE GOOE.Q4I W", {"--no-verify"}, 0, "", "GOOE.Q4I", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Leaves the simulator empty, so that the file list after the put is exactly the one stored
    // name.
    sim_->ClearFiles();
    std::unique_ptr<DamagingLine> line;
    std::string port = device_;
    if (!row.damagedCommand.empty()) {
      // A new line for each damaged row, since a DamagingLine swaps its command just once.
      line = std::make_unique<DamagingLine>(device_, "FILE GOOD.Q4I W", row.damagedCommand);
      port = line->Path();
    }
    std::vector<std::string> args = {"--port", port, "put"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    args.push_back(file);
    const RunResult r = Q418(args);
    // Stops the relay and closes its hold on the device before the next row opens it.
    line.reset();
    EXPECT_EQ(r.code, row.code);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(sim_->FileNames(), std::vector<std::string>{row.storedAs});
    EXPECT_EQ(sim_->ReadFile(row.storedAs), data);
    // With the check on, "DIR 5" is the last command of the run. With --no-verify, something else
    // is last.
    EXPECT_EQ(sim_->ReceivedCommands().back() == "DIR 5", row.listed);
  }

  // A listing that fails cannot confirm the name either.
  sim_->SetRawAnswer("DIR 5", "DIR ERROR\r\n\x1a");
  // The last row stored GOOE.Q4I after clearing the files, so a GOOD.Q4I found below can come only
  // from this put.
  const RunResult r = Q418OnSim({"put", file});
  EXPECT_EQ(r.code, 76);
  EXPECT_EQ(r.err,
            "q418: GOOD.Q4I: sent, but the listing that should confirm its name failed: 2 - Dir "
            "not ok\n");
  EXPECT_EQ(sim_->ReadFile("GOOD.Q4I"), data);
}

TEST_F(CliTest, LostDeviceIsNamed) {
  // 100 KB is at least 100 blocks even at 1 KB each, so a hang-up after 3 blocks falls well inside
  // the transfer.
  WriteAll(dir_ / "BIG.Q4I", std::string(100 * 1024, 'b'));
  struct Row {
    const char* what;
    std::function<void(sim::SimulatorOptions&)> misbehave;
    std::vector<std::string> args;
    std::string errStart;
    bool lost;
  };
  const std::string to = (dir_ / "got").string();
  fs::create_directories(to);
  // The third row is the counter-check: its put fails with the same exit code 3, but the device is
  // still there, so no lost-device line may follow.
  const Row rows[] = {
      {"hang-up during a put", [](auto& o) { o.hangUpAfterBlocks = 3; },
       {"put", (dir_ / "BIG.Q4I").string()}, "3 - Transmission ended : ", true},
      {"hang-up during a get", [](auto& o) { o.hangUpAfterBlocks = 3; },
       {"get", "BIG.Q4I", "--to", to}, "3 - Transmission ended : ", true},
      {"a failed put on a live device", [](auto& o) { o.wrongEndAnswer = true; },
       {"put", (dir_ / "BIG.Q4I").string()}, "3 - File Transfert End Answer Error : ", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    sim::SimulatorOptions o;
    o.handshakeInterval = std::chrono::milliseconds(50);
    row.misbehave(o);
    // A fresh simulator for each row, as the one before may have hung up. device_ is taken anew
    // below, and the expected message is built after that because it names the port.
    sim_ = std::make_unique<sim::Simulator>(o);
    sim_->PutFile("BIG.Q4I", std::string(100 * 1024, 'g'));
    device_ = sim_->Start();
    const RunResult r = Q418OnSim(row.args);
    const std::string lost =
        "q418: the serial device was lost (unplugged or switched off; port " + device_ + ")\n";
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err.rfind(row.errStart, 0), 0u) << r.err;
    // The size test comes first: it keeps the subtraction from wrapping below zero and also
    // demands that the transfer's own error stands before the lost-device line.
    const bool endsLost = r.err.size() > lost.size() &&
                          r.err.compare(r.err.size() - lost.size(), lost.size(), lost) == 0;
    EXPECT_EQ(endsLost, row.lost) << r.err;
    // One line for the failed transfer, plus one more when the device was lost.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), row.lost ? 2 : 1) << r.err;
  }
}

TEST_F(CliTest, ProgressLineOnlyOnATerminal) {
  WriteAll(dir_ / "BIG.Q4I", std::string(200 * 1024, 'p'));
  // On this path r.err holds what the pty showed, and r.out is empty because stdout goes to
  // /dev/null.
  const RunResult r = program_->RunOnTerminal({"--port", device_, "put", (dir_ / "BIG.Q4I").string()});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string& seen = r.err;
  EXPECT_NE(seen.find("BIG.Q4I"), std::string::npos) << seen;
  // The total is the file size: 200 * 1024 = 204800.
  EXPECT_NE(seen.find("/204800 bytes"), std::string::npos) << seen;
  // Carriage return plus the terminal sequence that clears to the end of the line.
  EXPECT_NE(seen.find("\r\033[K"), std::string::npos) << "the line overwrites itself";
}

TEST_F(CliTest, RoundTripOfRandomFiles) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 gen(2024);
  std::uniform_int_distribution<std::size_t> size(0, 300 * 1024);
  std::uniform_int_distribution<int> byte(0, 255);
  fs::create_directories(dir_ / "out");
  fs::create_directories(dir_ / "back");
  std::vector<std::string> names;
  std::vector<std::string> putArgs = {"put"};
  std::vector<std::string> getArgs = {"get", "--to", (dir_ / "back").string()};
  for (int i = 0; i < 50; ++i) {
    // The first file is empty, an edge case that the random sizes would hardly hit.
    std::string data(i == 0 ? 0 : size(gen), '\0');
    for (auto& c : data) {
      // Draws again on 0x1A. XMODEM pads the last block with that byte, so file data ending in it
      // could not be told from padding.
      do c = static_cast<char>(byte(gen));
      while (c == '\x1a');
    }
    const std::string name = "RND" + std::to_string(i) + ".Q4I";
    WriteAll(dir_ / "out" / name, data);
    names.push_back(name);
    putArgs.push_back((dir_ / "out" / name).string());
    getArgs.push_back(name);
  }
  sim_->ClearFiles();
  sim_->SetOptions([&] {
    auto o = sim_->Options();
    // The 50 files may take up to 49 * 300 KB = 14700 KB, far more than the 512 KB the simulator
    // reports by default; 64 MB leaves ample room.
    o.memorySizeKb = 64 * 1024;
    return o;
  }());

  auto r = Q418OnSim(putArgs);
  ASSERT_EQ(r.code, 0) << r.err;
  r = Q418OnSim({"ls"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> listed;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) listed.push_back(line.substr(0, line.find('\t')));
  // Byte order, not number order: RND1.Q4I comes before RND10.Q4I because '.' sorts below '0', and
  // both come before RND2.Q4I.
  auto sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(listed, sorted);

  // One run fetches the 50 files over a single command line, as the put above sent them.
  r = Q418OnSim(getArgs);
  ASSERT_EQ(r.code, 0) << r.err;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadAll(dir_ / "back" / name), ReadAll(dir_ / "out" / name));
  }

  std::vector<std::string> rmArgs = {"rm"};
  rmArgs.insert(rmArgs.end(), names.begin(), names.end());
  r = Q418OnSim(rmArgs);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(sim_->FileNames().empty());
}

// A signal stops the program the clean way: during a transfer the device is
// told (the cancel sequence), the received part is kept as ".part" and no
// hidden file stays, an older file is untouched; outside a transfer the
// command ends at once. The exit status is 128 + the signal.
TEST_F(CliTest, SignalsStopCleanly) {
  const std::string data(200 * 1024, 'x');
  const fs::path to = dir_ / "got";
  fs::create_directories(to);
  WriteAll(to / "BIG.Q4I", "operator's older BIG");
  WriteAll(dir_ / "UP.Q4I", data);
  // Lists leftovers of the name used while a file is being received. A lambda, so that each row
  // looks at the folder afresh.
  const auto hidden = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(to))
      if (e.path().filename().string().ends_with(".receiving")) out.push_back(e.path().string());
    return out;
  };
  struct Row {
    const char* what;
    int signal;
    std::vector<std::string> args;
    bool inTransfer;
  } const rows[] = {
      {"SIGINT during a get", SIGINT, {"get", "BIG.Q4I", "--to", to.string(), "--overwrite"}, true},
      {"SIGINT during a put", SIGINT, {"put", (dir_ / "UP.Q4I").string()}, true},
      {"SIGTERM during a get", SIGTERM, {"get", "BIG.Q4I", "--to", to.string(), "--overwrite"},
       true},
      {"SIGHUP while waiting for an answer", SIGHUP, {"info"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    sim::SimulatorOptions o;
    o.handshakeInterval = std::chrono::milliseconds(50);
    o.baud = 38400;  // 200 KB take about 50 s: the signal comes mid-transfer
    // The answer comes much later than the signal, which is sent about 200 ms after the command.
    // Ending within 2 s then shows that the program did not sit out the answer.
    if (!row.inTransfer) o.answerDelay = std::chrono::seconds(4);
    sim_ = std::make_unique<sim::Simulator>(o);
    sim_->PutFile("BIG.Q4I", data);
    sim_->PutFile("UP.Q4I", "device's older UP");
    device_ = sim_->Start();
    // A partial file from an earlier get would otherwise satisfy the checks below.
    fs::remove(to / "BIG.Q4I.part");

    std::vector<std::string> args = {"--port", device_};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const pid_t pid = Spawn(args);
    // Bounds the wait for the command, so a program that fails early leads to failed checks and
    // not to an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The FILE command (or, outside a transfer, the first one) has come; a
    // second more puts a transfer a few blocks in.
    const auto asked = [&] {
      for (const auto& c : sim_->ReceivedCommands())
        if (!row.inTransfer || c.rfind("FILE ", 0) == 0) return true;
      return false;
    };
    while (!asked() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // At 38400 baud, with 10 bits on the line per byte, a second carries about 3.8 KB of the 200
    // KB.
    std::this_thread::sleep_for(std::chrono::milliseconds(row.inTransfer ? 1000 : 200));
    const auto sent = std::chrono::steady_clock::now();
    ::kill(pid, row.signal);
    const RunResult r = Finish(pid);
    const auto took = std::chrono::steady_clock::now() - sent;
    // For example 130 for SIGINT (2), 143 for SIGTERM (15) and 129 for SIGHUP (1).
    EXPECT_EQ(r.code, 128 + row.signal) << r.err;
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_NE(r.err.find(std::string("q418: stopped by SIG") + ::sigabbrev_np(row.signal)),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(hidden().empty()) << hidden().front();
    // Holds even for the rows with --overwrite: an older file is replaced by a complete one or not
    // at all.
    EXPECT_EQ(ReadAll(to / "BIG.Q4I"), "operator's older BIG");
    EXPECT_EQ(sim_->ReadFile("UP.Q4I"), "device's older UP");
    if (!row.inTransfer) continue;
    // The device heard the cancel rather than waiting out its time-outs.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The program may have ended before the simulator has worked through the cancel bytes, so its
    // counter gets up to 5 s to follow.
    while (sim_->Stats().transfersAborted == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sim_->Stats().transfersAborted, 1u);
    if (row.args.front() == "get") {
      const std::string part = ReadAll(to / "BIG.Q4I.part");
      EXPECT_GT(part.size(), 0u);
      // The kept part must be an exact beginning of the file, without padding. A part longer than
      // the file fails too, since substr stops at the end of data.
      EXPECT_EQ(part, data.substr(0, part.size()));
    }
  }
}

// The device's text is ISO 8859-1: each byte shows as its character, control
// bytes never reach the terminal raw, and a name typed in the locale's
// encoding reaches the device as its own bytes.
TEST_F(CliTest, DeviceTextIsShownAndSentByteForByte) {
  sim_->ClearFiles();
  // The literal is split after \xC9 because a hex escape takes in as many hex digits as follow,
  // and the B of BUT is one.
  sim_->PutFile("CAF\xC9.Q4I", "(D\xC9""BUT)\r\nG1 X1\r\n");
  sim_->PutFile("A\x1b[2JB.Q4I", "(ESC)\r\n");
  auto r = Q418OnSim({"ls"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Byte 0xC9 is U+00C9 in ISO 8859-1, which UTF-8 writes as C3 89.
  EXPECT_NE(r.out.find("CAF\xC3\x89.Q4I\t"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\tD\xC3\x89""BUT\n"), std::string::npos) << r.out;
  // The escape byte appears as the four visible characters \x1b, so the terminal sees no
  // clear-screen sequence.
  EXPECT_NE(r.out.find("A\\x1b[2JB.Q4I"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no raw control byte";

  const fs::path to = dir_ / "got";
  fs::create_directories(to);
  // (The device itself drops control bytes from commands, so the ESC name
  // can be listed but not asked for.)
  r = Q418OnSim({"get", "CAF\xC3\x89.Q4I", "--to", to.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  // The two UTF-8 bytes typed on the command line went out as the single byte 0xC9.
  EXPECT_EQ(sim_->ReceivedCommands().back(), "FILE CAF\xC9.Q4I R");
  // Only the name is converted for the local system; the content keeps its 0xC9.
  EXPECT_EQ(ReadAll(to / "CAF\xC3\x89.Q4I"), "(D\xC9""BUT)\r\nG1 X1\r\n");

  r = Q418OnSim({"rm", "CAF\xC3\x89.Q4I"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(sim_->FileNames(), std::vector<std::string>{"A\x1b[2JB.Q4I"});

  // A device answer with a control byte is escaped in the error line too.
  sim_->SetRawAnswer("DEL NOPE.Q4I", "ERR \x1b[31mRED\r\n\x1a");
  r = Q418OnSim({"rm", "NOPE.Q4I"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "2 - ERR \\x1b[31mRED: NOPE.Q4I\n");
}

// ---- through a serial device server (ser2net) ----

// File data full of 0xFF (Telnet's IAC): runs of it, and every other byte
// among random ones; never 0x1A, which XMODEM pads with. Over 255 blocks, so
// that a block number 0xFF goes by too.
std::string IacRichData() {
  std::mt19937 gen(17);
  std::uniform_int_distribution<int> byte(0, 255);
  // 266363 bytes: 260 full blocks of 1 KB and a last one of 123 bytes, which needs padding. The
  // first 4096 bytes stay 0xFF; after them the even positions get random bytes and the odd ones
  // keep 0xFF.
  std::string data(260 * 1024 + 123, '\xFF');
  for (std::size_t i = 4096; i < data.size(); i += 2) {
    char c;
    do c = static_cast<char>(byte(gen));
    while (c == '\x1a');
    data[i] = c;
  }
  return data;
}

TEST_F(CliTest, CommandsAndTransfersThroughSer2net) {
  // Answers over the direct serial line serve as the reference: going through the server must not
  // change a byte of the output.
  const RunResult directInfo = Q418OnSim({"info"});
  const RunResult directLs = Q418OnSim({"ls"});
  ASSERT_EQ(directInfo.code, 0) << directInfo.err;
  const std::string data = IacRichData();
  WriteAll(dir_ / "IAC.Q4I", data);
  fs::create_directories(dir_ / "back");
  // Both modes matter for this data: in Telnet-based RFC 2217 a data byte 0xFF has to be doubled
  // on the network, while in raw mode it must pass as it is.
  for (const auto mode : {Ser2net::Mode::Rfc2217, Ser2net::Mode::Raw}) {
    Ser2net server(device_, mode);
    SCOPED_TRACE(server.Url());
    // Named on the command line, and as COM7 in the settings file.
    WriteAll(dir_ / "bin" / "Q418File.ini", "[Ports]\nCOM7=" + server.Url() + "\n");
    for (const std::string& port : {server.Url(), std::string("COM7")}) {
      RunResult r = Q418({"--port", port, "info"});
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out, directInfo.out);
    }
    RunResult r = Q418({"--port", server.Url(), "ls"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, directLs.out);
    r = Q418({"--port", server.Url(), "put", (dir_ / "IAC.Q4I").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    // A plain true/false check, so that a mismatch does not print two files of 260 KB.
    EXPECT_TRUE(sim_->ReadFile("IAC.Q4I") == data) << "stored file differs";
    // The get runs without --overwrite and would refuse a copy left from the previous mode.
    fs::remove(dir_ / "back" / "IAC.Q4I");
    r = Q418({"--port", server.Url(), "get", "IAC.Q4I", "--to", (dir_ / "back").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(ReadAll(dir_ / "back" / "IAC.Q4I") == data) << "file got back differs";
    // Makes the next mode's put store the file anew, so that a stale copy cannot pass for it.
    sim_->RemoveFile("IAC.Q4I");
  }
}

TEST_F(CliTest, Ser2netStoppedMidTransferIsALostDevice) {
  const std::string big(100 * 1024, 'n');
  WriteAll(dir_ / "BIG.Q4I", big);
  fs::create_directories(dir_ / "got");
  struct Row {
    Ser2net::Mode mode;
    bool get;
  };
  // Each mode is cut in both directions. Each row builds a new simulator and server, because
  // Kill() ends the server for good.
  for (const Row row : {Row{Ser2net::Mode::Rfc2217, true}, Row{Ser2net::Mode::Raw, false},
                        Row{Ser2net::Mode::Raw, true}, Row{Ser2net::Mode::Rfc2217, false}}) {
    // A line slow enough that the transfer is surely under way when it drops.
    sim::SimulatorOptions o;
    o.handshakeInterval = std::chrono::milliseconds(50);
    o.baud = 38400;
    sim_ = std::make_unique<sim::Simulator>(o);
    sim_->PutFile("BIG.Q4I", big);
    device_ = sim_->Start();
    Ser2net server(device_, row.mode);
    SCOPED_TRACE(server.Url() + (row.get ? " get" : " put"));
    const std::string lost =
        "q418: the serial device was lost (unplugged or switched off; port " + server.Url() + ")\n";
    // Stands in the way of the get, which runs with --overwrite; a broken transfer must leave it
    // unchanged.
    WriteAll(dir_ / "got" / "BIG.Q4I", "old local file");
    const std::vector<std::string> args =
        row.get ? std::vector<std::string>{"--port", server.Url(), "get", "BIG.Q4I", "--to",
                                           (dir_ / "got").string(), "--overwrite"}
                : std::vector<std::string>{"--port", server.Url(), "put", (dir_ / "BIG.Q4I").string()};
    RunResult r{};
    // Q418() blocks until the program ends, so it runs on its own thread while the test stops the
    // server. r belongs to that thread until the join, and is read only after it.
    std::thread run([&] { r = Q418(args); });
    const std::string command = row.get ? "FILE BIG.Q4I R" : "FILE BIG.Q4I W";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto commands = [&] { return sim_->ReceivedCommands(); };
    while (std::find(commands().begin(), commands().end(), command) == commands().end() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // some blocks into 27 s of it
    server.Kill();
    const auto killed = std::chrono::steady_clock::now();
    run.join();
    // Well below the 27 s of a full transfer, so the program noticed the loss and did not carry on
    // to the end.
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(10));
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_EQ(r.err.rfind("3 - Transmission ended : ", 0), 0u) << r.err;
    EXPECT_TRUE(r.err.size() > lost.size() &&
                r.err.compare(r.err.size() - lost.size(), lost.size(), lost) == 0)
        << r.err;
    EXPECT_EQ(ReadAll(dir_ / "got" / "BIG.Q4I"), "old local file");
  }
}

TEST_F(CliTest, NetworkPortRefusalsNameTheAddress) {
  Ser2net server(device_, Ser2net::Mode::Raw);
  // Occupies the server's port for the whole test. The ASSERT matters: without this first client
  // the program would be let in and the refusal not tested.
  LoopbackClient first(server.Port());
  ASSERT_TRUE(first.Connected());
  const std::string address = "127.0.0.1:" + std::to_string(server.Port());
  RunResult r = Q418({"--port", server.Url(), "info"});
  // The same exit code 4 and "Port in use" wording as for a local device locked by another
  // process.
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "4 - Port in use: network port " + address +
                       " serves another client (\"Port already in use\") (port " + server.Url() +
                       ")\n");

  // A port number with no listener, so the connection is refused at once.
  const int closed = FreeLoopbackPort();
  const std::string refused = "rfc2217://127.0.0.1:" + std::to_string(closed);
  r = Q418({"--port", refused, "info"});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "4 - Cannot connect to network port 127.0.0.1:" + std::to_string(closed) +
                       ": Connection refused (errno " + std::to_string(ECONNREFUSED) +
                       ") (port " + refused + ")\n");

  // A URL without a port number is a usage error, code 64, found before a connection is tried,
  // unlike the code 4 of a port that cannot be opened.
  r = Q418({"--port", "tcp://127.0.0.1", "info"});
  EXPECT_EQ(r.code, 64);
  EXPECT_EQ(r.err.rfind("q418: --port takes COMn, a device path or a network port URL", 0), 0u)
      << r.err;
}

}  // namespace
