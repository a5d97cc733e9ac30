/*
 * Keeps one worker per configured machine and a table of jobs that clients submit, query and
 * cancel by id. A submitted job enters both the hub's table and its machine's queue, so it can
 * still be looked up after it leaves the queue. State is read and changed under hub.mutex; notices
 * of changes are gathered in a local Notices meanwhile and delivered once the lock is released.
 * Replaced or removed workers are told to stop and then kept in a retired list, so that changing
 * the settings does not wait for their threads.
 */
#include "archive/Manifest.h"
#include "service/machines/MachinePool.h"

#include <algorithm>
#include <filesystem>

#include "service/machines/MachineWorker.h"
#include "service/machines/PoolHub.h"

namespace q418::service::machines {

using detail::MachineWorker;
using detail::Notices;

struct MachinePool::Impl {
  Impl(PoolOptions options, PoolEvents events) : hub(std::move(options), std::move(events)) {}

  // Ends a queued job that will never run.
  void DropQueuedLocked(MachineWorker& worker, Notices& n) {
    // The queue is cleared only after the loop, so it still holds each job while FinishLocked
    // works on it.
    for (auto& job : worker.QueueLocked()) hub.FinishLocked(*job, JobState::Cancelled, n);
    worker.QueueLocked().clear();
  }

  // Workers stopped earlier whose threads have ended are let go.
  void ReapLocked() {
    // A use count of 1 means the retired list is the last owner. A worker that something else
    // still refers to stays for a later pass.
    std::erase_if(retired, [](const std::shared_ptr<MachineWorker>& w) { return w.use_count() == 1 && w->Finished(); });
  }

  // The pointer may be used only while hub.mutex is held, since SetMachines can retire the worker
  // afterwards. Retired workers are not searched, so a replaced machine's name leads to its new
  // worker.
  MachineWorker* FindLocked(const std::string& name) const {
    for (const auto& w : workers) {
      if (w->machine.name == name) return w.get();
    }
    return nullptr;
  }

  detail::Hub hub;
  // Guarded by hub.mutex.
  std::vector<std::shared_ptr<MachineWorker>> workers;  // in the settings' order
  std::vector<std::shared_ptr<MachineWorker>> retired;  // stopping; joined by Stop
  // Set once and never reset: from then on SetMachines does nothing and Submit returns nullopt.
  bool stopped = false;
};

MachinePool::MachinePool(PoolOptions options, PoolEvents events)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(events))) {}

MachinePool::~MachinePool() {
  Stop();
  // Every job is forgotten now, and with it every fetched file.
  std::error_code ec;
  // Stop has joined the workers, so the table is read here without the lock. The error_code
  // overload keeps a folder that cannot be removed from throwing out of the destructor.
  for (const auto& [id, job] : impl_->hub.jobs) {
    if (!job->scratchDir.empty()) std::filesystem::remove_all(job->scratchDir, ec);
  }
}

void MachinePool::SetMachines(const std::vector<archive::Machine>& machines) {
  Notices n;
  {
    std::lock_guard lock(impl_->hub.mutex);
    if (impl_->stopped) return;
    std::vector<std::shared_ptr<MachineWorker>> next;
    // Workers are taken out of old as the new settings claim them; what remains at the end belongs
    // to machines no longer listed. Matching is by name, so a renamed machine counts as one gone
    // and one new, and its queued jobs are cancelled.
    auto old = std::move(impl_->workers);
    for (const auto& m : machines) {
      const auto it = std::find_if(old.begin(), old.end(), [&](const auto& w) { return w->machine.name == m.name; });
      if (it == old.end()) {
        next.push_back(std::make_shared<MachineWorker>(impl_->hub, m));
        next.back()->StartLocked();
        n.machines.push_back(next.back()->StatusLocked());
        continue;
      }
      std::shared_ptr<MachineWorker> current = std::move(*it);
      old.erase(it);
      // With port and speed unchanged the same worker carries on, queue and status included, and
      // no notice is sent.
      if (current->machine.port == m.port && current->machine.baud == m.baud) {
        next.push_back(std::move(current));
        continue;
      }
      // A new port or speed: a new worker, which opens the port once the
      // old one has let it go, and takes over its queue and its history.
      auto replacement = std::make_shared<MachineWorker>(impl_->hub, m, current);
      current->StopLocked();
      MachineStatus& s = replacement->StatusLocked();
      s.lastBackup = current->StatusLocked().lastBackup;
      s.lastCompare = current->StatusLocked().lastCompare;
      s.files = current->StatusLocked().files;
      // Jobs move over in their queued order, before the replacement starts. Clearing the old
      // queue afterwards keeps a job from standing in two queues.
      for (auto& job : current->QueueLocked()) replacement->EnqueueLocked(std::move(job));
      current->QueueLocked().clear();
      replacement->StartLocked();
      n.machines.push_back(replacement->StatusLocked());
      impl_->retired.push_back(std::move(current));
      next.push_back(std::move(replacement));
    }
    // Queued jobs of a removed machine end as Cancelled, so nobody waits for a job no worker will
    // run.
    for (auto& gone : old) {
      gone->StopLocked();
      impl_->DropQueuedLocked(*gone, n);
      impl_->retired.push_back(std::move(gone));
    }
    impl_->workers = std::move(next);
    impl_->ReapLocked();
  }
  impl_->hub.Deliver(n);
}

