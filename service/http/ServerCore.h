// What the server's sessions share: the options, the routes, the
// connection counts and the open sessions, so that Stop() reaches every
// one and a broadcast every WebSocket client. Used on the server's thread
// only, except the members marked otherwise.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/http/AsioBeast.h"
#include "service/http/ConnectionLimiter.h"
#include "service/http/HttpServer.h"

namespace q418::service::http {

// A session Stop() can close.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void Close() = 0;
};

// A client of the event stream, whatever its connection.
class EventClient : public Closable {
 public:
  // Queues one text message (or drops the client when its queue is full).
  virtual void Send(std::shared_ptr<const std::string> message) = 0;
};

// Lets threads other than the server's post to it while it runs, and
// makes their posts no-ops once it stops (a route may answer long after).
// Shared, so a Respond that outlives the server still finds it.
class PostGate {
 public:
  explicit PostGate(asio::io_context& ioc) : ioc_(&ioc) {}
  template <class F>
  void Post(F&& f) {
    std::lock_guard lock(mutex_);
    if (ioc_) asio::post(*ioc_, std::forward<F>(f));
  }
  void Shut() {
    std::lock_guard lock(mutex_);
    ioc_ = nullptr;
  }

 private:
  std::mutex mutex_;
  asio::io_context* ioc_;
};

struct ServerCore {
  ServerCore(ServerOptions opts, Handler& h)
      : options(std::move(opts)),
        handler(h),
        limiter(options.limits.connections, options.limits.connectionsPerAddress) {}

  const ServerOptions options;
  Handler& handler;
  ConnectionLimiter limiter;
  std::vector<std::weak_ptr<Closable>> sessions;
  std::vector<std::weak_ptr<EventClient>> webSockets;
  std::optional<ssl::context> tls;  // set: every connection is TLS
  bool stopping = false;
  std::atomic<std::size_t> webSocketClients{0};  // read from any thread
  std::shared_ptr<PostGate> gate;                // used from any thread

  void Register(const std::shared_ptr<Closable>& session) {
    std::erase_if(sessions, [](const auto& w) { return w.expired(); });
    sessions.push_back(session);
  }
};

}  // namespace q418::service::http
