// One machine's worker: a thread of its own with its own Qt event loop, which
// alone makes, opens, uses and destroys the machine's link, runs its queued
// jobs one at a time, and tries a port that will not open again with
// back-off. The pool talks to it only through the fields guarded by the
// hub's mutex and through events posted to its thread (Wake, Abort, Stop),
// which the link's waits and the worker's idle waits handle.
#pragma once

#include <QEventLoop>
#include <QObject>
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <deque>
#include <memory>
#include <string>

#include "archive/MachineList.h"
#include "archive/ProgressTap.h"
#include "link/ComQ418.h"
#include "service/machines/JobRun.h"
#include "service/machines/PoolHub.h"

namespace q418::service::machines::detail {

class MachineWorker {
 public:
  // predecessor: the worker this one replaces (same machine, new port or
  // speed); its thread is joined before this one opens the port.
  MachineWorker(Hub& hub, archive::Machine machine, std::shared_ptr<MachineWorker> predecessor = nullptr);
  ~MachineWorker();  // joins
  MachineWorker(const MachineWorker&) = delete;
  MachineWorker& operator=(const MachineWorker&) = delete;

  const archive::Machine machine;

  // ---- Under the hub's lock ----
  void StartLocked();
  MachineStatus& StatusLocked() { return status_; }
  const MachineStatus& StatusLocked() const { return status_; }
  std::deque<std::shared_ptr<Job>>& QueueLocked() { return queue_; }
  void EnqueueLocked(std::shared_ptr<Job> job);
  bool RemoveQueuedLocked(const Job& job);
  // Stops the running job the way a cancel does (the file in flight aborted).
  void CancelRunningLocked(Job& job);
  // Ends the worker: the running job cancelled and the link interrupted (no
  // further command goes to the device), the port closed, the thread ended.
  // The queue is left for the caller to take or drop.
  void StopLocked();

  // The thread has ended.
  bool Finished() const;
  // Waits for the thread to end; any thread but the worker's own.
  void Join();

 private:
  class Observer;

  void Run();
  bool Connect();
  void SetStateLocked(MachineState state, std::string reason, Notices& notices);
  void SetState(MachineState state, std::string reason);
  std::shared_ptr<Job> TakeNext();
  // Runs the job; false when the line went down during it (reason set).
  bool RunOne(Job& job, std::string& reason);
  // Blocks in the thread's event loop for at most `limit`, or until Stop,
  // or (wakeForWork) until a job is queued.
  void Idle(std::chrono::milliseconds limit, bool wakeForWork);
  void PostLocked(std::function<void()> call);

  Hub& hub_;
  std::shared_ptr<MachineWorker> predecessor_;  // worker thread only, after start
  std::unique_ptr<QThread> thread_;
  // Set as the thread's last step. QThread::wait synchronises inside Qt,
  // where ThreadSanitizer cannot see it; this flag's mutex orders the end of
  // the thread's work before whatever follows a Join (the worker's
  // destruction above all).
  mutable std::mutex doneMutex_;
  std::condition_variable doneCv_;
  bool done_ = false;

  // Guarded by the hub's mutex.
  MachineStatus status_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::shared_ptr<Job> running_;
  bool stopping_ = false;
  QObject* inbox_ = nullptr;  // lives on the worker's thread while it runs

  // The worker's thread only.
  link::TComQ418* link_ = nullptr;
  archive::ProgressTap* tap_ = nullptr;
  QEventLoop* idleLoop_ = nullptr;
  bool idleWakesForWork_ = false;
  std::uint64_t currentJob_ = 0;  // the running job's number, 0 between jobs
};

}  // namespace q418::service::machines::detail
