// The central history: after each backup commit, the machine's archive is
// pushed to [Service] Remote= as refs/heads/<machine>, on a thread of its
// own, so a slow or failing remote never delays or fails a backup. A push
// that fails is logged and tried again at the next commit of that machine
// or after retryAfter, whichever comes first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace q418::service::api {

class HistoryPusher {
 public:
  // folderOf: a machine's archive folder; log: one line per push or failure.
  HistoryPusher(std::string remote, std::function<std::string(const std::string&)> folderOf,
                std::function<void(const std::string&)> log,
                std::chrono::seconds retryAfter = std::chrono::minutes(10));
  ~HistoryPusher();  // ends the thread (a push under way finishes first)
  HistoryPusher(const HistoryPusher&) = delete;
  HistoryPusher& operator=(const HistoryPusher&) = delete;

  // From any thread: the machine's archive has a new commit.
  void Committed(const std::string& machine);

 private:
  void Run();

  const std::string remote_;
  const std::function<std::string(const std::string&)> folderOf_;
  const std::function<void(const std::string&)> log_;
  const std::chrono::seconds retryAfter_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::set<std::string> due_;                                             // to push now
  std::map<std::string, std::chrono::steady_clock::time_point> retries_;  // failed: push again then
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace q418::service::api
