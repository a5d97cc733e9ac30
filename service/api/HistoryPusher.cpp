/*
 * Runs one thread that pushes machine archives to the remote, one at a time. Committed puts a
 * machine in the due set and wakes the thread; a failed push moves it to the retry map with a
 * time. Both containers and the stop flag are shared under one lock, which is released while
 * pushing.
 */
#include "service/api/HistoryPusher.h"

#include "archive/GitHistory.h"

namespace q418::service::api {

HistoryPusher::HistoryPusher(std::string remote, std::function<std::string(const std::string&)> folderOf,
                             std::function<void(const std::string&)> log, std::chrono::seconds retryAfter)
    : remote_(std::move(remote)), folderOf_(std::move(folderOf)), log_(std::move(log)), retryAfter_(retryAfter) {
  thread_ = std::thread([this] { Run(); });
}

HistoryPusher::~HistoryPusher() {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void HistoryPusher::Committed(const std::string& machine) {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    // A set, so several commits during one push lead to a single further push.
    due_.insert(machine);
    retries_.erase(machine);
  }
  wake_.notify_all();
}

void HistoryPusher::Run() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = retries_.begin(); it != retries_.end();) {
      if (it->second <= now) {
        due_.insert(it->first);
        it = retries_.erase(it);
      } else {
        ++it;
      }
    }
    if (due_.empty()) {
      auto until = now + std::chrono::hours(1);
      for (const auto& [machine, at] : retries_) until = std::min(until, at);
      // May wake early or for nothing; the loop then checks the stop flag, retries and due set
      // afresh.
      wake_.wait_until(guard, until);
      continue;
    }
    const std::string machine = *due_.begin();
    due_.erase(due_.begin());
    guard.unlock();
    std::string failure;
    try {
      archive::PushHistory(folderOf_(machine), remote_, machine);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (log_) log_(failure.empty() ? "history of " + machine + " pushed to " + remote_
                                   : "history of " + machine + " not pushed (tried again later): " + failure);
    guard.lock();
    // A commit that arrived during the push has already made the machine due, so no retry is
    // needed.
    if (!failure.empty() && !due_.count(machine)) retries_[machine] = std::chrono::steady_clock::now() + retryAfter_;
  }
}

}  // namespace q418::service::api
