// A test client for the HTTPS server that checks the server's certificate
// as a browser does: against a trusted certificate file, for the name it
// connects by. It speaks HTTP over the TLS connection and can turn it into
// the event stream's WebSocket (wss). Every step has the test deadline.
#pragma once

#include <optional>
#include <string>

#include "service/http/AsioBeast.h"
#include "tests/service/http/HttpTestClient.h"

namespace q418::service::http::test {

class TlsTestClient {
 public:
  // Connects to address ("HOST:PORT"). caFile: the certificates trusted,
  // "" for none. hostName: the name or IP address the server's certificate
  // must be for.
  TlsTestClient(const std::string& address, const std::string& caFile, const std::string& hostName);

  // The TLS handshake, with the certificate check; an error when it fails.
  beast::error_code Handshake();
  bool SendRaw(const std::string& bytes);
  std::optional<TestResponse> Read();
  std::optional<TestResponse> Exchange(const std::string& bytes) {
    if (!SendRaw(bytes)) return std::nullopt;
    return Read();
  }
  // The WebSocket handshake at path (after Handshake()); then messages.
  bool OpenWebSocket(const std::string& host, const std::string& path);
  std::optional<std::string> ReadMessage();

 private:
  template <class Start>
  beast::error_code Run(Start start);

  asio::io_context ioc_;
  ssl::context context_;
  websocket::stream<TlsStream> ws_;
  beast::flat_buffer buffer_;
};

}  // namespace q418::service::http::test
