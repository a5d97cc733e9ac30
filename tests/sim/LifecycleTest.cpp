// Starting and stopping the simulator, its symlink, loading a folder, and the
// q418sim program as a whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "SimFixture.h"

extern char** environ;

namespace q418::sim::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TempDir {
 public:
  // The process id in the name keeps test programs that run at the same time apart. Within one
  // process the path is the same for each instance, so two of them must not be alive at once: the
  // first destructor would delete the folder of both.
  TempDir() : path_(fs::temp_directory_path() / ("q418sim-test-" + std::to_string(::getpid()))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

TEST(SimulatorLifecycle, SymlinkFollowsStartAndStop) {
  TempDir dir;
  const fs::path link = dir.Path() / "q418";
  SimulatorOptions options;
  options.linkPath = link.string();
  Simulator sim(options);
  const std::string device = sim.Start();
  // A second start while running must throw and leave the first run alone; the link and the client
  // below still use the device from the first call.
  EXPECT_THROW(sim.Start(), std::logic_error);
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link).string(), device);
  {
    // The inner scope closes the client before the simulator is stopped.
    PtyClient client(link.string());
    EXPECT_EQ(client.Command("FMODE?"), "OK\r\n\x1A");
  }
  sim.Stop();
  // The repeated call checks that stopping a stopped simulator does nothing.
  sim.Stop();
  // symlink_status looks at the link itself. Plain exists(link) follows it and would also be false
  // for a dangling link left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_FALSE(sim.Running());

  PtyClient again(sim.Start());  // a stopped simulator starts again on a new pty
  EXPECT_EQ(again.Command("FNBR"), "0\r\n\x1A");
}

TEST(SimulatorLifecycle, LoadsTheValidNamesOfAFolder) {
  TempDir dir;
  // Only the first two names have an extension of exactly three characters; "notes.text" has four
  // and "NO_EXT" has none.
  for (const char* name : {"PROG1.Q4I", "conf.ini", "notes.text", "NO_EXT"}) {
    std::ofstream(dir.Path() / name) << "(" << name << ")\r\n";
  }
  // A folder with a valid file name must not be counted or loaded.
  fs::create_directory(dir.Path() / "SUB.Q4I");
  Simulator sim;
  EXPECT_EQ(sim.LoadFolder(dir.Path().string()), 2u);
  EXPECT_EQ(sim.FileNames(), (std::vector<std::string>{"PROG1.Q4I", "conf.ini"}));
  EXPECT_EQ(sim.ReadFile("conf.ini"), "(conf.ini)\r\n");
  EXPECT_THROW(sim.LoadFolder((dir.Path() / "missing").string()), std::runtime_error);
}

TEST(SimulatorLifecycle, SampleSetCoversEveryFilter) {
  Simulator sim;
  sim.LoadSampleFiles();
  PtyClient client(sim.Start());
  const std::string fnbr = client.Command("FNBR");
  EXPECT_EQ(fnbr, std::to_string(sim.FileNames().size()) + "\r\n\x1A");
  for (int filter = 0; filter <= 5; ++filter) {
    SCOPED_TRACE(filter);
    const auto lines = AnswerLines(client.Command("DIR " + std::to_string(filter)));
    ASSERT_GE(lines.size(), 3u) << "at least one file per filter";
    // The first and last lines are passed over, so an answer of three lines leaves one file line
    // to check.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      EXPECT_GT(lines[i].size(), 16u) << "every sample has a content column: " << lines[i];
    }
  }
}

// The program: prints its device path, serves, and ends cleanly on SIGTERM.
TEST(Q418SimProgram, ServesUntilSigterm) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // argv needs writable char pointers, which string literals do not give, so the arguments live in
  // strings that outlast the spawn call.
  std::string program = Q418SIM_PATH;
  std::string flag = "--ver-answer";
  std::string version = "Q418 V9.99 TEST";
  char* argv[] = {program.data(), flag.data(), version.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  std::string line;
  // The program keeps running with its stdout open, so waiting for end of file would block.
  // Reading single bytes stops right at the newline.
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  ASSERT_EQ(line.rfind("/dev/pts/", 0), 0u) << line;
  {
    PtyClient client(line);
    EXPECT_EQ(client.Command("VER"), "Q418 V9.99 TEST\r\n\x1A");
    EXPECT_EQ(client.Command("FNBR"), "12\r\n\x1A");
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  // With WNOHANG waitpid returns 0 while the child runs, so a child that ignores the signal fails
  // the test instead of hanging it.
  EXPECT_TRUE(WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
  // Death by the signal itself would make WIFEXITED false, so this passes only if the program
  // handles SIGTERM and exits with 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// --help and --version answer on stdout with status 0 and start no device.
TEST(Q418SimProgram, HelpAndVersion) {
  struct Row {
    const char* flag;
    // Only this beginning of the output is compared, so the rest of the help text can change
    // freely.
    std::string outStart;
  };
  const Row rows[] = {{"--help", "usage: q418sim [options]\n"}, {"--version", "q418sim 1.0.9.0\n"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.flag);
    const std::string command = std::string(Q418SIM_PATH) + " " + row.flag;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[512];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(out.substr(0, row.outStart.size()), row.outStart);
  }
}

}  // namespace
}  // namespace q418::sim::test
