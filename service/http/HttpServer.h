// The service's HTTP and WebSocket server: Boost.Beast on one Asio thread
// of its own. It owns every limit a server on a shop network needs (body,
// header size and count, header and idle time-outs, connections in total
// and per address), refuses request smuggling and foreign Host headers,
// puts the security headers on every response, and serves the event
// stream's WebSocket clients with a bounded send queue each.
// Routes are the Handler's; the server never blocks on them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/http/HttpTypes.h"

namespace q418::service::http {

struct ServerLimits {
  std::size_t headerBytes = 8 * 1024;  // request line and headers together (431 beyond)
  std::size_t headerCount = 100;       // 431 beyond
  std::chrono::milliseconds headerTimeout{10000};  // the whole header must come within this
  std::chrono::milliseconds idleTimeout{30000};    // a body or keep-alive connection quiet this long is closed
  std::size_t connections = 512;                   // in total; more are closed at once
  std::size_t connectionsPerAddress = 64;
  std::size_t webSocketQueueBytes = 1024 * 1024;   // a client whose unsent messages pass this is dropped
};

struct ServerOptions {
  std::vector<std::string> listen;  // "127.0.0.1:8418", "[::1]:8418", "0.0.0.0:8418"
  // Host header values accepted besides the listen addresses themselves
  // (names the shop uses for this box); "localhost" is always accepted for
  // loopback listeners.
  std::vector<std::string> hostNames;
  std::string webSocketPath = "/api/v1/events";
  // PEM files; with both set every listener serves TLS alone (HTTPS, wss).
  // The certificate file may hold the chain after the certificate.
  std::string certificateFile;
  std::string keyFile;
  ServerLimits limits;
};

class Server {
 public:
  // Loads the TLS certificate and key when set, binds every listen address
  // and starts the server's thread. Throws std::runtime_error naming the
  // file or address that fails.
  Server(ServerOptions options, Handler& handler);
  ~Server();  // Stop()s
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound addresses, as "HOST:PORT" (the port filled in for port 0).
  std::vector<std::string> Addresses() const;
  // Whether the listeners serve TLS.
  bool Secure() const;

  // To every WebSocket client, from any thread: one text message.
  void Broadcast(std::string json);
  // Coalesced, from any thread: of the messages with one key (a job's
  // progress), at most ten a second reach the clients, the newest one.
  void BroadcastLatest(const std::string& key, std::string json);
  std::size_t WebSocketClients() const;

  // Closes the listeners and every connection; joins the thread.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q418::service::http
