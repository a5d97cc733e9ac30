// Test helpers for network ports: a ser2net of the test's own serving one
// device on a loopback port (Telnet with RFC 2217, or raw TCP), loopback
// addresses nobody listens at, and a plain TCP client.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace q418::test {

// A loopback TCP connection (or an attempt at one): fd < 0 when refused.
class LoopbackClient {
 public:
  explicit LoopbackClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LoopbackClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;
  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A loopback port that was free a moment ago; with `holder`, a socket listens
// on it and never accepts (the caller closes *holder).
inline int FreeLoopbackPort(int* holder = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free loopback port");
  if (holder != nullptr) {
    ::listen(fd, 1);
    *holder = fd;
  } else {
    ::close(fd);
  }
  return ntohs(a.sin_port);
}

// A loopback address that never answers: a listener with a full backlog, so
// that the kernel drops further connection requests and a connect hangs.
class SilentListener {
 public:
  SilentListener() : port_(FreeLoopbackPort(&listener_)) {
    ::listen(listener_, 0);
    filler_ = std::make_unique<LoopbackClient>(port_);
  }
  ~SilentListener() {
    filler_.reset();
    ::close(listener_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int Port() const { return port_; }

 private:
  int listener_ = -1;
  int port_;
  std::unique_ptr<LoopbackClient> filler_;
};

// One served device per ser2net: two connections to one device would turn
// each other away while ser2net still releases the device from the other.
class Ser2net {
 public:
  enum class Mode { Rfc2217, Raw };

  Ser2net(const std::string& device, Mode mode)
      : dir_(std::filesystem::temp_directory_path() /
             ("q418_ser2net_" + std::to_string(::getpid()) + "_" + std::to_string(++Counter()))),
        mode_(mode),
        port_(FreeLoopbackPort()) {
    std::filesystem::create_directories(dir_);
    const auto config = dir_ / "ser2net.yaml";
    std::ofstream(config) << "connection: &served\n"
                          << "  accepter: " << (mode == Mode::Rfc2217 ? "telnet(rfc2217)," : "")
                          << "tcp,127.0.0.1," << port_ << "\n"
                          << "  connector: serialdev," << device << ",115200n81,local\n";
    const std::string log = (dir_ / "ser2net.log").string();
    const std::string pidFile = (dir_ / "ser2net.pid").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execlp("ser2net", "ser2net", "-n", "-c", config.c_str(), "-P", pidFile.c_str(), nullptr);
      ::_exit(127);
    }
    // Listening shows as a connection that opens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!LoopbackClient(port_).Connected()) {
      if (std::chrono::steady_clock::now() > deadline || !Running())
        throw std::runtime_error("ser2net did not start: see " + log);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Ser2net() {
    Kill(SIGTERM);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;

  int Port() const { return port_; }
  std::string Url() const {
    return (mode_ == Mode::Rfc2217 ? "rfc2217://127.0.0.1:" : "tcp://127.0.0.1:") +
           std::to_string(port_);
  }

  // Ends it at once (SIGKILL: no goodbye on its connections beyond the kernel's).
  void Kill(int signal = SIGKILL) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  static int& Counter() {
    static int n = 0;
    return n;
  }
  bool Running() const {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  std::filesystem::path dir_;
  Mode mode_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace q418::test
