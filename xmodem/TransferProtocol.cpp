// The Qt face of the engine: owner-thread notifications and the properties.
//
// Synchronous notifications from the port service's threads are queued here and run
// by a posted call on the owner thread; the step waits for its own entry at
// most 1000 ms. AbortTransfer drains the same queue while it waits for the
// step lock, so an owner-thread abort never waits out that bound.
#include "xmodem/TransferProtocol.h"

#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "xmodem/Engine.h"
#include "xmodem/Messages.h"

namespace q418::xmodem {

namespace {
// Bounds how long a port service thread stands still for one notification; an entry that misses it
// stays queued and still runs later.
constexpr auto OwnerWaitLimit = std::chrono::milliseconds(1000);

// Shared by the waiting thread and the queue through a shared_ptr, so a waiter that gives up after
// the limit leaves the entry alive for the owner thread. `m` guards `done`; `fn` is set before the
// entry is queued and not changed afterwards.
struct PendingCall {
  std::function<void()> fn;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};
}  // namespace

struct TTransferProtocol::Impl : EngineHost {
  explicit Impl(TTransferProtocol& o) : owner(o), ownerThread(QThread::currentThread()) {}

  bool OnOwnerThread() const { return QThread::currentThread() == ownerThread; }

  // Runs fn on the owner thread; from another thread waits at most 1000 ms.
  void RunOnOwner(std::function<void()> fn) {
    // Queueing here would make the owner thread wait for an entry that only it can run, until the
    // limit expired.
    if (OnOwnerThread()) {
      fn();
      return;
    }
    auto call = std::make_shared<PendingCall>();
    call->fn = std::move(fn);
    {
      std::lock_guard lk(pendingMutex);
      pending.push_back(call);
    }
    // The posted call drains the whole queue, not just this entry. If an earlier drain has already
    // taken the entry, it finds the queue empty and returns.
    QMetaObject::invokeMethod(&owner, [this] { ServicePending(); }, Qt::QueuedConnection);
    std::unique_lock lk(call->m);
    // The predicate covers an entry finished before the wait began as well as spurious wake-ups.
    // The result is ignored: after a time-out the caller simply goes on.
    call->cv.wait_for(lk, OwnerWaitLimit, [&] { return call->done; });
  }

  // Runs entries in the order they were queued until none is left. Each is popped before it runs,
  // so a nested drain, from a handler that aborts for instance, goes on with the next entry and
  // does not repeat this one.
  void ServicePending() override {
    for (;;) {
      std::shared_ptr<PendingCall> call;
      {
        std::lock_guard lk(pendingMutex);
        if (pending.empty()) return;
        call = pending.front();
        pending.pop_front();
      }
      // No lock is held here: the handler may take as long as it likes or re-enter this class
      // while other threads add entries.
      call->fn();
      {
        // Setting the flag under the waiter's mutex keeps the wake-up from falling between its
        // check of `done` and its going to sleep.
        std::lock_guard lk(call->m);
        call->done = true;
      }
      call->cv.notify_all();
    }
  }

  void NotifyStatus(const platform::TransferSnapshot& snapshot,
                    platform::ProgressPhase phase) override {
    // The snapshot is captured by value because the call may run after the caller has stopped
    // waiting and its own copy is gone.
    RunOnOwner([this, snapshot, phase] {
      if (display) {
        platform::TransferSnapshot shown = snapshot;
        if (!displayName.empty()) shown.fileName = displayName;
        display->UpdateDisplay(shown, phase);
      }
      if (owner.OnProtocolStatus) owner.OnProtocolStatus(owner, static_cast<std::uint16_t>(phase));
    });
  }
  void NotifyLog(int log) override {
    RunOnOwner([this, log] {
      if (owner.OnProtocolLog) owner.OnProtocolLog(owner, log);
    });
  }
  void NotifyError(int code) override {
    RunOnOwner([this, code] {
      if (owner.OnProtocolError) owner.OnProtocolError(owner, code);
    });
  }
  bool HasNextFileHandler() override { return static_cast<bool>(owner.OnProtocolNextFile); }
  // Calls the handler without testing it, and an empty std::function throws, so HasNextFileHandler
  // must have returned true first. An empty name on return means there is no next file.
  bool AskNextFile(std::string& name) override {
    owner.OnProtocolNextFile(owner, name);
    return !name.empty();
  }
  // Without a handler the file is accepted. A handler may also change `name`, which the receiver
  // then takes as its target path.
  bool AskAcceptFile(std::string& name) override {
    bool accept = true;
    if (owner.OnProtocolAccept) owner.OnProtocolAccept(owner, accept, name);
    return accept;
  }
  // Posted even from the owner thread and never waited for, so the finish handler runs from the
  // event loop and not inside the step that ended the transfer.
  void QueueFinish(int errorCode) override {
    QMetaObject::invokeMethod(
        &owner,
        [this, errorCode] {
          // Comes before the handler, which may start the next transfer; released afterwards, the
          // port would be let go under that new transfer.
          engine->ReleasePortUser();
          if (owner.OnProtocolFinish) owner.OnProtocolFinish(owner, errorCode);
        },
        Qt::QueuedConnection);
  }

