// Machines of the settings file end to end: --settings, --machine, --all
// against several simulated Q418s on pseudo-terminals, a silent line and a
// port that does not exist.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "sim/Simulator.h"
#include "tests/cli/CliProgram.h"

namespace fs = std::filesystem;
namespace sim = q418::sim;
using q418::test::CliProgram;
using q418::test::ReadAll;
using q418::test::RunResult;
using q418::test::WriteAll;

namespace {

// A line with nobody on the other end: the program's commands go out and
// nothing ever comes back.
class SilentLine {
 public:
  SilentLine() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    path_ = ::ttyname(slave_);
  }
  ~SilentLine() {
    ::close(master_);
    ::close(slave_);
  }
  const std::string& Path() const { return path_; }

 private:
  int master_ = -1, slave_ = -1;
  std::string path_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class MachinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("q418_machines_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "etc");
    program_ = std::make_unique<CliProgram>(dir_);
    settings_ = (dir_ / "etc" / "shop.ini").string();
  }
  void TearDown() override {
    sims_.clear();
    fs::remove_all(dir_);
  }

  // A simulated Q418 with the sample files; returns its device path.
  std::string AddSim(sim::SimulatorOptions o = {}) {
    o.handshakeInterval = std::chrono::milliseconds(50);
    sims_.push_back(std::make_unique<sim::Simulator>(o));
    sims_.back()->LoadSampleFiles();
    return sims_.back()->Start();
  }
  RunResult Q418(const std::vector<std::string>& args) const { return program_->Run(args); }

  fs::path dir_;
  std::unique_ptr<CliProgram> program_;
  std::string settings_;
  std::vector<std::unique_ptr<sim::Simulator>> sims_;
};

