// One client of the event stream, over plain TCP or TLS (Stream is
// PlainStream or TlsStream). Clients only listen: what they send is read
// (so pings, pongs and the close handshake work) and ignored. Each client
// has its own send queue with a byte bound; a client that reads more
// slowly than events come is dropped once its queue passes the bound, so
// one stalled browser can neither hold up the others nor grow the server's
// memory.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "service/http/AsioBeast.h"
#include "service/http/ConnectionLimiter.h"
#include "service/http/ServerCore.h"

namespace q418::service::http {

template <class Stream>
class WebSocketSession : public EventClient,
                         public std::enable_shared_from_this<WebSocketSession<Stream>> {
 public:
  // stream: the HTTP session's connection, TLS handshake done when TLS.
  WebSocketSession(Stream&& stream, ServerCore& core, ConnectionLimiter::Ticket ticket);
  ~WebSocketSession() override;

  // Answers the upgrade request and, once the handshake is done, joins the
  // server's clients.
  void Start(bhttp::request<bhttp::empty_body> upgrade);
  void Send(std::shared_ptr<const std::string> message) override;
  void Close() override;

 private:
  void ReadLoop();
  void WriteFront();
  void Leave();

  ServerCore& core_;
  ConnectionLimiter::Ticket ticket_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer readBuffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queuedBytes_ = 0;
  bool joined_ = false;
  bool gone_ = false;
};

extern template class WebSocketSession<PlainStream>;
extern template class WebSocketSession<TlsStream>;

}  // namespace q418::service::http
