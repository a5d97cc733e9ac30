/*
 * Runs the listening side of the server on one thread of its own. Construction binds the
 * configured addresses and queues an accept on each before the thread starts; an accepted socket
 * within the limits becomes a plain or TLS session, and the next accept follows. Broadcasts from
 * other threads reach the WebSocket list and the coalescer by a post through the gate, so neither
 * has a lock here. Stopping posts the shutdown the same way, shuts the gate and joins the thread.
 */
#include "service/http/HttpServer.h"

#include <stdexcept>
#include <thread>

#include "service/http/AsioBeast.h"
#include "service/http/Coalescer.h"
#include "service/http/HttpSession.h"
#include "service/http/ListenAddress.h"
#include "service/http/ServerCore.h"
#include "service/http/TlsContext.h"

namespace q418::service::http {
namespace {

constexpr auto kCoalesceInterval = std::chrono::milliseconds(100);  // ten a second per key
// After a failed accept (out of descriptors), a pause before the next try
// rather than a busy loop.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

}  // namespace

struct Server::Impl {
  Impl(ServerOptions options, Handler& handler)
      : core(std::move(options), handler), work(asio::make_work_guard(ioc)) {
    // The gate needs the io_context, which is built after core, so it can only be set here.
    core.gate = std::make_shared<PostGate>(ioc);
    LoadTls();
  }

  void LoadTls();
  void Bind();
  void Accept(tcp::acceptor& acceptor);
  void OnAccepted(tcp::acceptor& acceptor, beast::error_code ec, tcp::socket socket);
  void SendToAll(std::string message);
  void Offer(const std::string& key, std::string message);
  void ArmCoalesceTimer();
  void OnCoalesceTimer(beast::error_code ec);
  void ShutDown();

