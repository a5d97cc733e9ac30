// What the pool and its workers share: the job table and the events. Every
// field of Hub and Job marked "guarded" is read and written only under
// Hub::mutex; the events are called after it is released (Notices), so a
// handler may call back into the pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/machines/MachinePool.h"

namespace q418::service::machines::detail {

class MachineWorker;


struct Job {
  std::uint64_t number = 0;                      // fixed once queued: the id's number
  JobRequest request;                            // fixed once queued
  JobStatus status;                              // guarded
  std::function<void(const JobStatus&)> onEnd;   // guarded; called once
  MachineWorker* owner = nullptr;                // guarded: the worker whose queue holds it
  std::uint64_t finishedSeq = 0;                 // guarded: 0 while queued or running
  std::string scratchDir;                        // guarded: a get's private folder
  bool endingTold = false;                       // guarded: PoolEvents::jobEnding has had it
  // Read by the running job between and during transfers, without the lock.
  std::atomic<bool> cancel{false};

  bool Finished() const { return finishedSeq != 0; }
};

// What to tell once the lock is released.
struct Notices {
  std::vector<MachineStatus> machines;
  std::vector<JobStatus> jobs;
  std::vector<JobStatus> progress;
  std::vector<std::pair<std::function<void(const JobStatus&)>, JobStatus>> ends;
  std::vector<std::string> removeFiles;    // a put's uploaded file
  std::vector<std::string> removeFolders;  // a forgotten get's folder
};

class Hub {
 public:
  Hub(PoolOptions options, PoolEvents events);

  const PoolOptions options;
  const PoolEvents events;
  mutable std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<Job>> jobs;  // guarded; by id
  std::uint64_t nextId = 1;                            // guarded
  std::uint64_t finishSeq = 0;                         // guarded

  std::string ArchiveFolder(const std::string& machine) const;

  // Under the lock: ends the job in state (its endedAt set, its onEnd and
  // event queued), and forgets the oldest finished jobs beyond the limit.
  void FinishLocked(Job& job, JobState state, Notices& notices);
  // Without the lock: calls the events and removes the files.
  void Deliver(Notices& notices) const;
};

}  // namespace q418::service::machines::detail
