#include "service/http/WebSocketSession.h"

#include "service/http/OutgoingResponse.h"

namespace q418::service::http {
namespace {

// Clients send nothing but control frames; anything larger is refused by
// the stream rather than buffered.
constexpr std::size_t kLargestClientMessage = 4096;

}  // namespace

template <class Stream>
WebSocketSession<Stream>::WebSocketSession(Stream&& stream, ServerCore& core,
                                           ConnectionLimiter::Ticket ticket)
    : core_(core), ticket_(std::move(ticket)), ws_(std::move(stream)) {}

template <class Stream>
WebSocketSession<Stream>::~WebSocketSession() {
  Leave();
}

template <class Stream>
void WebSocketSession<Stream>::Start(bhttp::request<bhttp::empty_body> upgrade) {
  auto self = this->shared_from_this();
  core_.Register(self);
  // The stream's own time-outs from here on: handshake, idle with pings.
  beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    AddSecurityHeaders(response, "/api/", kIsTls<Stream>);
  }));
  ws_.read_message_max(kLargestClientMessage);
  ws_.async_accept(upgrade, [self](beast::error_code ec) {
    if (ec || self->gone_) return self->Close();
    self->joined_ = true;
    self->core_.webSocketClients.fetch_add(1);
    std::erase_if(self->core_.webSockets, [](const auto& w) { return w.expired(); });
    self->core_.webSockets.push_back(self);
    self->ReadLoop();
  });
}

template <class Stream>
void WebSocketSession<Stream>::ReadLoop() {
  ws_.async_read(readBuffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->Close();
    self->readBuffer_.consume(self->readBuffer_.size());
    self->ReadLoop();
  });
}

template <class Stream>
void WebSocketSession<Stream>::Send(std::shared_ptr<const std::string> message) {
  if (!joined_ || gone_) return;
  // The message being written counts too; an idle client always takes one
  // message, whatever its size.
  if (!queue_.empty() &&
      queuedBytes_ + message->size() > core_.options.limits.webSocketQueueBytes) {
    return Close();
  }
  queuedBytes_ += message->size();
  queue_.push_back(std::move(message));
  if (queue_.size() == 1) WriteFront();
}

template <class Stream>
void WebSocketSession<Stream>::WriteFront() {
  ws_.text(true);
  ws_.async_write(asio::buffer(*queue_.front()),
                  [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                    if (ec || self->gone_) return self->Close();
                    self->queuedBytes_ -= self->queue_.front()->size();
                    self->queue_.pop_front();
                    if (!self->queue_.empty()) self->WriteFront();
                  });
}

// Dropping is abrupt on purpose: a client that does not read would not
// read a close frame either.
template <class Stream>
void WebSocketSession<Stream>::Close() {
  if (gone_) return;
  gone_ = true;
  Leave();
  beast::error_code ec;
  auto& stream = beast::get_lowest_layer(ws_);
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.close();
}

template <class Stream>
void WebSocketSession<Stream>::Leave() {
  if (joined_) core_.webSocketClients.fetch_sub(1);
  joined_ = false;
}

template class WebSocketSession<PlainStream>;
template class WebSocketSession<TlsStream>;

}  // namespace q418::service::http
