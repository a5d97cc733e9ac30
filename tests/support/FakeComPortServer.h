// Hostile and well-behaved serial device servers of the test's own, on a
// loopback address: a listener whose connections a script serves one at a
// time on its own thread, and scripts for it (a server that floods line
// bytes and confirms nothing, one that confirms other line settings than
// asked, one that refuses the COM-PORT-OPTION or binary mode, one that never
// reads).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace q418::test {

// Serves each connection to host:port with `script(fd, stop)`; the script
// returns when it is done or `stop` turns true, and the connection closes.
class FakeComPortServer {
 public:
  using Script = std::function<void(int fd, const std::atomic<bool>& stop)>;

  explicit FakeComPortServer(Script script, const std::string& host = "127.0.0.1", int port = 0)
      : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("fake server: cannot listen on " + host);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeComPortServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  FakeComPortServer(const FakeComPortServer&) = delete;
  FakeComPortServer& operator=(const FakeComPortServer&) = delete;

  int Port() const { return port_; }
  std::string Url(const std::string& scheme = "rfc2217") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }
  int Connections() const { return connections_.load(); }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      script_(fd, stop_);
      ::close(fd);
    }
  }

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Sends all of `bytes` unless the peer goes or `stop` turns true.
inline bool SendAll(int fd, const std::string& bytes, const std::atomic<bool>& stop) {
  std::size_t sent = 0;
  while (sent < bytes.size() && !stop) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 20) != 1) continue;
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN) return false;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  return sent == bytes.size();
}

// Takes what waits from the client (0: it closed, -1: nothing or an error).
inline ssize_t Take(int fd, std::string& into, int waitMs = 20) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, waitMs) != 1) return -1;
  char buf[4096];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) into.append(buf, static_cast<std::size_t>(n));
  return n;
}

// How a scripted RFC 2217 server answers the client.
struct ComPortAnswers {
  bool binary = true;       // agrees to binary mode both ways (else refuses it)
  bool comPort = true;      // agrees to the COM-PORT-OPTION (else refuses it)
  bool confirm = true;      // confirms the line settings (else keeps silent)
  // What the server sets for an asked SET-xxx value (code 1-4); by default
  // what was asked.
  std::function<std::string(std::uint8_t code, const std::string& value)> sets;
  std::size_t floodFirst = 0;  // line bytes sent before any answer
  bool floodForever = false;   // line bytes sent without end, answers never
};

// A small RFC 2217 server: answers the client's negotiations and settings
// as `answers` says, then echoes line bytes back until the client goes.
inline FakeComPortServer::Script ComPortScript(ComPortAnswers answers) {
  return [answers](int fd, const std::atomic<bool>& stop) {
    const std::string kIac = "\xFF";
    if (answers.floodForever) {
      const std::string chunk(64 * 1024, 'x');
      std::string ignored;
      while (!stop && SendAll(fd, chunk, stop)) {
        if (Take(fd, ignored, 0) == 0) return;
        ignored.clear();
      }
      return;
    }
    if (answers.floodFirst > 0 && !SendAll(fd, std::string(answers.floodFirst, 'y'), stop)) return;
    std::string in;
    std::size_t at = 0;
    while (!stop) {
      const ssize_t n = Take(fd, in);
      if (n == 0) return;
      std::string out;
      while (at < in.size()) {
        if (static_cast<unsigned char>(in[at]) != 0xFF) {
          out += in[at++];  // a line byte: echoed
          continue;
        }
        if (at + 1 >= in.size()) break;
        const auto verb = static_cast<unsigned char>(in[at + 1]);
        if (verb == 0xFF) {
          out += "\xFF\xFF";
          at += 2;
          continue;
        }
        if (verb >= 251 && verb <= 254) {
          if (at + 2 >= in.size()) break;
          const auto option = static_cast<unsigned char>(in[at + 2]);
          at += 3;
          const bool agree = option == 0 ? answers.binary : option == 44 ? answers.comPort : false;
          // WILL gets DO/DONT, DO gets WILL/WONT; refusals of ours are not answered.
          if (verb == 251) out += kIac + static_cast<char>(agree ? 253 : 254) + static_cast<char>(option);
          if (verb == 253) out += kIac + static_cast<char>(agree ? 251 : 252) + static_cast<char>(option);
          continue;
        }
        if (verb == 250) {
          const auto end = in.find("\xFF\xF0", at);
          if (end == std::string::npos) break;
          const std::string body = in.substr(at + 2, end - at - 2);  // 44, code, value
          at = end + 2;
          if (body.size() < 2 || !answers.confirm) continue;
          const auto code = static_cast<std::uint8_t>(body[1]);
          std::string value = body.substr(2);
          if (code >= 1 && code <= 4 && answers.sets) value = answers.sets(code, value);
          out += "\xFF\xFA\x2C" + std::string(1, static_cast<char>(code + 100)) + value + "\xFF\xF0";
          continue;
        }
        at += 2;  // another command: nothing to answer
      }
      in.erase(0, at);
      at = 0;
      if (!out.empty() && !SendAll(fd, out, stop)) return;
    }
  };
}

}  // namespace q418::test
