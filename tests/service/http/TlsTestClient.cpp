/*
 * Drives an asynchronous TLS and WebSocket stream as if it were blocking: Run starts one operation
 * and runs the io_context until it ends or its deadline passes. The constructor only connects TCP,
 * so a certificate failure shows up as the error of Handshake(), which must come before any
 * reading or writing.
 */
#include "tests/service/http/TlsTestClient.h"

#include <openssl/ssl.h>

#include <stdexcept>

#include "service/http/ListenAddress.h"

namespace q418::service::http::test {
namespace {

// Settled before the connection's TLS state is made from it, which copies
// the verify mode.
ssl::context VerifyingContext(const std::string& caFile) {
  ssl::context context(ssl::context::tls_client);
  context.set_verify_mode(ssl::verify_peer);
  // With no file, no certificate authority is loaded, so an ordinary server certificate fails the
  // check.
  if (!caFile.empty()) context.load_verify_file(caFile);
  return context;
}

}  // namespace

TlsTestClient::TlsTestClient(const std::string& address, const std::string& caFile,
                             const std::string& hostName)
    : context_(VerifyingContext(caFile)), ws_(ioc_, context_) {
  auto& tls = ws_.next_layer();
  tls.set_verify_callback(ssl::host_name_verification(hostName));
  // Server Name Indication carries names only, never an address.
  beast::error_code ec;
  asio::ip::make_address(hostName, ec);
  if (ec) SSL_set_tlsext_host_name(tls.native_handle(), hostName.c_str());

  const auto endpoint = ParseListenAddress(address);
  ec = Run([&](auto done) { beast::get_lowest_layer(ws_).async_connect(endpoint, done); });
  if (ec) throw std::runtime_error("cannot connect to " + address + ": " + ec.message());
}

template <class Start>
beast::error_code TlsTestClient::Run(Start start) {
  beast::error_code result;
  beast::get_lowest_layer(ws_).expires_after(kTestDeadline);
  // The extra arguments, such as a byte count or endpoint, are dropped.
  start([&result](beast::error_code ec, auto&&...) { result = ec; });
  // A finished run() leaves the context stopped; without restart() the next run() would return at
  // once.
  ioc_.restart();
  ioc_.run();
  return result;
}

beast::error_code TlsTestClient::Handshake() {
  return Run([&](auto done) { ws_.next_layer().async_handshake(ssl::stream_base::client, done); });
}

bool TlsTestClient::SendRaw(const std::string& bytes) {
  return !Run([&](auto done) { asio::async_write(ws_.next_layer(), asio::buffer(bytes), done); });
}

std::optional<TestResponse> TlsTestClient::Read() {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  const auto ec =
      Run([&](auto done) { bhttp::async_read(ws_.next_layer(), buffer_, parser, done); });
  if (ec) return std::nullopt;
  return parser.release();
}

bool TlsTestClient::OpenWebSocket(const std::string& host, const std::string& path) {
  return !Run([&](auto done) { ws_.async_handshake(host, path, done); });
}

std::optional<std::string> TlsTestClient::ReadMessage() {
  // async_read appends, so an earlier message would otherwise be returned again in front.
  buffer_.clear();
  if (Run([&](auto done) { ws_.async_read(buffer_, done); })) return std::nullopt;
  return beast::buffers_to_string(buffer_.data());
}

}  // namespace q418::service::http::test
