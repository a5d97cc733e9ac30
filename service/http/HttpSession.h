// One HTTP connection, from accept to close, over plain TCP or TLS (Stream
// is PlainStream or TlsStream; a TLS connection starts with its handshake,
// within the header time-out, and is otherwise served alike). Requests are served one at a
// time in the order they came (a pipelining client gets its answers in
// order); each is read header first, so that its route decides the body's
// size limit and where the body goes before any byte of it is read. A
// WebSocket upgrade hands the connection to a WebSocketSession.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "service/http/AsioBeast.h"
#include "service/http/ConnectionLimiter.h"
#include "service/http/HttpTypes.h"
#include "service/http/OutgoingResponse.h"
#include "service/http/ServerCore.h"

namespace q418::service::http {

template <class Stream>
class HttpSession : public Closable, public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, ServerCore& core, ConnectionLimiter::Ticket ticket);
  ~HttpSession() override;

  void Start();
  void Close() override;
  // A route's answer to request requestId, posted back to the server's
  // thread; answers to a request no longer current are dropped.
  void Deliver(std::uint64_t requestId, Response response);

 private:
  void Handshake();
  void AwaitNextRequest();
  void ReadHeader();
  void OnHeader(beast::error_code ec);
  void StartBody(const BodyPolicy& policy);
  template <class Parser>
  void ReadBody(Parser& parser);
  void OnBodyRead(std::string body);
  void Dispatch();
  void Send(Response response, bool closeAfter);
  template <class Message>
  void Write(std::shared_ptr<Message> message, bool closeAfter);
  void AfterWrite(bool closeAfter);
  void Refuse(int status, const std::string& detail);
  void FailRead(beast::error_code ec);
  void Finish();
  void Drain();
  void RemoveTempFile();
  void ExpiresAfter(std::chrono::steady_clock::duration duration);
  std::optional<int> OpenUploadFile();

  ServerCore& core_;
  ConnectionLimiter::Ticket ticket_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::string peer_;
  tcp::endpoint local_;

  std::optional<bhttp::request_parser<bhttp::empty_body>> headerParser_;
  std::optional<bhttp::request_parser<bhttp::string_body>> memoryParser_;
  std::optional<bhttp::request_parser<bhttp::file_body>> fileParser_;
  Request request_;
  RequestFacts facts_;
  bool bodyUnread_ = false;  // the request has a body this session did not consume
  std::string tempFile_;     // an upload's file, removed once the answer is sent
  std::uint64_t requestId_ = 0;
  // While a route works on a request no read or write is pending to keep
  // this session alive: it keeps itself until the answer comes or Close().
  std::shared_ptr<HttpSession> selfWhileAnswering_;
  bool closed_ = false;
  std::size_t drained_ = 0;
  std::array<char, 4096> drainBuffer_{};
};

extern template class HttpSession<PlainStream>;
extern template class HttpSession<TlsStream>;

}  // namespace q418::service::http
