/*
 * Ends jobs in two steps. FinishLocked updates the job table under the lock and collects in a
 * Notices what must follow; Deliver, run once the lock is released, calls the handlers and then
 * deletes the files.
 */
#include "service/machines/PoolHub.h"

#include "archive/Manifest.h"

#include <ctime>
#include <filesystem>

namespace q418::service::machines::detail {

Hub::Hub(PoolOptions o, PoolEvents e) : options(std::move(o)), events(std::move(e)) {}

std::string Hub::ArchiveFolder(const std::string& machine) const {
  return (std::filesystem::path(options.archiveRoot) / machine).string();
}

void Hub::FinishLocked(Job& job, JobState state, Notices& notices) {
  // The first end stands: a second call changes nothing and queues no second notice.
  if (job.Finished()) return;
  job.status.state = state;
  job.status.endedAt = archive::UtcNow();
  // A job that never ran (cancelled while queued, dropped at a stop) is
  // told here; one that ran was told before its lock was taken.
  if (!job.endingTold && events.jobEnding) events.jobEnding(job.status, job.request);
  job.endingTold = true;
  // Incremented before use, so the first finished job gets 1 and 0 keeps meaning unfinished.
  job.finishedSeq = ++finishSeq;
  job.owner = nullptr;
  notices.jobs.push_back(job.status);
  if (job.onEnd) notices.ends.emplace_back(std::move(job.onEnd), job.status);
  job.onEnd = nullptr;
  if (job.request.kind == JobKind::Put && !job.request.localPath.empty()) {
    notices.removeFiles.push_back(job.request.localPath);
  }
  std::size_t finished = 0;
  for (const auto& [id, j] : jobs) finished += j->Finished() ? 1 : 0;
  // With 200 kept and 201 finished, one pass drops the job with the lowest finishedSeq. With a
  // limit of 0 that is this very job, so the caller must hold its own shared_ptr.
  while (finished > options.finishedJobsKept) {
    auto oldest = jobs.end();
    for (auto it = jobs.begin(); it != jobs.end(); ++it) {
      if (it->second->Finished() &&
          (oldest == jobs.end() || it->second->finishedSeq < oldest->second->finishedSeq)) {
        oldest = it;
      }
    }
    if (!oldest->second->scratchDir.empty()) notices.removeFolders.push_back(oldest->second->scratchDir);
    jobs.erase(oldest);
    --finished;
  }
}

void Hub::Deliver(Notices& n) const {
  for (const auto& m : n.machines) {
    if (events.machineChanged) events.machineChanged(m);
  }
  for (const auto& p : n.progress) {
    if (events.jobProgress) events.jobProgress(p);
  }
  for (const auto& j : n.jobs) {
    if (events.jobChanged) events.jobChanged(j);
  }
  // Runs before the removals below, so a handler can still read those files.
  for (auto& [onEnd, status] : n.ends) onEnd(status);
  std::error_code ec;
  for (const auto& f : n.removeFiles) std::filesystem::remove(f, ec);
  for (const auto& d : n.removeFolders) std::filesystem::remove_all(d, ec);
  n = {};
}

}  // namespace q418::service::machines::detail
