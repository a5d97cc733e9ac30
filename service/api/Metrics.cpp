/*
 * Turns job events into running totals and prints them as Prometheus text. OnJob remembers when a
 * job was first seen running and, once it has ended, adds its result, duration, bytes and failed
 * files to the totals, which Text formats. One mutex covers both methods, so a scrape sees the end
 * of a job counted in full or not at all.
 */
#include "service/api/Metrics.h"

#include <cstdio>

namespace q418::service::api {

using machines::JobKind;
using machines::JobState;

void Metrics::OnJob(const machines::JobStatus& job) {
  const std::lock_guard<std::mutex> guard(lock_);
  const auto now = std::chrono::steady_clock::now();
  if (job.state == JobState::Running) {
    // emplace leaves an existing entry alone, so repeated Running events of one job do not move
    // its start time.
    started_.emplace(job.id, now);
    return;
  }
  if (job.state == JobState::Queued) return;
  const std::string kind = machines::JobKindName(job.kind);
  ++jobs_[{kind, machines::JobStateName(job.state)}];
  // A job that ended without ever running has no start time: it counts in jobs_ but adds no
  // duration.
  if (const auto s = started_.find(job.id); s != started_.end()) {
    const double seconds = std::chrono::duration<double>(now - s->second).count();
    started_.erase(s);
    Histogram& h = durations_[kind];
    // Buckets are cumulative, as Prometheus expects: a job of 10 s raises the counts for 15, 60,
    // 300, 900 and 3600, but not those for 1 and 5. One of 4000 s raises only total, which Text
    // prints as the +Inf bucket.
    for (std::size_t i = 0; i < std::size(kBuckets); ++i)
      if (seconds <= kBuckets[i]) ++h.counts[i];
    ++h.total;
    h.sum += seconds;
  }
  // Kinds other than Put and Restore count as received. A job that failed part way still adds the
  // bytes it had done.
  const bool sends = job.kind == JobKind::Put || job.kind == JobKind::Restore;
  (sends ? bytesSent_ : bytesReceived_) += static_cast<std::uint64_t>(job.progress.jobBytesDone);
  for (const auto& f : job.files)
    if (f.kind == archive::FileOutcome::Kind::Failed) ++failedFiles_;
}

std::string Metrics::Text(std::size_t webSocketClients) const {
  const std::lock_guard<std::mutex> guard(lock_);
  std::string out;
  out += "# HELP q418_jobs_total Jobs ended, by kind and result.\n# TYPE q418_jobs_total counter\n";
  for (const auto& [key, n] : jobs_)
    out += "q418_jobs_total{kind=\"" + key.first + "\",result=\"" + key.second + "\"} " + std::to_string(n) + "\n";
  out += "# HELP q418_job_duration_seconds Time from a job's start to its end.\n"
         "# TYPE q418_job_duration_seconds histogram\n";
  for (const auto& [kind, h] : durations_) {
    for (std::size_t i = 0; i < std::size(kBuckets); ++i) {
      char le[32];
      std::snprintf(le, sizeof le, "%g", kBuckets[i]);
      out += "q418_job_duration_seconds_bucket{kind=\"" + kind + "\",le=\"" + le + "\"} " +
             std::to_string(h.counts[i]) + "\n";
    }
    out += "q418_job_duration_seconds_bucket{kind=\"" + kind + "\",le=\"+Inf\"} " + std::to_string(h.total) + "\n";
    char sum[32];
    std::snprintf(sum, sizeof sum, "%.3f", h.sum);
    out += "q418_job_duration_seconds_sum{kind=\"" + kind + "\"} " + sum + "\n";
    out += "q418_job_duration_seconds_count{kind=\"" + kind + "\"} " + std::to_string(h.total) + "\n";
  }
  out += "# HELP q418_bytes_total Bytes of file transfers, by direction.\n# TYPE q418_bytes_total counter\n";
  out += "q418_bytes_total{direction=\"sent\"} " + std::to_string(bytesSent_) + "\n";
  out += "q418_bytes_total{direction=\"received\"} " + std::to_string(bytesReceived_) + "\n";
  out += "# HELP q418_failed_files_total Files of jobs that failed.\n# TYPE q418_failed_files_total counter\n";
  out += "q418_failed_files_total " + std::to_string(failedFiles_) + "\n";
  out += "# HELP q418_event_clients Clients connected to the event stream.\n# TYPE q418_event_clients gauge\n";
  out += "q418_event_clients " + std::to_string(webSocketClients) + "\n";
  return out;
}

}  // namespace q418::service::api
