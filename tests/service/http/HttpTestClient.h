// Test clients for the HTTP server, each on an io_context of its own with a
// generous deadline on every step, so that a server that fails to answer
// fails the test instead of hanging it. Raw bytes go out as written (the
// hostile cases); answers are parsed with Beast's own client parser.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/http/AsioBeast.h"

namespace q418::service::http::test {

constexpr std::chrono::seconds kTestDeadline{20};

using TestResponse = bhttp::response<bhttp::string_body>;

class TestClient {
 public:
  explicit TestClient(const std::string& address);  // "HOST:PORT"

  // False when the server has closed or reset the connection.
  bool SendRaw(const std::string& bytes);
  // One answer; nullopt when the connection ends first. head: the request
  // was a HEAD, so the answer has no body whatever its Content-Length.
  std::optional<TestResponse> Read(bool head = false);
  // Sends and reads one request.
  std::optional<TestResponse> Exchange(const std::string& bytes) {
    if (!SendRaw(bytes)) return std::nullopt;
    return Read();
  }
  // True when the server closes the connection (end of stream or reset)
  // within the deadline; what it sends before is discarded.
  bool ClosedByServer();

 private:
  template <class Start>
  beast::error_code Run(Start start);

  asio::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

// "GET path HTTP/1.1" with a Host header for address and the extra lines.
std::string Get(const std::string& address, const std::string& path,
                const std::string& extraHeaders = "");

// Listens on a WebSocket on a thread of its own and keeps what arrives.
class WsListener {
 public:
  // receiveBuffer > 0: the socket's receive buffer is made that small (a
  // client whose kernel holds little fills up quickly when it does not read).
  WsListener(const std::string& address, const std::string& path, bool read = true,
             int receiveBuffer = 0);
  ~WsListener();

  std::size_t Count() const;
  std::optional<std::string> Last() const;
  bool Closed() const { return closed_.load(); }

 private:
  void ReadLoop();

  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

// Polls condition until it holds or the deadline passes.
template <class Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds deadline = kTestDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace q418::service::http::test
