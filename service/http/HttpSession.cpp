#include "service/http/HttpSession.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <limits>

#include "platform/files/PrivateTempFile.h"
#include "service/http/HostCheck.h"
#include "service/http/ListenAddress.h"
#include "service/http/Problem.h"
#include "service/http/ReadErrors.h"
#include "service/http/WebSocketSession.h"

namespace q418::service::http {
namespace {

// A route's Respond: the first call wins, later ones are ignored, and a
// route that drops it without answering gets its client a 500 rather than
// a connection that hangs.
template <class Session>
class AnswerOnce {
 public:
  AnswerOnce(std::shared_ptr<PostGate> gate, std::weak_ptr<Session> session, std::uint64_t id)
      : gate_(std::move(gate)), session_(std::move(session)), id_(id) {}
  ~AnswerOnce() {
    if (!answered_.exchange(true)) Post(Problem(500, "The request was dropped without an answer."));
  }
  AnswerOnce(const AnswerOnce&) = delete;
  AnswerOnce& operator=(const AnswerOnce&) = delete;

  void Answer(Response response) {
    if (!answered_.exchange(true)) Post(std::move(response));
  }

 private:
  void Post(Response response) {
    gate_->Post([session = session_, id = id_, response = std::move(response)]() mutable {
      if (auto s = session.lock()) s->Deliver(id, std::move(response));
    });
  }