  // The core outlives the io_context: sessions that the io_context still
  // holds when it goes give their connection tickets back to the core.
  // Everything of Asio's below goes before the io_context.
  ServerCore core;
  asio::io_context ioc{1};
  // Keeps run() from returning while nothing is pending, until ShutDown resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  // One per acceptor, at the same index.
  std::vector<std::unique_ptr<asio::steady_timer>> acceptRetryTimers;
  std::vector<std::string> addresses;
  Coalescer coalescer{kCoalesceInterval};
  asio::steady_timer coalesceTimer{ioc};
  // The turn the timer is set for, so that a later one does not re-arm it.
  std::optional<Coalescer::Clock::time_point> coalesceArmedFor;
  std::thread thread;
  std::mutex stopMutex;
  bool stopped = false;
};

void Server::Impl::LoadTls() {
  const auto& certificate = core.options.certificateFile;
  const auto& key = core.options.keyFile;
  if (certificate.empty() && key.empty()) return;
  // Half a TLS setup is a mistake to report, not a reason to serve plain.
  if (certificate.empty() || key.empty()) {
    throw std::runtime_error("TLS needs both a certificate file and a key file");
  }
  // From here on the presence of core.tls chooses the session type and what Secure() answers.
  core.tls.emplace(MakeTlsContext(certificate, key));
}

void Server::Impl::Bind() {
  for (const auto& text : core.options.listen) {
    const auto endpoint = ParseListenAddress(text);
    auto acceptor = std::make_unique<tcp::acceptor>(ioc);
    beast::error_code ec;
    const auto fail = [&text](const beast::error_code& error) {
      return std::runtime_error("cannot listen on " + text + ": " + error.message());
    };
    acceptor->open(endpoint.protocol(), ec);
    if (ec) throw fail(ec);
    acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    acceptor->bind(endpoint, ec);
    if (ec) throw fail(ec);
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw fail(ec);
    // Read back from the socket, so that a port given as 0 shows as the one the system chose.
    addresses.push_back(FormatEndpoint(acceptor->local_endpoint()));
    acceptors.push_back(std::move(acceptor));
    acceptRetryTimers.push_back(std::make_unique<asio::steady_timer>(ioc));
  }
}

void Server::Impl::Accept(tcp::acceptor& acceptor) {
  // The reference stays good because the vector holds pointers: the acceptor itself never moves.
  acceptor.async_accept([this, &acceptor](beast::error_code ec, tcp::socket socket) {
    OnAccepted(acceptor, ec, std::move(socket));
  });
}

void Server::Impl::OnAccepted(tcp::acceptor& acceptor, beast::error_code ec, tcp::socket socket) {
  if (core.stopping || !acceptor.is_open()) return;
  if (ec) {
    std::size_t index = 0;
    while (acceptors[index].get() != &acceptor) ++index;
    auto& timer = *acceptRetryTimers[index];
    timer.expires_after(kAcceptRetry);
    timer.async_wait([this, &acceptor](beast::error_code waitError) {
      if (!waitError && !core.stopping) Accept(acceptor);
    });
    return;
  }
  beast::error_code endpointError;
  const auto remote = socket.remote_endpoint(endpointError);
  // A client already gone has no remote address; it gets no ticket and is closed like one over a
  // limit.
  auto ticket =
      endpointError ? std::nullopt : core.limiter.TryAcquire(remote.address().to_string());
  if (!ticket) {
    // Over a limit: closed at once, before a byte is read.
    socket.close(endpointError);
  } else {
    socket.set_option(tcp::no_delay(true), endpointError);
    const auto start = [this](auto session) {
      core.Register(session);
      session->Start();
    };
    if (core.tls) {
      start(std::make_shared<HttpSession<TlsStream>>(TlsStream(std::move(socket), *core.tls), core,
                                                     std::move(*ticket)));
    } else {
      start(std::make_shared<HttpSession<PlainStream>>(PlainStream(std::move(socket)), core,
                                                       std::move(*ticket)));
    }
  }
  Accept(acceptor);
}

void Server::Impl::SendToAll(std::string message) {
  // One copy of the text serves all clients.
  const auto shared = std::make_shared<const std::string>(std::move(message));
  std::erase_if(core.webSockets, [](const auto& w) { return w.expired(); });
  // Sending may drop a client, which edits nothing here: the list holds
  // weak pointers and is only pruned above.
  const auto clients = core.webSockets;
  for (const auto& weak : clients) {
    if (auto client = weak.lock()) client->Send(shared);
  }
}

void Server::Impl::Offer(const std::string& key, std::string message) {
  if (auto now = coalescer.Offer(key, std::move(message), Coalescer::Clock::now())) {
    return SendToAll(std::move(*now));
  }
  ArmCoalesceTimer();
}

void Server::Impl::ArmCoalesceTimer() {
  const auto due = coalescer.NextDue();
  if (!due || core.stopping) return;
  // An armed wait that is early enough stays. Say key A was sent at 0 ms and B at 40 ms: if B gets
  // a waiting message first, the timer is set for 140; when A gets one, its turn at 100 is sooner
  // and the timer is set again.
  if (coalesceArmedFor && *coalesceArmedFor <= *due) return;
  coalesceArmedFor = *due;
  coalesceTimer.expires_at(*due);  // cancels an armed, later wait
  coalesceTimer.async_wait([this](beast::error_code ec) { OnCoalesceTimer(ec); });
}

void Server::Impl::OnCoalesceTimer(beast::error_code ec) {
  if (ec == asio::error::operation_aborted) return;  // re-armed earlier, or stopping
  // Cleared first, or ArmCoalesceTimer would take this past time for a pending wait and never set
  // the timer again.
  coalesceArmedFor.reset();
  for (auto& message : coalescer.TakeDue(Coalescer::Clock::now())) SendToAll(std::move(message));
  ArmCoalesceTimer();
}

void Server::Impl::ShutDown() {
  // Set before anything is cancelled, so that accept and timer handlers still to run start nothing
  // new.
  core.stopping = true;
  beast::error_code ec;
  for (auto& acceptor : acceptors) acceptor->close(ec);
  for (auto& timer : acceptRetryTimers) timer->cancel();
  coalesceTimer.cancel();
  for (const auto& weak : core.sessions) {
    if (auto session = weak.lock()) session->Close();
  }
  work.reset();  // run() returns once the closed sessions' handlers are done
}

Server::Server(ServerOptions options, Handler& handler)
    : impl_(std::make_unique<Impl>(std::move(options), handler)) {
  // A failed bind throws out of here before there is a thread to join.
  impl_->Bind();
  for (auto& acceptor : impl_->acceptors) impl_->Accept(*acceptor);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

Server::~Server() {
  Stop();
}

std::vector<std::string> Server::Addresses() const {
  return impl_->addresses;
}

void Server::Broadcast(std::string json) {
  impl_->core.gate->Post(
      [impl = impl_.get(), json = std::move(json)]() mutable { impl->SendToAll(std::move(json)); });
}

void Server::BroadcastLatest(const std::string& key, std::string json) {
  impl_->core.gate->Post([impl = impl_.get(), key, json = std::move(json)]() mutable {
    impl->Offer(key, std::move(json));
  });
}

bool Server::Secure() const {
  return impl_->core.tls.has_value();
}

std::size_t Server::WebSocketClients() const {
  return impl_->core.webSocketClients.load();
}

void Server::Stop() {
  // Held through the join, so a second caller returns only when the thread has ended. The server's
  // own thread must not call this, as it would wait for itself.
  std::lock_guard lock(impl_->stopMutex);
  if (impl_->stopped) return;
  impl_->stopped = true;
  // Posted before the gate shuts, or the shutdown itself would go nowhere and the join would not
  // end.
  impl_->core.gate->Post([impl = impl_.get()] { impl->ShutDown(); });
  impl_->core.gate->Shut();  // later answers and broadcasts go nowhere
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace q418::service::http
