// The real q418 program for end-to-end tests: a copy of it in a scratch
// folder, so that its Q418File.ini and Q418File.log (beside the executable)
// and its user folders ($XDG_CONFIG_HOME, $XDG_STATE_HOME) are the test's own.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace q418::test {

namespace fs = std::filesystem;

inline std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

struct RunResult {
  int code;  // the exit status; -1 when a signal killed it
  std::string out;
  std::string err;
};

class CliProgram {
 public:
  // Copies the program to dir/bin/q418; dir must exist.
  explicit CliProgram(fs::path dir) : dir_(std::move(dir)), exe_(dir_ / "bin" / "q418") {
    fs::create_directories(dir_ / "bin");
    fs::copy_file(Q418_EXE, exe_, fs::copy_options::overwrite_existing);
  }
  const fs::path& Dir() const { return dir_; }
  const fs::path& Exe() const { return exe_; }

  // Starts the program with args, stdout and stderr into files of the
  // folder; returns its process id. inChild, when given, runs in the new
  // process just before the program starts (more environment, another user).
  pid_t Spawn(const std::vector<std::string>& args, const std::function<void()>& inChild = {}) const {
    const auto out = dir_ / "stdout";
    const auto err = dir_ / "stderr";
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
      ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
      if (inChild) inChild();
      std::vector<char*> argv;
      const std::string prog = exe_.string();
      argv.push_back(const_cast<char*>(prog.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(prog.c_str(), argv.data());
      ::_exit(127);
    }
    return pid;
  }

  // Waits for a spawned program: its exit status and what it wrote.
  RunResult Finish(pid_t pid) const {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(dir_ / "stdout"),
            ReadAll(dir_ / "stderr")};
  }

  // Runs the program with stderr on a terminal (a pty drained as the program
  // runs, so that its writes never block) and stdout to /dev/null: its exit
  // status, and what the terminal showed as `err`.
  RunResult RunOnTerminal(const std::vector<std::string>& args) const {
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {-1, {}, "openpty failed"};
    const pid_t pid = Spawn(args, [slave] {
      ::dup2(slave, 2);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
    });
    ::close(slave);
    std::string seen;
    int status = 0;
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char buf[4096];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) {
          seen.append(buf, static_cast<std::size_t>(n));
          continue;
        }
      }
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
    }
    ::close(master);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, {}, seen};
  }

  RunResult Run(const std::vector<std::string>& args, const std::function<void()>& inChild = {}) const {
    return Finish(Spawn(args, inChild));
  }

 private:
  fs::path dir_;
  fs::path exe_;
};

}  // namespace q418::test
