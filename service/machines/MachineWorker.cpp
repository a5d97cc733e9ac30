#include "archive/Manifest.h"
#include "service/machines/MachineWorker.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>
#include <algorithm>

#include "archive/MachinePort.h"
#include "link/ErrorLine.h"
#include "platform/serial/PortError.h"
#include "platform/serial/PortMap.h"

namespace q418::service::machines::detail {

namespace {

// The line speed of a machine whose settings give none.
constexpr int kDefaultBaud = 115200;
// How often an idle worker looks whether its device was unplugged.
constexpr std::chrono::milliseconds kIdleCheck{2000};

}  // namespace

// Carries a job's reports into its status (under the hub's lock) and the
// pool's cancel into the job.
class MachineWorker::Observer : public archive::JobObserver {
 public:
  Observer(Hub& hub, Job& job) : hub_(hub), job_(job) {}

  void OnProgress(const archive::JobProgress& p) override {
    Change([&](JobStatus& s) { s.progress = p; });
  }
  void OnFileDone(const archive::FileOutcome& f) override {
    Change([&](JobStatus& s) { s.files.push_back(f); });
  }
  void OnCompared(const archive::CompareRow& row) override {
    Change([&](JobStatus& s) { s.rows.push_back(row); });
  }
  void OnWarning(const std::string& text) override {
    Change([&](JobStatus& s) { s.warnings.push_back(text); });
  }
  bool CancelRequested() override { return job_.cancel.load(); }

 private:
  template <class Edit>
  void Change(Edit&& edit) {
    Notices n;
    {
      std::lock_guard lock(hub_.mutex);
      edit(job_.status);
      n.progress.push_back(job_.status);
    }
    hub_.Deliver(n);
  }

