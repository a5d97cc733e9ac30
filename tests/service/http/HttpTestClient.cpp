/*
 * Gives the tests blocking calls on top of Asio's asynchronous ones. TestClient passes each step
 * through Run, which drives its io_context on the calling thread until that step completes or
 * times out. WsListener connects synchronously, then reads on its own thread and shares the
 * messages under a mutex.
 */
#include "tests/service/http/HttpTestClient.h"

#include <stdexcept>

#include "service/http/ListenAddress.h"

namespace q418::service::http::test {

TestClient::TestClient(const std::string& address) : stream_(ioc_) {
  const auto endpoint = ParseListenAddress(address);
  const auto ec = Run([&](auto done) { stream_.async_connect(endpoint, done); });
  if (ec) throw std::runtime_error("cannot connect to " + address + ": " + ec.message());
}

// The deadline of a tcp_stream acts on asynchronous operations only, hence this detour for a
// blocking call. restart is needed because an io_context that ran out of work stays stopped. The
// handler may hold a reference to result, as run returns only after it was called.
template <class Start>
beast::error_code TestClient::Run(Start start) {
  beast::error_code result;
  stream_.expires_after(kTestDeadline);
  start([&result](beast::error_code ec, auto&&...) { result = ec; });
  ioc_.restart();
  ioc_.run();
  return result;
}

bool TestClient::SendRaw(const std::string& bytes) {
  return !Run([&](auto done) { asio::async_write(stream_, asio::buffer(bytes), done); });
}

std::optional<TestResponse> TestClient::Read(bool head) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  parser.skip(head);
  // Bytes read past this answer stay in buffer_ for the next Read, which is what makes pipelined
  // answers readable.
  const auto ec = Run([&](auto done) { bhttp::async_read(stream_, buffer_, parser, done); });
  if (ec) return std::nullopt;
  return parser.release();
}

bool TestClient::ClosedByServer() {
  buffer_.clear();
  for (;;) {
    std::size_t got = 0;
    const auto ec = Run([&](auto done) {
      stream_.async_read_some(buffer_.prepare(65536),
                              [&got, done](beast::error_code e, std::size_t n) mutable {
                                got = n;
                                done(e);
                              });
    });
    buffer_.clear();
    if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
    if (ec) return false;  // the deadline
    (void)got;
  }
}

std::string Get(const std::string& address, const std::string& path,
                const std::string& extraHeaders) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + address + "\r\n" + extraHeaders + "\r\n";
}

WsListener::WsListener(const std::string& address, const std::string& path, bool read,
                       int receiveBuffer)
    : ws_(ioc_) {
  const auto endpoint = ParseListenAddress(address);
  auto& socket = beast::get_lowest_layer(ws_).socket();
  // Opened by hand because the receive buffer must be set before connecting to shape the TCP
  // window.
  socket.open(endpoint.protocol());
  if (receiveBuffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
  beast::get_lowest_layer(ws_).expires_after(kTestDeadline);
  beast::get_lowest_layer(ws_).connect(endpoint);
  ws_.handshake(address, path);
  // A listener may wait long for a message, so the connect deadline must not linger.
  beast::get_lowest_layer(ws_).expires_never();
  if (read) {
    ReadLoop();
    thread_ = std::thread([this] { ioc_.run(); });
  }
}

WsListener::~WsListener() {
  // Posted so that the close runs on the thread that uses the socket. It fails the pending read,
  // which ends ReadLoop and lets the join return. Without a thread, the run below does the
  // closing.
  asio::post(ioc_, [this] {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  });
  if (thread_.joinable()) {
    thread_.join();
  } else {
    ioc_.run();
  }
}

void WsListener::ReadLoop() {
  ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
    if (ec) {
      closed_ = true;
      return;
    }
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(beast::buffers_to_string(buffer_.data()));
    }
    // Without this the next message would be appended to the old one.
    buffer_.consume(buffer_.size());
    ReadLoop();
  });
}

std::size_t WsListener::Count() const {
  std::lock_guard lock(mutex_);
  return messages_.size();
}

std::optional<std::string> WsListener::Last() const {
  std::lock_guard lock(mutex_);
  if (messages_.empty()) return std::nullopt;
  return messages_.back();
}

}  // namespace q418::service::http::test