  std::shared_ptr<PostGate> gate_;
  std::weak_ptr<Session> session_;
  std::uint64_t id_;
  std::atomic<bool> answered_{false};
};

std::string LowerCase(beast::string_view text) {
  std::string out(text.data(), text.size());
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// What is left of a lingering close: the bytes and the time spent reading
// what a refused client still sends, so that closing does not reset the
// connection before the client has read the refusal.
constexpr std::size_t kDrainBytes = 1024 * 1024;
constexpr std::chrono::seconds kDrainTime{2};

}  // namespace

template <class Stream>
HttpSession<Stream>::HttpSession(Stream&& stream, ServerCore& core,
                                 ConnectionLimiter::Ticket ticket)
    : core_(core), ticket_(std::move(ticket)), stream_(std::move(stream)) {
  beast::error_code ec;
  auto& socket = beast::get_lowest_layer(stream_).socket();
  const auto remote = socket.remote_endpoint(ec);
  if (!ec) peer_ = FormatEndpoint(remote);
  local_ = socket.local_endpoint(ec);
}

template <class Stream>
HttpSession<Stream>::~HttpSession() {
  RemoveTempFile();
}

template <class Stream>
void HttpSession<Stream>::Start() {
  if (kIsTls<Stream>) return Handshake();
  ReadHeader();
}

// A client that does not complete the handshake in the header time-out,
// speaks plain HTTP to this port or does not accept the certificate is
// closed without a word: there is no channel to answer it on.
template <class Stream>
void HttpSession<Stream>::Handshake() {
  if constexpr (kIsTls<Stream>) {
    ExpiresAfter(core_.options.limits.headerTimeout);
    stream_.async_handshake(ssl::stream_base::server,
                            [self = this->shared_from_this()](beast::error_code ec) {
                              if (ec) return self->Close();
                              self->ReadHeader();
                            });
  }
}

template <class Stream>
void HttpSession<Stream>::ExpiresAfter(std::chrono::steady_clock::duration duration) {
  beast::get_lowest_layer(stream_).expires_after(duration);
}

template <class Stream>
void HttpSession<Stream>::Close() {
  if (closed_) return;  // also when the connection went to a WebSocket session
  closed_ = true;
  selfWhileAnswering_.reset();
  beast::error_code ec;
  auto& lowest = beast::get_lowest_layer(stream_);
  lowest.socket().shutdown(tcp::socket::shutdown_both, ec);
  lowest.close();
}

template <class Stream>
void HttpSession<Stream>::RemoveTempFile() {
  if (tempFile_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(tempFile_, ec);  // gone already when the route moved it away
  tempFile_.clear();
}

// Between requests of a kept-alive connection the client may think for up to
// the idle time-out; once its next request starts, the header time-out
// applies to it.
template <class Stream>
void HttpSession<Stream>::AwaitNextRequest() {
  if (closed_) return;
  if (buffer_.size() > 0) return ReadHeader();  // pipelined: already here
  ExpiresAfter(core_.options.limits.idleTimeout);
  stream_.async_read_some(buffer_.prepare(4096),
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (ec) return self->Close();
                            self->buffer_.commit(n);
                            self->ReadHeader();
                          });
}

template <class Stream>
void HttpSession<Stream>::ReadHeader() {
  if (closed_) return;
  headerParser_.emplace();
  headerParser_->header_limit(static_cast<std::uint32_t>(core_.options.limits.headerBytes));
  // The body's limit is the route's to choose, after the header: the
  // largest while the header is read (a Content-Length is checked against
  // the route's then). Not boost::none: this Beast compares a length with
  // an empty limit as larger and refuses every Content-Length.
  headerParser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  request_ = Request{};
  request_.peer = peer_;
  request_.secure = kIsTls<Stream>;
  facts_ = RequestFacts{};
  facts_.secure = kIsTls<Stream>;
  bodyUnread_ = false;
  ExpiresAfter(core_.options.limits.headerTimeout);
  bhttp::async_read_header(
      stream_, buffer_, *headerParser_,
      [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
}

template <class Stream>
void HttpSession<Stream>::FailRead(beast::error_code ec) {
  if (const auto failure = ClassifyReadError(ec)) return Refuse(failure->status, failure->detail);
  Close();
}

template <class Stream>
void HttpSession<Stream>::Refuse(int status, const std::string& detail) {
  Send(Problem(status, detail), true);
}

template <class Stream>
void HttpSession<Stream>::OnHeader(beast::error_code ec) {
  if (ec) return FailRead(ec);
  auto& header = headerParser_->get();
  const auto& limits = core_.options.limits;
  facts_.version = header.version() == 10 ? 10 : 11;
  facts_.keepAlive = header.keep_alive();
  facts_.head = header.method() == bhttp::verb::head;
  const bool chunked = headerParser_->chunked();
  const auto contentLength = headerParser_->content_length();
  bodyUnread_ = chunked || (contentLength && *contentLength > 0);

  if (header.version() != 10 && header.version() != 11) {
    return Refuse(400, "Only HTTP/1.0 and HTTP/1.1 are served.");
  }
  std::size_t count = 0;
  std::size_t hosts = 0;
  bool transferEncoding = false;
  for (const auto& field : header) {
    ++count;
    if (field.name() == bhttp::field::host) ++hosts;
    if (field.name() == bhttp::field::transfer_encoding) transferEncoding = true;
  }
  if (count > limits.headerCount) {
    return Refuse(431, "The request has more header fields than this server accepts.");
  }
  // A request body whose length is neither given nor chunked has no end a
  // server could agree on with the proxies in front of it.
  if (transferEncoding && !chunked) {
    return Refuse(400, "Transfer-Encoding other than chunked is not accepted.");
  }
  const std::string_view target(header.target().data(), header.target().size());
  if (target.empty() || target.front() != '/') {
    return Refuse(400, "The request target must be a path starting with '/'.");
  }
  if (hosts > 1) return Refuse(400, "The request has more than one Host header.");
  if (hosts == 0 && header.version() == 11) return Refuse(400, "The request has no Host header.");
  if (hosts == 1) {
    const auto host = header[bhttp::field::host];
    const HostContext context{local_, &core_.options.listen, &core_.options.hostNames,
                              IsLoopback(local_.address())};
    if (!HostAllowed(std::string_view(host.data(), host.size()), context)) {
      return Refuse(421, "This server does not answer for the host the request names.");
    }
  }

  const auto query = target.find('?');
  request_.method = std::string(header.method_string());
  request_.target = std::string(target);
  request_.path = std::string(target.substr(0, query));
  request_.query = query == std::string_view::npos ? "" : std::string(target.substr(query + 1));
  facts_.path = request_.path;
  for (const auto& field : header) {
    request_.headers.emplace_back(LowerCase(field.name_string()), std::string(field.value()));
  }

  if (request_.path == core_.options.webSocketPath && websocket::is_upgrade(header)) {
    if (bodyUnread_) return Refuse(400, "A WebSocket upgrade has no body.");
    std::optional<Response> refusal;
    try {
      refusal = core_.handler.OnWebSocket(request_);
    } catch (const std::exception&) {
      return Refuse(500, "The request could not be routed.");
    }
    if (refusal) return Send(std::move(*refusal), !facts_.keepAlive);
    // The connection, TLS state and all, goes over to the WebSocket session.
    auto ws =
        std::make_shared<WebSocketSession<Stream>>(std::move(stream_), core_, std::move(ticket_));
    closed_ = true;
    ws->Start(headerParser_->release());
    return;
  }

  std::variant<BodyPolicy, Response> decision;
  try {
    decision = core_.handler.OnHeader(request_);
  } catch (const std::exception&) {
    return Refuse(500, "The request could not be routed.");
  }
  if (auto* refusal = std::get_if<Response>(&decision)) {
    return Send(std::move(*refusal), bodyUnread_ || !facts_.keepAlive);
  }
  const auto& policy = std::get<BodyPolicy>(decision);
  if (bodyUnread_ &&
      (policy.kind == BodyPolicy::Kind::None || (contentLength && *contentLength > policy.limit))) {
    return Refuse(413, "The request's body is larger than this resource accepts.");
  }
  if (!bodyUnread_) {
    // A file route gets its file also for an empty body: a 0-byte upload
    // is a file all the same.
    if (policy.kind == BodyPolicy::Kind::File) {
      const auto fd = OpenUploadFile();
      if (!fd) return Refuse(500, "The server has no room for the upload.");
      ::close(*fd);
      request_.bodyFile = tempFile_;
    }
    return Dispatch();
  }
  StartBody(policy);
}

// A private file for an upload, removed with the answer; its descriptor is
// the caller's.
template <class Stream>
std::optional<int> HttpSession<Stream>::OpenUploadFile() {
  try {
    const auto temp = platform::CreatePrivateTempFile("q418d-upload-");
    tempFile_ = temp.path;
    return temp.fd;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

template <class Stream>
void HttpSession<Stream>::StartBody(const BodyPolicy& policy) {
  const auto expect = headerParser_->get()[bhttp::field::expect];
  const bool sendContinue = beast::iequals(expect, "100-continue");
  if (policy.kind == BodyPolicy::Kind::Memory) {
    memoryParser_.emplace(std::move(*headerParser_));
    memoryParser_->body_limit(policy.limit);
  } else {
    const auto fd = OpenUploadFile();
    if (!fd) return Refuse(500, "The server has no room for the upload.");
    fileParser_.emplace(std::move(*headerParser_));
    fileParser_->body_limit(policy.limit);
    beast::file file;
    file.native_handle(*fd);
    beast::error_code ec;
    fileParser_->get().body().reset(std::move(file), ec);
    if (ec) return Refuse(500, "The server cannot write the upload.");
  }
  headerParser_.reset();
  const auto read = [self = this->shared_from_this()] {
    if (self->memoryParser_) return self->ReadBody(*self->memoryParser_);
    self->ReadBody(*self->fileParser_);
  };
  if (!sendContinue) return read();
  // The client waits for this before it sends the body.
  auto interim = std::make_shared<HeadMessage>(bhttp::status::continue_, facts_.version);
  ExpiresAfter(core_.options.limits.idleTimeout);
  bhttp::async_write(
      stream_, *interim,
      [self = this->shared_from_this(), interim, read](beast::error_code ec, std::size_t) {
        if (ec) return self->Close();
        read();
      });
}

// The idle time-out applies to each read, not to the whole body: a large
// upload on a slow line is fine while bytes keep coming.
template <class Stream>
template <class Parser>
void HttpSession<Stream>::ReadBody(Parser& parser) {
  ExpiresAfter(core_.options.limits.idleTimeout);
  bhttp::async_read_some(
      stream_, buffer_, parser,
      [self = this->shared_from_this(), &parser](beast::error_code ec, std::size_t) {
        if (ec) return self->FailRead(ec);
        if (!parser.is_done()) return self->ReadBody(parser);
        self->bodyUnread_ = false;
        if (self->memoryParser_) {
          auto body = std::move(self->memoryParser_->get().body());
          self->memoryParser_.reset();
          return self->OnBodyRead(std::move(body));
        }
        self->fileParser_.reset();  // closes the file
        self->OnBodyRead({});
      });
}

template <class Stream>
void HttpSession<Stream>::OnBodyRead(std::string body) {
  request_.body = std::move(body);
  request_.bodyFile = tempFile_;
  Dispatch();
}

template <class Stream>
void HttpSession<Stream>::Dispatch() {
  headerParser_.reset();
  beast::get_lowest_layer(stream_).expires_never();  // the route takes its time; the client waits
  selfWhileAnswering_ = this->shared_from_this();
  const auto id = ++requestId_;
  auto answer = std::make_shared<AnswerOnce<HttpSession>>(core_.gate, this->weak_from_this(), id);
  Respond respond = [answer](Response response) { answer->Answer(std::move(response)); };
  try {
    core_.handler.OnRequest(std::move(request_), std::move(respond));
  } catch (const std::exception&) {
    Deliver(id, Problem(500, "The request failed."));
  }
}

template <class Stream>
void HttpSession<Stream>::Deliver(std::uint64_t requestId, Response response) {
  if (closed_ || !selfWhileAnswering_ || requestId != requestId_) return;
  const auto self = std::move(selfWhileAnswering_);
  Send(std::move(response), !facts_.keepAlive);
}

template <class Stream>
void HttpSession<Stream>::Send(Response response, bool closeAfter) {
  if (closed_) return;
  if (closeAfter) facts_.keepAlive = false;
  auto message = BuildMessage(std::move(response), facts_);
  std::visit(
      [this, closeAfter](auto& m) {
        using Message = std::decay_t<decltype(m)>;
        Write(std::make_shared<Message>(std::move(m)), closeAfter);
      },
      message);
}

// Written piece by piece so that the idle time-out applies to each piece:
// a large download to a slow client goes on, a client that stops reading
// is dropped.
template <class Stream>
template <class Message>
void HttpSession<Stream>::Write(std::shared_ptr<Message> message, bool closeAfter) {
  using Serializer = bhttp::serializer<false, typename Message::body_type, bhttp::fields>;
  auto serializer = std::make_shared<Serializer>(*message);
  auto step = std::make_shared<std::function<void()>>();
  *step = [self = this->shared_from_this(), message, serializer, closeAfter,
           weakStep = std::weak_ptr<std::function<void()>>(step)] {
    self->ExpiresAfter(self->core_.options.limits.idleTimeout);
    bhttp::async_write_some(self->stream_, *serializer,
                            [self, message, serializer, closeAfter, next = weakStep.lock()](
                                beast::error_code ec, std::size_t) {
                              if (ec) return self->Close();
                              if (!serializer->is_done()) return (*next)();
                              self->AfterWrite(closeAfter);
                            });
  };
  (*step)();
}

template <class Stream>
void HttpSession<Stream>::AfterWrite(bool closeAfter) {
  RemoveTempFile();
  if (closeAfter) return Finish();
  AwaitNextRequest();
}

// Ends a connection after a refusal: no more bytes from this side, then a
// short, bounded read of what the client still sends, so that its unread
// bytes do not make the kernel reset the connection before the client has
// read the answer.
template <class Stream>
void HttpSession<Stream>::Finish() {
  beast::error_code ec;
  beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Close();
  drained_ = 0;
  ExpiresAfter(kDrainTime);
  Drain();
}

template <class Stream>
void HttpSession<Stream>::Drain() {
  stream_.async_read_some(asio::buffer(drainBuffer_),
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->drained_ += n;
                            if (ec || self->drained_ >= kDrainBytes) return self->Close();
                            self->Drain();
                          });
}

template class HttpSession<PlainStream>;
template class HttpSession<TlsStream>;

}  // namespace q418::service::http
