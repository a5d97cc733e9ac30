// Counters for /metrics (the Prometheus text format), fed by the pool's
// events on the machines' threads and read on the server's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "service/machines/MachinePool.h"

namespace q418::service::api {

class Metrics {
 public:
  // Every change of a job (the feed passes all of them).
  void OnJob(const machines::JobStatus& job);
  // The counters' lines; clients: the event stream's clients now.
  std::string Text(std::size_t webSocketClients) const;

 private:
  static constexpr double kBuckets[] = {1, 5, 15, 60, 300, 900, 3600};
  struct Histogram {
    std::vector<std::uint64_t> counts = std::vector<std::uint64_t>(std::size(kBuckets), 0);
    std::uint64_t total = 0;
    double sum = 0;
  };

  mutable std::mutex lock_;
  std::map<std::string, std::chrono::steady_clock::time_point> started_;  // running jobs
  std::map<std::pair<std::string, std::string>, std::uint64_t> jobs_;     // (kind, result) -> count
  std::map<std::string, Histogram> durations_;                            // kind -> seconds
  std::uint64_t bytesSent_ = 0, bytesReceived_ = 0, failedFiles_ = 0;
};

}  // namespace q418::service::api
