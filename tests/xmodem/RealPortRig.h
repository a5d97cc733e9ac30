// The component on the real port service: a pty relay (side A for the port,
// side B for the peer), a TComPort on side A, and the transfer component with
// its finish recorded. Waits pump the Qt event loop with a bound.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial/ComPort.h"
#include "sim/Relay.h"
#include "xmodem/TransferProtocol.h"

namespace q418::xmodem::test {

inline bool PumpUntil(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A child process whose stdin and stdout are a tty (the relay's side B).
class Peer {
 public:
  Peer(const std::vector<std::string>& argv, const std::string& tty, const std::string& cwd,
       bool ttyAsStdio) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      if (ttyAsStdio) {
        const int fd = ::open(tty.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) ::_exit(126);
        ::dup2(fd, 0);
        ::dup2(fd, 1);
        if (fd > 1) ::close(fd);
      }
      const int err = ::open("peer.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) ::dup2(err, 2);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Peer() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  // Exit status, or nullopt when it did not end within ms.
  std::optional<int> Wait(int ms) {
    if (status_) return status_;
    return PumpUntil(
               [&] {
                 int st = 0;
                 if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                   status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                   return true;
                 }
                 return false;
               },
               ms)
               ? status_
               : std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The engine on a real port, and the finish codes it reported. A rig that
// owns the line detaches the engine before the line goes.
struct EngineOnPort {
  platform::TComPort port;
  TTransferProtocol proto;
  std::vector<int> finishes;

  void Attach(const std::string& path, std::optional<std::uint32_t> baud) {
    port.SetDevicePath(path);
    if (baud) port.SetBaud(*baud);
    port.SetOpen(true);
    proto.SetComPort(&port.Service());
    proto.SetProtocolType(TProtocolType::ptXmodem1K);
    proto.OnProtocolFinish = [this](TTransferProtocol&, int code) { finishes.push_back(code); };
  }
  void Detach() {
    if (proto.TransferBusy()) {
      proto.AbortTransfer();
      WaitFinish(2000);
    }
    proto.SetComPort(nullptr);
  }
  ~EngineOnPort() { Detach(); }
  bool WaitFinish(int ms) {
    return PumpUntil([&] { return !finishes.empty(); }, ms);
  }
};

struct RealPortRig : EngineOnPort {
  sim::Relay relay{sim::RelayOptions{}};

  // `toPeer`: a delay before the first byte after a pause, towards the peer.
  explicit RealPortRig(std::uint32_t baud = 0, std::chrono::nanoseconds toPeer = {})
      : relay(MakeOptions(baud, toPeer)) {
    relay.Start();
    Attach(relay.PathA(), 115200);
  }
  ~RealPortRig() { Detach(); }
  static sim::RelayOptions MakeOptions(std::uint32_t baud, std::chrono::nanoseconds toPeer) {
    sim::RelayOptions o;
    o.baud = baud;
    o.turnaroundAtoB = toPeer;
    return o;
  }
};

}  // namespace q418::xmodem::test