  Hub& hub_;
  Job& job_;
};

MachineWorker::MachineWorker(Hub& hub, archive::Machine m, std::shared_ptr<MachineWorker> predecessor)
    : machine(std::move(m)), hub_(hub), predecessor_(std::move(predecessor)) {
  status_.name = machine.name;
  status_.port = machine.port;
  status_.state = MachineState::Connecting;
}

MachineWorker::~MachineWorker() { Join(); }

void MachineWorker::StartLocked() {
  thread_.reset(QThread::create([this] {
    Run();
    std::lock_guard lock(doneMutex_);
    done_ = true;
    doneCv_.notify_all();
  }));
  thread_->start();
}

void MachineWorker::Join() {
  if (!thread_) return;
  thread_->wait();
  std::unique_lock lock(doneMutex_);
  doneCv_.wait(lock, [this] { return done_; });
}

bool MachineWorker::Finished() const {
  std::lock_guard lock(doneMutex_);
  return done_ && thread_->isFinished();
}

void MachineWorker::PostLocked(std::function<void()> call) {
  if (inbox_) QMetaObject::invokeMethod(inbox_, std::move(call), Qt::QueuedConnection);
}

void MachineWorker::EnqueueLocked(std::shared_ptr<Job> job) {
  job->owner = this;
  queue_.push_back(std::move(job));
  PostLocked([this] {
    if (idleLoop_ && idleWakesForWork_) idleLoop_->quit();
  });
}

bool MachineWorker::RemoveQueuedLocked(const Job& job) {
  const auto it = std::find_if(queue_.begin(), queue_.end(), [&](const auto& j) { return j.get() == &job; });
  if (it == queue_.end()) return false;
  queue_.erase(it);
  return true;
}

void MachineWorker::CancelRunningLocked(Job& job) {
  job.cancel = true;
  // Only the transfer of this very job: the event may be handled after it ended.
  // (A number, not the id's text: the functor crosses threads inside Qt.)
  PostLocked([this, number = job.number] {
    if (link_ && currentJob_ == number && link_->TransferInProgress()) link_->AbortTransfer();
  });
}

void MachineWorker::StopLocked() {
  stopping_ = true;
  if (running_) running_->cancel = true;
  PostLocked([this] {
    // As a stop signal does in the command-line tool: the transfer in flight
    // aborted the normal way, every wait ended, nothing more sent.
    if (link_) link_->Interrupt();
    if (idleLoop_) idleLoop_->quit();
  });
}

void MachineWorker::SetStateLocked(MachineState state, std::string reason, Notices& notices) {
  status_.state = state;
  status_.reason = std::move(reason);
  notices.machines.push_back(status_);
}

void MachineWorker::SetState(MachineState state, std::string reason) {
  Notices n;
  {
    std::lock_guard lock(hub_.mutex);
    SetStateLocked(state, std::move(reason), n);
  }
  hub_.Deliver(n);
}

void MachineWorker::Run() {
  if (predecessor_) {
    predecessor_->Join();  // it holds the port until its thread ends
    predecessor_.reset();
  }
  link::TComQ418 link(nullptr, QCoreApplication::instance());
  auto tap = std::make_unique<archive::ProgressTap>();
  tap_ = tap.get();
  link.SetStatusDisplay(std::move(tap));
  if (!hub_.options.settingsPath.empty()) {
    link.SetPortMap(platform::PortMap::FromIniFile(hub_.options.settingsPath));
  }
  link_ = &link;
  QObject inbox;
  {
    std::lock_guard lock(hub_.mutex);
    inbox_ = &inbox;
    if (stopping_) link.Interrupt();
  }

  std::chrono::milliseconds backoff = hub_.options.retryFirst;
  bool connected = false;
  for (;;) {
    {
      std::lock_guard lock(hub_.mutex);
      if (stopping_) break;
    }
    if (!connected) {
      connected = Connect();
      if (!connected) {
        Idle(backoff, false);
        backoff = std::min(backoff * 2, hub_.options.retryMax);
        continue;
      }
      backoff = hub_.options.retryFirst;
    }
    const std::shared_ptr<Job> job = TakeNext();
    if (!job) {
      Idle(kIdleCheck, true);
      if (link.PortLost()) {
        connected = false;
        link.ClosePort();
        SetState(MachineState::Unreachable,
                 link::ErrorLine(4, "the serial device was lost (unplugged or switched off)", machine.name,
                                 machine.port));
        Idle(backoff, false);
      }
      continue;
    }
    std::string reason;
    if (!RunOne(*job, reason)) {
      // The device stopped answering: the job has failed, the machine waits
      // and tries again, its queue kept.
      connected = false;
      link.ClosePort();
      SetState(MachineState::Unreachable, reason);
      Idle(backoff, false);
      backoff = std::min(backoff * 2, hub_.options.retryMax);
    }
  }
  link.ClosePort();
  {
    std::lock_guard lock(hub_.mutex);
    inbox_ = nullptr;
  }
  link_ = nullptr;
  tap_ = nullptr;
}

bool MachineWorker::Connect() {
  // The last failure's reason stays while the port is tried again.
  std::string lastReason;
  {
    std::lock_guard lock(hub_.mutex);
    lastReason = status_.reason;
  }
  SetState(MachineState::Connecting, lastReason);
  auto line = [&](int code, const std::string& message) {
    return link::ErrorLine(code, message, machine.name, machine.port);
  };
  try {
    archive::OpenPortText(*link_, machine.port, machine.baud.value_or(kDefaultBaud));
    link_->CheckFileMode();
    std::string version;
    link_->GetVersion(version);
    const std::int64_t size = link_->GetMemorySize();
    const std::int64_t free = link_->GetMemoryFree();
    const std::int32_t files = link_->GetFileCount();
    Notices n;
    {
      std::lock_guard lock(hub_.mutex);
      status_.version = version;
      status_.memorySizeKb = size;
      status_.memoryFreeKb = free;
      status_.files = static_cast<std::size_t>(files);
      SetStateLocked(MachineState::Ready, {}, n);
    }
    hub_.Deliver(n);
    return true;
  } catch (const platform::EComPort& e) {
    // A port that does not open is the port error (4), as for the tool.
    const bool inUse = e.Kind() == platform::PortErrorKind::InUse;
    link_->ClosePort();
    SetState(inUse ? MachineState::InUse : MachineState::Unreachable, line(4, e.what()));
  } catch (const link::EComQ418& e) {
    link_->ClosePort();
    SetState(MachineState::Unreachable, line(e.Code, e.what()));
  } catch (const std::exception& e) {
    link_->ClosePort();
    SetState(MachineState::Unreachable, line(kCodeOther, e.what()));
  }
  return false;
}

std::shared_ptr<Job> MachineWorker::TakeNext() {
  Notices n;
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(hub_.mutex);
    if (stopping_ || queue_.empty()) return nullptr;
    job = queue_.front();
    queue_.pop_front();
    running_ = job;
    job->status.state = JobState::Running;
    job->status.startedAt = archive::UtcNow();
    status_.currentJob = job->status.id;
    n.jobs.push_back(job->status);
    SetStateLocked(MachineState::Busy, {}, n);
  }
  hub_.Deliver(n);
  return job;
}

