// The pool's events to the event stream's clients and to the log: machine
// states and job changes as they happen, a job's progress coalesced by the
// server to ten messages a second. Events come on the machines' threads;
// the server takes messages from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "service/api/Metrics.h"
#include "service/machines/MachinePool.h"

namespace q418::service::http {
class Server;
}

namespace q418::service::api {

class EventFeed {
 public:
  // log: one line per event (to stderr under the service), may be empty.
  explicit EventFeed(std::function<void(const std::string&)> log = {});
  // The server the messages go to, once it runs (nullptr: none).
  void Attach(http::Server* server) { server_.store(server); }
  // Called with the machine's name after each backup that made a commit
  // (set before the pool starts).
  std::function<void(const std::string& machine)> onCommit;
  machines::PoolEvents Events();
  const Metrics& Counters() const { return metrics_; }

 private:
  void Send(const std::string& json) const;

  std::function<void(const std::string&)> log_;
  std::atomic<http::Server*> server_{nullptr};
  Metrics metrics_;
  // What the log last said of each machine: a machine retried again and
  // again is logged once until its state or reason changes.
  std::mutex logLock_;
  std::map<std::string, std::string> lastLogged_;
};

}  // namespace q418::service::api