  TTransferProtocol& owner;
  // Fixed at construction, which is why the component must be created on the thread that runs its
  // event loop.
  QThread* ownerThread;
  std::shared_ptr<Engine> engine;
  // Not owned: it has to stay valid while notifications can still reach it.
  platform::ProgressDisplay* display = nullptr;
  std::string displayName;  // owner thread only
  std::mutex pendingMutex;
  std::deque<std::shared_ptr<PendingCall>> pending;
};

TTransferProtocol::TTransferProtocol(QObject* owner)
    : QObject(owner), impl_(std::make_unique<Impl>(*this)) {
  impl_->engine = std::make_shared<Engine>(*impl_);
}

// Ends a running transfer while the engine can still call back into Impl. The port is released
// here as well, since Qt drops calls posted to a destroyed object and QueueFinish's release would
// not run.
TTransferProtocol::~TTransferProtocol() {
  if (impl_->engine->Figures().busy > 0) impl_->engine->Abort();
  impl_->engine->ReleasePortUser();
}

void TTransferProtocol::SetComPort(platform::PortService* port) { impl_->engine->SetPort(port); }
void TTransferProtocol::SetProtocolType(TProtocolType type) { impl_->engine->SetProtocolType(type); }
TProtocolType TTransferProtocol::ProtocolType() const { return impl_->engine->Figures().protocolType; }
void TTransferProtocol::SetBlockCheckMethod(TBlockCheckMethod method) {
  impl_->engine->SetBlockCheckMethod(method);
}
TBlockCheckMethod TTransferProtocol::BlockCheckMethod() const {
  return static_cast<TBlockCheckMethod>(impl_->engine->Figures().blockCheck);
}

void TTransferProtocol::SetStatusDisplay(platform::ProgressDisplay* display) {
  impl_->display = display;
  if (display) {
    // The display may outlive this component; the guarded pointer then reads null and its cancel
    // does nothing.
    QPointer<TTransferProtocol> self(this);
    display->onCancel = [self] {
      if (self) self->AbortTransfer();
    };
  }
}

void TTransferProtocol::SetFileMask(const std::string& mask) { impl_->engine->SetFileMask(mask); }
std::string TTransferProtocol::FileMask() const { return impl_->engine->FileMask(); }
void TTransferProtocol::SetFileName(const std::string& name) { impl_->engine->SetFileName(name); }
std::string TTransferProtocol::FileName() const { return impl_->engine->FileName(); }
void TTransferProtocol::SetDestinationDirectory(const std::string& dir) {
  impl_->engine->SetDestinationDirectory(dir);
}
std::string TTransferProtocol::DestinationDirectory() const {
  return impl_->engine->DestinationDirectory();
}
void TTransferProtocol::SetDisplayName(const std::string& name) { impl_->displayName = name; }
void TTransferProtocol::SetUpcaseFileNames(bool on) { impl_->engine->SetUpcaseFileNames(on); }
void TTransferProtocol::SetWriteFailAction(TWriteFailAction action) {
  impl_->engine->SetWriteFailAction(action);
}

void TTransferProtocol::BeginTransmit() { impl_->engine->Begin(true); }
void TTransferProtocol::BeginReceive() { impl_->engine->Begin(false); }
void TTransferProtocol::AbortTransfer() { impl_->engine->Abort(); }

bool TTransferProtocol::TransferBusy() const { return impl_->engine->Figures().busy > 0; }
std::uint32_t TTransferProtocol::ErrorTotal() const { return impl_->engine->Figures().totalErrors; }
std::uint32_t TTransferProtocol::BlockErrorCount() const {
  return impl_->engine->Figures().blockErrors;
}
std::int64_t TTransferProtocol::FileBytes() const { return impl_->engine->Figures().fileBytes; }

// Output still waiting in the port is passed along with the figures, so BytesDoneOf can take it
// into account; without a port it counts as 0.
std::int64_t TTransferProtocol::BytesDone() const {
  const platform::PortService* port = impl_->engine->Port();
  const std::int64_t used = port ? static_cast<std::int64_t>(port->OutputUsed()) : 0;
  return BytesDoneOf(impl_->engine->Figures(), used);
}

std::int64_t TTransferProtocol::BytesLeft() const {
  // Blocks count at full length, so a 1500-byte file sent as two 1024-byte blocks can reach 2048,
  // and the difference of -548 is shown as 0.
  return std::max<std::int64_t>(0, FileBytes() - BytesDone());
}

std::int64_t TTransferProtocol::CurrentBlockSize() const {
  // One copy of the figures serves the whole choice, so its fields belong together. With
  // lastBlockSize 100 and blockLength 1024, a running transfer gives 100 and an idle one 1024.
  const TransferFigures f = impl_->engine->Figures();
  return (f.busy > 0 && f.lastBlockSize != 0) ? f.lastBlockSize : f.blockLength;
}

std::int64_t TTransferProtocol::TicksElapsed() const { return impl_->engine->Figures().elapsedTicks; }
std::int64_t TTransferProtocol::SecondsFor(std::int64_t bytes) const {
  return SecondsForOf(impl_->engine->Figures(), bytes);
}
// Ten line bits per character (start, eight data, stop): 960 characters a second read as 9600.
std::int64_t TTransferProtocol::LineBps() const { return impl_->engine->Figures().cps * 10; }
int TTransferProtocol::StatusCode() const { return impl_->engine->Figures().status; }
// The qualifier selects the free function; the bare name would find this member and recurse
// without end.
std::string TTransferProtocol::StatusText(int code) { return xmodem::StatusText(code); }
std::string TTransferProtocol::MessageForCode(int code) { return xmodem::MessageForCode(code); }

}  // namespace q418::xmodem