bool MachineWorker::RunOne(Job& job, std::string& reason) {
  currentJob_ = job.number;
  Observer observer(hub_, job);
  const archive::JobContext context{*link_, machine.port, machine.name, &observer, tap_};
  JobResult result = RunJob(context, job.request, hub_.ArchiveFolder(machine.name), job.cancel);
  currentJob_ = 0;

  // A failed job may have met a device that no longer answers: one query
  // tells, so that the machine shows it and is tried again.
  bool lineUp = true;
  if (link_->PortLost()) {
    lineUp = false;
    reason = link::ErrorLine(4, "the serial device was lost (unplugged or switched off)", machine.name,
                             machine.port);
  } else if (result.state == JobState::Failed) {
    try {
      link_->CheckFileMode();
    } catch (const link::EComQ418& e) {
      if (e.Code != 50) {
        lineUp = false;
        reason = link::ErrorLine(e.Code, e.what(), machine.name, machine.port);
      }
    }
  }
  std::optional<std::int64_t> free;
  std::optional<std::int32_t> files;
  const bool changesMemory =
      job.request.kind == JobKind::Put || job.request.kind == JobKind::Delete || job.request.kind == JobKind::Restore;
  if (lineUp && changesMemory && result.state != JobState::Cancelled) {
    try {
      free = link_->GetMemoryFree();
      files = link_->GetFileCount();
    } catch (const link::EComQ418&) {
      // The figure stays as it was; the next job will tell whether the line is down.
    }
  }

  Notices n;
  {
    std::lock_guard lock(hub_.mutex);
    JobStatus& s = job.status;
    s.errorCode = result.errorCode;
    s.error = result.error;
    if (result.listing) {
      s.listing = std::move(*result.listing);
      status_.files = s.listing.size();
    }
    s.resultFile = result.resultFile;
    job.scratchDir = result.scratchDir;
    s.commit = result.commit;
    s.commitMessage = result.commitMessage;
    if (result.files) s.files = std::move(*result.files);
    if (result.rows) s.rows = std::move(*result.rows);
  }
  // The job's end is told (the audit record written) before it shows.
  if (hub_.events.jobEnding) {
    JobStatus ending;
    {
      std::lock_guard lock(hub_.mutex);
      ending = job.status;
      job.endingTold = true;
    }
    ending.state = result.state;
    ending.endedAt = archive::UtcNow();
    hub_.events.jobEnding(ending, job.request);
  }
  {
    std::lock_guard lock(hub_.mutex);
    if (free) status_.memoryFreeKb = *free;
    if (files) status_.files = static_cast<std::size_t>(*files);

    if (job.request.kind == JobKind::Backup || job.request.kind == JobKind::Compare) {
      LastJob last;
      last.time = archive::UtcNow();
      switch (result.state) {
        case JobState::Done: last.result = "done"; break;
        case JobState::Cancelled: last.result = "cancelled"; break;
        default: last.result = "failed: " + result.error; break;
      }
      last.commit = result.commit;
      last.differences = result.differences;
      (job.request.kind == JobKind::Backup ? status_.lastBackup : status_.lastCompare) = last;
    }
    hub_.FinishLocked(job, result.state, n);
    running_.reset();
    status_.currentJob.reset();
    if (lineUp) SetStateLocked(MachineState::Ready, {}, n);
  }
  hub_.Deliver(n);
  return lineUp;
}

void MachineWorker::Idle(std::chrono::milliseconds limit, bool wakeForWork) {
  QEventLoop loop;
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
  {
    std::lock_guard lock(hub_.mutex);
    if (stopping_ || (wakeForWork && !queue_.empty())) return;
  }
  // A wake posted after the check above waits in the thread's queue and
  // quits this loop as soon as it runs.
  idleLoop_ = &loop;
  idleWakesForWork_ = wakeForWork;
  deadline.start(static_cast<int>(std::min<std::int64_t>(limit.count(), INT32_MAX)));
  loop.exec();
  idleLoop_ = nullptr;
}

}  // namespace q418::service::machines::detail