std::optional<std::string> MachinePool::Submit(JobRequest request,
                                               std::function<void(const JobStatus&)> onEnd) {
  Notices n;
  std::string id;
  {
    std::lock_guard lock(impl_->hub.mutex);
    // A stopped pool and an unknown machine look the same to the caller: nullopt, with no id used
    // up and onEnd dropped.
    MachineWorker* worker = impl_->stopped ? nullptr : impl_->FindLocked(request.machine);
    if (!worker) return std::nullopt;
    const std::uint64_t number = impl_->hub.nextId++;
    id = std::to_string(number);
    auto job = std::make_shared<detail::Job>();
    job->number = number;
    job->status.id = id;
    job->status.kind = request.kind;
    job->status.machine = request.machine;
    job->status.deviceName = request.deviceName;
    job->status.state = JobState::Queued;
    job->status.queuedAt = archive::UtcNow();
    // Moved only now, because the lookup and the status fields above still read from request.
    job->request = std::move(request);
    job->onEnd = std::move(onEnd);
    impl_->hub.jobs.emplace(number, job);
    n.jobs.push_back(job->status);
    worker->EnqueueLocked(std::move(job));
  }
  impl_->hub.Deliver(n);
  return id;
}

bool MachinePool::Cancel(const std::string& jobId) {
  Notices n;
  {
    std::lock_guard lock(impl_->hub.mutex);
    std::shared_ptr<detail::Job> job;
    for (const auto& [number, j] : impl_->hub.jobs) {
      // Ids are compared as text, not parsed: job 7 is found as "7" but not as "007", and a
      // malformed id simply matches nothing.
      if (j->status.id == jobId) job = j;
    }
    if (!job || job->Finished() || !job->owner) return false;
    if (job->status.state == JobState::Queued) {
      job->owner->RemoveQueuedLocked(*job);
      impl_->hub.FinishLocked(*job, JobState::Cancelled, n);
    } else {
      // A running job is not finished here, only its worker is told. The true returned below
      // therefore means the cancel was passed on, not that the job has already ended.
      job->owner->CancelRunningLocked(*job);
    }
  }
  impl_->hub.Deliver(n);
  return true;
}

std::vector<MachineStatus> MachinePool::Machines() const {
  std::lock_guard lock(impl_->hub.mutex);
  std::vector<MachineStatus> all;
  for (const auto& w : impl_->workers) all.push_back(w->StatusLocked());
  return all;
}

std::optional<MachineStatus> MachinePool::Machine(const std::string& name) const {
  std::lock_guard lock(impl_->hub.mutex);
  if (const MachineWorker* w = impl_->FindLocked(name)) return w->StatusLocked();
  return std::nullopt;
}

std::vector<JobStatus> MachinePool::Jobs() const {
  std::vector<std::shared_ptr<detail::Job>> order;
  std::lock_guard lock(impl_->hub.mutex);
  for (const auto& [number, job] : impl_->hub.jobs) order.push_back(job);
  // Queued and running first, oldest first (as they run); then finished, newest first.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a->Finished() != b->Finished()) return !a->Finished();
    // Two unfinished jobs compare as equal, so the stable sort leaves them in the table's order.
    // With 1 and 2 finished (finishedSeq 5 and 6) and 3 and 4 unfinished, the order 1, 2, 3, 4
    // becomes 3, 4, 2, 1.
    return a->Finished() && a->finishedSeq > b->finishedSeq;
  });
  std::vector<JobStatus> all;
  for (const auto& job : order) all.push_back(job->status);
  return all;
}

std::optional<JobStatus> MachinePool::Job(const std::string& id) const {
  std::lock_guard lock(impl_->hub.mutex);
  for (const auto& [number, job] : impl_->hub.jobs) {
    if (job->status.id == id) return job->status;
  }
  return std::nullopt;
}

std::string MachinePool::ArchiveFolder(const std::string& machine) const {
  return impl_->hub.ArchiveFolder(machine);
}

// May be called again, as the destructor does: the lists are empty by then, so nothing is left to
// stop or join.
void MachinePool::Stop() {
  Notices n;
  std::vector<std::shared_ptr<MachineWorker>> all;
  {
    std::lock_guard lock(impl_->hub.mutex);
    impl_->stopped = true;
    for (auto& w : impl_->workers) {
      w->StopLocked();
      impl_->DropQueuedLocked(*w, n);
    }
    all = std::move(impl_->workers);
    all.insert(all.end(), impl_->retired.begin(), impl_->retired.end());
    impl_->workers.clear();
    impl_->retired.clear();
  }
  impl_->hub.Deliver(n);
  // Joined after the lock is released, since a worker that needs hub.mutex to wind up could
  // otherwise never end. As they were all told to stop beforehand, they wind down side by side
  // rather than one after another.
  for (const auto& w : all) w->Join();
}

}  // namespace q418::service::machines