TEST_F(MachinesTest, MachineAndSettingsFile) {
  const std::string lathe = AddSim();
  const std::string mill = AddSim();
  sims_[1]->PutFile("MILL.Q4I", "(MILL)\r\n");
  // COM9 of this file's port map; the machine's Baud= is used.
  WriteAll(settings_, "[User]\nfilter=3\n[Ports]\nCOM9=" + mill + "\n[Machine lathe]\nPort=" + lathe +
                          "\nBaud=38400\n[Machine Mill 2]\nPort=COM9\n");
  RunResult r = Q418({"--settings", settings_, "--machine", "lathe", "info"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Version: Q418 V2.10 SIM\n", 0), 0u) << r.out;
  EXPECT_EQ(sims_[0]->ReceivedCommands().front(), "FMODE?");
  EXPECT_TRUE(sims_[1]->ReceivedCommands().empty());

  r = Q418({"ls", "--machine=mill 2", "--settings=" + settings_});  // the file's filter too
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(sims_[1]->ReceivedCommands().back(), "DIR 3");

  // Without --settings the user's file counts (none is beside the program),
  // and it names no machine.
  struct Row {
    std::vector<std::string> args;
    std::string errStart;
  };
  const Row rows[] = {
      {{"--settings", settings_, "--machine", "drill", "info"},
       "q418: no machine drill in " + settings_ + " (it names lathe, Mill 2)\nusage: q418 "},
      {{"--machine", "lathe", "info"},
       "q418: no machine lathe in " + (dir_ / "config" / "q418" / "Q418File.ini").string() + " (it names none)\n"},
      {{"--settings", (dir_ / "none.ini").string(), "info"},
       "q418: --settings " + (dir_ / "none.ini").string() + ": no such file\n"},
      {{"--settings", settings_, "--machine", "lathe", "--port", lathe, "info"},
       "q418: --port and --machine exclude each other\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    r = Q418(row.args);
    EXPECT_EQ(r.code, 64);
    EXPECT_EQ(r.err.rfind(row.errStart, 0), 0u) << r.err;
  }

  // A bad section is named, even when another machine is asked for.
  WriteAll(settings_, "[Machine lathe]\nPort=" + lathe + "\n[Machine a/b]\nPort=COM1\n");
  r = Q418({"--settings", settings_, "--machine", "lathe", "info"});
  EXPECT_EQ(r.code, 64);
  EXPECT_EQ(r.err.rfind("q418: " + settings_ + ": [Machine a/b]: ", 0), 0u) << r.err;
}

// Error lines say where: the port (and machine) of a time-out or a port
// failure, the local path of a missing file; a bad speed is a usage error.
TEST_F(MachinesTest, ErrorLinesNameTheirPortOrPath) {
  const SilentLine silent;
  const std::string device = AddSim();
  WriteAll(settings_, "[Machine quiet]\nPort=" + silent.Path() + "\n");
  const std::string missing = (dir_ / "nonexistent.q4i").string();
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Row rows[] = {
      {{"--port", silent.Path(), "info"}, 1, "1 - Time Out (port " + silent.Path() + ")\n"},
      {{"--settings", settings_, "--machine", "quiet", "ls"}, 1,
       "1 - Time Out (machine quiet, port " + silent.Path() + ")\n"},
      {{"--port", device, "put", missing}, 11, "11 - Non-existent file selected: " + missing + "\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    const RunResult r = Q418(row.args);
    EXPECT_EQ(r.code, row.code);
    EXPECT_EQ(r.err, row.err);
  }
  const RunResult r = Q418({"--port", device, "--baud", "12345", "info"});
  EXPECT_EQ(r.code, 64);
  EXPECT_EQ(r.err.rfind("q418: --baud takes a line speed", 0), 0u) << r.err;
}

// info --all: one line per machine in the file's order; a machine whose port
// is missing or silent fails alone and is named; the exit status is the
// first failing machine's.
TEST_F(MachinesTest, InfoOnAllMachines) {
  const SilentLine silent;
  const std::string a = AddSim();
  const std::string b = AddSim();
  sims_[1]->PutFile("EXTRA.Q4I", "(X)\r\n");
  const std::string gone = (dir_ / "ttyGone").string();
  WriteAll(settings_, "[Machine alpha]\nPort=" + a + "\n[Machine gone]\nPort=" + gone +
                          "\n[Machine quiet]\nPort=" + silent.Path() + "\n[Machine beta]\nPort=" + b + "\n");
  // What each simulator tells a lone info, as --all shows it.
  const auto fields = [&](const std::string& port) {
    const auto lines = Lines(Q418({"--port", port, "info"}).out);
    EXPECT_EQ(lines.size(), 4u);
    if (lines.size() != 4) return std::string();
    return lines[0].substr(9) + "\t" + lines[3].substr(7) + " files\t" + lines[2].substr(13) + " free";
  };
  const std::vector<std::string> want = {
      "alpha\t" + a + "\t" + fields(a),
      "gone\t" + gone + "\terror: 4 - RS232 - Invalid Com Port (machine gone, port " + gone + ")",
      "quiet\t" + silent.Path() + "\terror: 1 - Time Out (machine quiet, port " + silent.Path() + ")",
      "beta\t" + b + "\t" + fields(b),
  };
  ASSERT_NE(want[0], want[3]) << "the two simulators differ";
  const RunResult r = Q418({"info", "--all", "--settings", settings_});
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_EQ(Lines(r.out), want) << r.out;
  const auto err = Lines(r.err);
  EXPECT_NE(std::find(err.begin(), err.end(),
                      "q418: gone: 4 - RS232 - Invalid Com Port (machine gone, port " + gone + ")"),
            err.end())
      << r.err;
  EXPECT_EQ(err.back(), "q418: failed: gone (4), quiet (1)") << r.err;
}

TEST_F(MachinesTest, ListingOfAllMachinesIsPrefixed) {
  const std::string a = AddSim();
  const std::string b = AddSim();
  sims_[0]->ClearFiles();
  sims_[0]->PutFile("A.Q4I", "(A)\r\n");
  sims_[1]->ClearFiles();
  sims_[1]->PutFile("B1.Q4I", "(B ONE)\r\n");
  sims_[1]->PutFile("B2.Q4I", "(B TWO)\r\n");
  WriteAll(settings_, "[Machine one]\nPort=" + a + "\n[Machine two]\nPort=" + b + "\n");
  const RunResult r = Q418({"--settings", settings_, "--all", "ls"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto lines = Lines(r.out);
  std::sort(lines.begin(), lines.end());  // the machines' groups come as they end
  const auto row = [](const std::string& machine, const std::string& name, const std::string& data) {
    return machine + ": " + name + "\t" + sim::ContentColumn(data);
  };
  EXPECT_EQ(lines, (std::vector<std::string>{row("one", "A.Q4I", "(A)\r\n"), row("two", "B1.Q4I", "(B ONE)\r\n"),
                                             row("two", "B2.Q4I", "(B TWO)\r\n")}));
  EXPECT_EQ(r.err, "");

  const RunResult none = Q418({"--all", "ls"});
  EXPECT_EQ(none.code, 64);
  EXPECT_NE(none.err.find("names no machine"), std::string::npos) << none.err;
}

// Ctrl-C while every machine is busy: each machine's process hears it and
// stops cleanly, the program waits for all of them and ends with 130. The
// lines are slow, so every machine is seen at work at once before the
// signal: listings of 60 files at 1200 bit/s (about 20 s each), and a
// backup's 30 KB file at 9600 bit/s (about 35 s), stopped mid-transfer,
// which leaves no part of the file in the machine's folder.
TEST_F(MachinesTest, CtrlCStopsEveryMachine) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer holds back a signal that interrupts a poll() made by a
  // library the suite's suppressions ignore (called_from_lib: GLib, under
  // Qt's event loop): the poll() is entered again at once and the handler
  // runs only when it returns. The parent, which sleeps until its machines
  // write, then passes the stop on late (seen with strace: SIGINT at 0 s, the
  // kill() of the machines at 69 s, when their listings ended; run without
  // the suppressions, the same build stops all three at once). Without the
  // sanitizer the handler runs at once, as this test shows in the plain and
  // ASan builds.
  GTEST_SKIP() << "ThreadSanitizer delays signals in uninstrumented waits";
#endif
  struct Row {
    const char* what;
    std::uint32_t baud;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> args;
    std::string busy;  // the command each machine is in when the signal comes
  };
  std::vector<std::pair<std::string, std::string>> programs;
  for (int i = 0; i < 60; ++i) programs.emplace_back("P" + std::to_string(i) + ".Q4I", "(PROGRAM)\r\n");
  const fs::path backups = dir_ / "shop";
  const Row rows[] = {
      {"ls --all", 1200, programs, {"ls", "--all"}, "DIR 5"},
      {"backup --all", 9600, {{"BIG.Q4I", std::string(30000, 'g')}}, {"backup", "--all", backups.string()},
       "FILE BIG.Q4I R"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    sims_.clear();
    std::string ini;
    for (const char* name : {"m1", "m2", "m3"}) {
      sim::SimulatorOptions o;
      o.baud = row.baud;
      const std::string device = AddSim(o);
      sims_.back()->ClearFiles();
      for (const auto& [file, data] : row.files) sims_.back()->PutFile(file, data);
      ini += std::string("[Machine ") + name + "]\nPort=" + device + "\n";
    }
    WriteAll(settings_, ini);
    std::vector<std::string> args = {"--settings", settings_};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const pid_t pid = program_->Spawn(args);
    const auto busy = [&](const sim::Simulator& s) {
      const auto commands = s.ReceivedCommands();
      return std::find(commands.begin(), commands.end(), row.busy) != commands.end();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!std::all_of(sims_.begin(), sims_.end(), [&](const auto& s) { return busy(*s); }) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const auto& s : sims_) EXPECT_TRUE(busy(*s)) << "every machine at work at the same time";
    ::kill(pid, SIGINT);
    const RunResult r = program_->Finish(pid);
    EXPECT_EQ(r.code, 130) << r.err;
    const auto err = Lines(r.err);
    for (const char* name : {"m1", "m2", "m3"}) {
      EXPECT_NE(std::find(err.begin(), err.end(), std::string("q418: ") + name + ": stopped by SIGINT"),
                err.end())
          << r.err;
      EXPECT_FALSE(fs::exists(backups / name / "BIG.Q4I"));
    }
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), "q418: stopped by SIGINT");
  }
}

// backup --all DIR: each machine into DIR/<machine>/ at once, a machine
// without its port failing alone; compare --all against those folders.
TEST_F(MachinesTest, BackupAndCompareOfAllMachines) {
  const std::map<std::string, std::map<std::string, std::string>> files = {
      {"alpha", {{"A1.Q4I", "(ALPHA ONE)\r\nG1 X1\r\n"}, {"A2.Q4U", std::string(3000, 'a')}}},
      {"beta", {{"B1.Q4I", "(BETA)\r\nG0 Z5\r\n"}}},
  };
  std::string ini;
  for (const auto& [machine, content] : files) {
    const std::string device = AddSim();
    sims_.back()->ClearFiles();
    for (const auto& [name, data] : content) sims_.back()->PutFile(name, data);
    ini += "[Machine " + machine + "]\nPort=" + device + "\n";
  }
  const std::string gone = (dir_ / "ttyGone").string();
  WriteAll(settings_, ini + "[Machine gone]\nPort=" + gone + "\n");
  const fs::path backups = dir_ / "shop";

  RunResult r = Q418({"--settings", settings_, "backup", "--all", backups.string()});
  EXPECT_EQ(r.code, 4) << r.err;
  for (const auto& [machine, content] : files) {
    SCOPED_TRACE(machine);
    for (const auto& [name, data] : content) EXPECT_EQ(ReadAll(backups / machine / name), data) << name;
    EXPECT_NE(r.out.find(machine + ": added " + content.begin()->first + "\n"), std::string::npos) << r.out;
  }
  EXPECT_FALSE(fs::exists(backups / "gone" / "Q418-backup.manifest"));
  EXPECT_NE(r.err.find("q418: gone: 4 - RS232 - Invalid Com Port (machine gone, port " + gone + ")\n"),
            std::string::npos)
      << r.err;

  // Without the missing machine: the same on both, then one file changed.
  WriteAll(settings_, ini);
  r = Q418({"--settings", settings_, "compare", backups.string(), "--all"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  sims_[1]->PutFile("B1.Q4I", "(BETA)\r\nG0 Z6\r\n");
  r = Q418({"--settings", settings_, "compare", backups.string(), "--all"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out, "beta: changed B1.Q4I\n");
}

// The progress lines on a terminal: one per machine under --all, the job's
// line for a single backup. The line is paced (38400 bit/s, about 1.5 s a
// backup) so that the lines are drawn while the transfers run. A first
// backup does not know its files' sizes: bytes and rate, never "of 0".
TEST_F(MachinesTest, ProgressLinesOnATerminal) {
  std::string ini;
  for (const char* machine : {"alpha", "beta"}) {
    sim::SimulatorOptions o;
    o.baud = 38400;
    const std::string device = AddSim(o);
    sims_.back()->ClearFiles();
    sims_.back()->PutFile("ONE.Q4I", std::string(2500, '1'));
    sims_.back()->PutFile("TWO.Q4I", std::string(2500, '2'));
    ini += std::string("[Machine ") + machine + "]\nPort=" + device + "\n";
  }
  WriteAll(settings_, ini);
  // Runs the program with stderr on a terminal; returns what it showed there.
  const auto onTerminal = [&](const std::vector<std::string>& args) {
    const RunResult r = program_->RunOnTerminal(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.err;
  };
  std::string seen = onTerminal({"--settings", settings_, "--all", "backup", (dir_ / "all").string()});
  for (const char* machine : {"alpha", "beta"}) {
    EXPECT_NE(seen.find(std::string(machine) + ": file 1 of 2  "), std::string::npos) << seen;
    EXPECT_NE(seen.find(std::string(machine) + ": done"), std::string::npos) << seen;
  }
  EXPECT_NE(seen.find("B/s"), std::string::npos) << "a rate" << seen;
  EXPECT_EQ(seen.find(" of 0"), std::string::npos) << seen;

  seen = onTerminal({"--settings", settings_, "--machine", "beta", "backup", (dir_ / "one").string()});
  EXPECT_NE(seen.find("\r\033[Kfile 2 of 2  "), std::string::npos) << seen;
  EXPECT_EQ(ReadAll(dir_ / "one" / "TWO.Q4I"), std::string(2500, '2'));
}

// --log under --all: each machine's failed transfer goes to its own trace
// file, so that two machines failing at once do not write into one. Each
// machine's failing file has its own bytes, which its trace shows.
TEST_F(MachinesTest, EachMachineLogsIntoItsOwnTrace) {
  std::string ini;
  for (const char* machine : {"alpha", "beta"}) {
    sim::SimulatorOptions o;
    o.failReadOf = {"BAD.Q4I"};
    AddSim(o);
    sims_.back()->ClearFiles();
    sims_.back()->PutFile("BAD.Q4I", std::string(4000, machine[0]));
    ini += std::string("[Machine ") + machine + "]\nPort=" + sims_.back()->DevicePath() + "\n";
  }
  WriteAll(settings_, ini);
  const RunResult r = Q418({"--settings", settings_, "--log", "--all", "backup", (dir_ / "b").string()});
  EXPECT_EQ(r.code, 75) << r.err;
  const fs::path state = dir_ / "state" / "q418";
  const std::string alpha = ReadAll(state / "Q418File.alpha.log");
  const std::string beta = ReadAll(state / "Q418File.beta.log");
  EXPECT_NE(alpha.find("aaaaaaaaaaaaaaaa"), std::string::npos) << alpha;
  EXPECT_EQ(alpha.find("bbbbbbbbbbbbbbbb"), std::string::npos) << alpha;
  EXPECT_NE(beta.find("bbbbbbbbbbbbbbbb"), std::string::npos) << beta;
  EXPECT_EQ(beta.find("aaaaaaaaaaaaaaaa"), std::string::npos) << beta;
  EXPECT_FALSE(fs::exists(state / "Q418File.log"));
}

}  // namespace
