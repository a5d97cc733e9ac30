// One client of the event stream. Clients only listen: what they send is
// read (so pings, pongs and the close handshake work) and ignored. Each
// client has its own send queue with a byte bound; a client that reads
// more slowly than events come is dropped once its queue passes the bound,
// so one stalled browser can neither hold up the others nor grow the
// server's memory.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "service/http/AsioBeast.h"
#include "service/http/ConnectionLimiter.h"
#include "service/http/ServerCore.h"

namespace q418::service::http {

class WebSocketSession : public Closable, public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(tcp::socket socket, ServerCore& core, ConnectionLimiter::Ticket ticket);
  ~WebSocketSession() override;

  // Answers the upgrade request and, once the handshake is done, joins the
  // server's clients.
  void Start(bhttp::request<bhttp::empty_body> upgrade);
  // Queues one text message (or drops the client when its queue is full).
  void Send(std::shared_ptr<const std::string> message);
  void Close() override;

 private:
  void ReadLoop();
  void WriteFront();
  void Leave();

  ServerCore& core_;
  ConnectionLimiter::Ticket ticket_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer readBuffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queuedBytes_ = 0;
  bool joined_ = false;
  bool gone_ = false;
};

}  // namespace q418::service::http
