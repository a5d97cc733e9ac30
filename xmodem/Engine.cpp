// Step framework, common start, finish, cancel, progress and file search.
#include "xmodem/Engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "xmodem/BlockFormat.h"
#include "xmodem/Messages.h"

namespace q418::xmodem {

using platform::ProgressPhase;
using platform::TriggerEvent;
using platform::TriggerHandle;

// StepLocked writes these names to the port's log. The switch has no default, so a compiler that
// checks enum switches can report a state missing here; a value outside the enum ends as
// "unknown".
std::string_view StateName(State s) {
  switch (s) {
    case State::txInitial: return "txInitial";
    case State::txHandshake: return "txHandshake";
    case State::txGetBlock: return "txGetBlock";
    case State::txWtFreeSpc: return "txWtFreeSpc";
    case State::txSendBlock: return "txSendBlock";
    case State::txDraining: return "txDraining";
    case State::txRplyPnding: return "txRplyPnding";
    case State::txEndDrain: return "txEndDrain";
    case State::txFirstEOT: return "txFirstEOT";
    case State::txRestEOT: return "txRestEOT";
    case State::txEotReply: return "txEotReply";
    case State::txFinished: return "txFinished";
    case State::txDone: return "txDone";
    case State::rxInitial: return "rxInitial";
    case State::rxWtFrHSRply: return "rxWtFrHSRply";
    case State::rxWtFrBlStrt: return "rxWtFrBlStrt";
    case State::rxCollBlock: return "rxCollBlock";
    case State::rxProcBlck: return "rxProcBlck";
    case State::rxFinSkip: return "rxFinSkip";
    case State::rxFinished: return "rxFinished";
    case State::rxDone: return "rxDone";
  }
  return "unknown";
}

// '*' any run of characters, '?' one character; everything else, '[' too,
// stands for itself, so a mask without wildcards names exactly one file.
bool WildcardMatch(std::string_view pattern, std::string_view name) {
  // starP is the latest star in the pattern and starN the place in the name where the text after
  // its run begins. On a mismatch the run takes one more character and matching resumes just
  // behind the star. With "*.txt" and "a.b.txt" the first dot matches but 't' fails against 'b';
  // the run then grows to "a.b" and the rest matches.
  std::size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over at this point means the name was too short for it.
  return p == pattern.size();
}

// Takes the file data still waiting in the output buffer off bytesTransferred. Each whole block
// length queued is counted as one block and its overhead removed: with 1024-byte blocks, an
// overhead of 5, 4096 bytes transferred and 2058 queued, 2058 - 2 * 5 = 2048 are still waiting, so
// 2048 are done.
std::int64_t BytesDoneOf(const TransferFigures& f, std::int64_t outputUsed) {
  const std::int64_t len = f.blockLength > 0 ? f.blockLength : 1024;
  // Less than one block length in the queue is counted as already sent.
  if (outputUsed < len) return f.bytesTransferred;
  const std::int64_t queuedData = outputUsed - (outputUsed / len) * f.overhead;
  return std::max<std::int64_t>(0, f.bytesTransferred - queuedData);
}

// Estimates the time from the share of data in each block's cost, which is the turnaround delay in
// characters plus data plus overhead. With 11520 cps, a delay of 1000 ms, 1024-byte blocks and an
// overhead of 5, the cost is 12549, the efficiency 8 percent and the rate 921, so 100000 bytes
// take 108 seconds.
std::int64_t SecondsForOf(const TransferFigures& f, std::int64_t bytes) {
  if (bytes == 0) return 0;
  const std::int64_t len = f.blockLength;
  const std::int64_t denom = f.turnDelay * f.cps / 1000 + len + f.overhead;
  if (denom <= 0) return 0;
  const std::int64_t efficiency = (len * 100) / denom;
  const std::int64_t rate = f.cps * efficiency / 100;
  // Integer division brings the rate to 0 when the efficiency is below one percent; the estimate
  // is then 0 rather than a division by zero.
  return rate == 0 ? 0 : bytes / rate;
}

Engine::Engine(EngineHost& host) : host_(host), file_(*this) {}

Engine::~Engine() { CloseSearch(); }

void Engine::SetPort(platform::PortService* port) {
  std::lock_guard lk(mutex_);
  if (rec_.busy > 0) return;  // a running transfer keeps its port
  port_ = port;
}

// oneK counts only with CRC on, and streaming only with oneK on, so a checksum mode is ptXmodem
// whatever the other two flags say.
void Engine::DeriveProtocolType() {
  if (!rec_.crcMode)
    rec_.protocolType = TProtocolType::ptXmodem;
  else if (!rec_.oneK)
    rec_.protocolType = TProtocolType::ptXmodemCRC;
  else
    rec_.protocolType = rec_.streaming ? TProtocolType::ptXmodem1KG : TProtocolType::ptXmodem1K;
}

// Begin puts this copy back through StartFromConfiguredMode, so changes made to these fields
// during one transfer do not carry over to the next. A setter that changes one of them has to end
// with this call, or its change is lost at the next Begin.
void Engine::KeepConfiguredMode() {
  configured_ = {rec_.crcMode,    rec_.oneK,   rec_.streaming,      rec_.blockCheck,
                 rec_.blockLength, rec_.header, rec_.maxBlockErrors, rec_.protocolType};
}

void Engine::StartFromConfiguredMode() {
  rec_.crcMode = configured_.crcMode;
  rec_.oneK = configured_.oneK;
  rec_.streaming = configured_.streaming;
  rec_.blockCheck = configured_.blockCheck;
  rec_.blockLength = configured_.blockLength;
  rec_.header = configured_.header;
  rec_.maxBlockErrors = configured_.maxBlockErrors;
  rec_.protocolType = configured_.protocolType;
}

// With ptNoProtocol stored, Begin returns at once, without an error and without a finish
// notification.
void Engine::SetProtocolType(TProtocolType type) {
  {
    std::lock_guard lk(mutex_);
    switch (type) {
      case TProtocolType::ptXmodem1K:
        rec_.crcMode = true;
        rec_.blockCheck = 3;
        rec_.oneK = true;
        rec_.blockLength = 1024;
        rec_.header = STX;
        rec_.streaming = false;
        rec_.blockWait = 91;
        rec_.maxBlockErrors = 5;
        rec_.overhead = 5;
        rec_.turnDelay = 1000;
        rec_.finishWait = 0;
        DeriveProtocolType();
        break;
      case TProtocolType::ptNoProtocol:
        rec_.protocolType = TProtocolType::ptNoProtocol;
        break;
      default:
        // Only the 1K variant is built; any other type leaves the component idle.
        rec_.protocolType = TProtocolType::ptNoProtocol;
        break;
    }
    KeepConfiguredMode();
  }
  Publish();
}

// Switches only between ptXmodem and ptXmodemCRC. In any other type the request leaves the mode as
// it is, so ptXmodem1K keeps its CRC; during a transfer it is ignored altogether.
void Engine::SetBlockCheckMethod(TBlockCheckMethod method) {
  {
    std::lock_guard lk(mutex_);
    if (static_cast<int>(method) == rec_.blockCheck || rec_.busy > 0) return;
    if (rec_.protocolType == TProtocolType::ptXmodem && method == TBlockCheckMethod::bcmCrc16) {
      rec_.crcMode = true;
      rec_.blockCheck = 3;
      rec_.protocolType = TProtocolType::ptXmodemCRC;
    } else if (rec_.protocolType == TProtocolType::ptXmodemCRC &&
               method == TBlockCheckMethod::bcmChecksum) {
      rec_.crcMode = false;
      rec_.blockCheck = 1;
      rec_.protocolType = TProtocolType::ptXmodem;
    }
    KeepConfiguredMode();
  }
  Publish();
}

void Engine::SetFileMask(const std::string& mask) {
  std::lock_guard lk(mutex_);
  rec_.mask = mask;
}

std::string Engine::FileMask() const {
  std::lock_guard lk(mutex_);
  return rec_.mask;
}

void Engine::SetFileName(const std::string& name) {
  std::lock_guard lk(mutex_);
  // While the file is open its path stays, so that the name reported is that of the file being
  // transferred.
  if (file_.IsOpen()) return;
  // A name with a folder in it is a path; a bare name goes into the
  // destination folder.
  if (name.empty() || name.find('/') != std::string::npos || rec_.destinationDirectory.empty()) {
    file_.path = name;
  } else {
    // With the folder /data, "A.TXT" becomes /data/A.TXT, while "sub/A.TXT" was taken unchanged by
    // the branch above.
    std::string dir = rec_.destinationDirectory;
    if (dir.back() != '/') dir += '/';
    file_.path = dir + name;
  }
}

std::string Engine::FileName() const {
  std::lock_guard lk(mutex_);
  return file_.path;
}

void Engine::SetDestinationDirectory(const std::string& dir) {
  std::lock_guard lk(mutex_);
  rec_.destinationDirectory = dir;
}

std::string Engine::DestinationDirectory() const {
  std::lock_guard lk(mutex_);
  return rec_.destinationDirectory;
}

void Engine::SetUpcaseFileNames(bool on) {
  std::lock_guard lk(mutex_);
  rec_.upcaseFileNames = on;
}

void Engine::SetWriteFailAction(TWriteFailAction action) {
  std::lock_guard lk(mutex_);
  file_.writeFailAction = action;
}

TransferRecord Engine::RecordCopy() const {
  std::lock_guard lk(mutex_);
  return rec_;
}

// Has a lock of its own, so a reader need not wait for a step that holds mutex_. The values are
// one consistent set, as of the latest Publish.
TransferFigures Engine::Figures() const {
  std::lock_guard lk(figuresMutex_);
  return figures_;
}

// Often called with mutex_ already held, so the lock order is mutex_ first, then figuresMutex_.
// Code holding figuresMutex_ must not go for mutex_.
void Engine::Publish() {
  std::lock_guard lk(figuresMutex_);
  figures_.busy = rec_.busy;
  figures_.totalErrors = rec_.totalErrors;
  figures_.blockErrors = rec_.blockErrors;
  figures_.fileBytes = file_.fileLength;
  figures_.bytesTransferred = rec_.bytesTransferred;
  figures_.blockLength = rec_.blockLength;
  figures_.lastBlockSize = rec_.lastBlockSize;
  figures_.elapsedTicks = rec_.elapsedTicks;
  figures_.status = rec_.status;
  figures_.cps = rec_.cps;
  figures_.turnDelay = rec_.turnDelay;
  figures_.overhead = rec_.overhead;
  figures_.protocolType = rec_.protocolType;
  figures_.blockCheck = rec_.blockCheck;
}

// The code stored here takes precedence later: FinishTransfer translates the status only when
// errorCode is still 0.
void Engine::RecordError(int code) {
  host_.NotifyError(code);
  rec_.errorCode = code;
}

void Engine::FileSkipped() {
  rec_.status = status::FileSkipped;
  rec_.forceStatus = true;
}

void Engine::ClearCounters() {
  // During an open transfer the file's size is kept; only an idle engine forgets it.
  if (rec_.busy == 0) file_.fileLength = 0;
  rec_.bytesTransferred = 0;
  rec_.blockNumber = 0;
  rec_.elapsedTicks = 0;
  rec_.blockErrors = 0;
  rec_.totalErrors = 0;
  rec_.status = status::Ok;
  rec_.errorCode = 0;
}

// Publishes first and fills the snapshot from that copy, so the host sees the same figures that
// Figures() returns. Begin and StepLocked hold mutex_ on the way here, and that mutex is not
// recursive: a host must not call a method that takes it from within the notification.
void Engine::NotifyStatus(ProgressPhase phase) {
  platform::TransferSnapshot s;
  s.protocolName = ProtocolTypeName(static_cast<int>(rec_.protocolType));
  s.blockCheckName = BlockCheckName(rec_.blockCheck);
  s.fileName = file_.path;
  Publish();
  const TransferFigures f = Figures();
  const std::int64_t used = port_ ? static_cast<std::int64_t>(port_->OutputUsed()) : 0;
  s.fileBytes = f.fileBytes;
  // Before a first block size is known, or with no transfer open, the configured length is shown
  // instead.
  s.blockSize = (f.busy > 0 && f.lastBlockSize != 0) ? f.lastBlockSize : f.blockLength;
  s.bytesDone = BytesDoneOf(f, used);
  s.bytesLeft = std::max<std::int64_t>(0, s.fileBytes - s.bytesDone);
  s.blockErrors = f.blockErrors;
  s.totalErrors = f.totalErrors;
  s.estimatedSeconds = SecondsForOf(f, s.fileBytes);
  s.elapsedTicks = f.elapsedTicks;
  s.remainingSeconds = SecondsForOf(f, s.bytesLeft);
  s.initialPosition = rec_.initialPosition;
  s.lineBps = f.cps * 10;
  s.statusText = StatusText(f.status);
  host_.NotifyStatus(s, phase);
}

// busy goes up after the notification here and down before it in CloseStatus. The outermost pair
// thus sends First and Last, and a nested pair sends Update twice.
void Engine::OpenStatus() {
  NotifyStatus(rec_.busy == 0 ? ProgressPhase::First : ProgressPhase::Update);
  ++rec_.busy;
}

void Engine::CloseStatus() {
  // An extra close is ignored, so Last goes out once for each opened status.
  if (rec_.busy == 0) return;
  --rec_.busy;
  NotifyStatus(rec_.busy == 0 ? ProgressPhase::Last : ProgressPhase::Update);
}

void Engine::SendCancel() {
  if (port_ && port_->IsOpen()) {
    // Queued blocks are dropped first; otherwise the cancel bytes would wait behind them.
    port_->DiscardOutput();
    port_->SendBytes(CancelSequence);
  }
  rec_.forceStatus = true;
}

void Engine::StatusCheck() {
  if (rec_.elapsedRunning) rec_.elapsedTicks = static_cast<std::uint32_t>(port_->Ticks() - rec_.elapsedStart);
  if (port_->TimerLeft(rec_.statusTimer) < 1) {
    NotifyStatus(ProgressPhase::Update);
    port_->ArmTimer(rec_.statusTimer, rec_.statusInterval);
    rec_.forceStatus = false;
  }
}

// Common end of a transfer, called with mutex_ held. It gives back the triggers, closes the search
// and the file, settles the error code and publishes it, and only then queues the finish
// notification, so the host finds everything released.
void Engine::FinishTransfer() {
  for (TriggerHandle* h : {&rec_.statusTimer, &rec_.timeoutTimer, &rec_.outFreeWatch,
                           &rec_.outUsedWatch, &rec_.modemWatch}) {
    // Zeroing the handles also keeps a late event from matching one of them, as StepLocked
    // compares only handles other than 0.
    if (*h > 0 && port_) port_->DropTrigger(*h);
    *h = 0;
  }
  // Detaching may wait for a step in flight on a port thread, which may be
  // waiting for this lock: it happens after the step releases the lock.
  if (handlerId_ > 0) detachPending_ = true;
  CloseSearch();
  if (file_.IsOpen()) {
    if (transmitting_)
      file_.CloseSource();
    else
      file_.CloseTarget();
  }
  // A code recorded earlier names the cause more exactly and wins. Without one the final status is
  // translated, and a status not listed leaves the code at 0.
  if (rec_.errorCode == 0) {
    switch (rec_.status) {
      case status::FileRejected: rec_.errorCode = ecode::FileRejected; break;
      case status::FileSkipped: rec_.errorCode = ecode::CantWrite; break;
      case status::Timeout: rec_.errorCode = ecode::FatalTimeout; break;
      case status::ProtocolError: rec_.errorCode = ecode::Unrecoverable; break;
      case status::CancelRequested: rec_.errorCode = ecode::Cancelled; break;
      case status::OutOfSequence: rec_.errorCode = ecode::SequenceError; break;
      case status::CarrierLost: rec_.errorCode = ecode::CarrierLost; break;
      default: break;
    }
  }
  if (port_) port_->AddLogEntry("XModem", "Status", "ErrorCode:" + std::to_string(rec_.errorCode));
  Publish();
  host_.QueueFinish(rec_.errorCode);
}

// Takes the id out under the lock and detaches after releasing it. Since flag and id are cleared
// together, two threads arriving here at once detach the handler only once.
void Engine::DetachIfPending() {
  int id = 0;
  {
    std::lock_guard lk(mutex_);
    if (!detachPending_) return;
    detachPending_ = false;
    id = handlerId_;
    handlerId_ = 0;
  }
  if (id > 0 && port_) port_->DetachHandler(id);
}

// The id is taken out under the lock, so a second call finds 0 and does nothing. The port is
// called with the lock free, because it may hold its own locks while calling its users.
void Engine::ReleasePortUser() {
  int id = 0;
  {
    std::lock_guard lk(mutex_);
    id = portUserId_;
    portUserId_ = 0;
  }
  if (id > 0 && port_) port_->RemovePortUser(id);
}

void Engine::CloseSearch() {
  if (search_) ::closedir(search_);
  search_ = nullptr;
}

bool Engine::FindFirstMatch(std::string& found) {
  if (rec_.mask.empty()) {
    RecordError(ecode::NoSearchMask);
    return false;
  }
  const bool first = rec_.findFirstPending;
  if (first) {
    rec_.findFirstPending = false;
    CloseSearch();
    const std::size_t slash = rec_.mask.rfind('/');
    searchFolder_ = slash == std::string::npos ? std::string{} : rec_.mask.substr(0, slash + 1);
    searchPattern_ = slash == std::string::npos ? rec_.mask : rec_.mask.substr(slash + 1);
    search_ = ::opendir(searchFolder_.empty() ? "." : searchFolder_.c_str());
    if (!search_) {
      const int err = errno;
      // A missing folder has its own code. Any other failure is passed on as the negated errno,
      // for instance -13 for EACCES on Linux.
      RecordError(err == ENOENT || err == ENOTDIR ? ecode::NoMaskFolder : -err);
      return false;
    }
  }
  if (!search_) return false;
  while (const dirent* e = ::readdir(search_)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || !WildcardMatch(searchPattern_, name)) continue;
    struct stat st{};
    const std::string full = searchFolder_ + name;
    // stat follows symbolic links, so a link to a regular file counts. Folders, devices and
    // entries that have vanished since readdir are passed over.
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found = full;
    return true;
  }
  CloseSearch();
  // Finding nothing is an error only on the first call; later it is the normal end of a batch.
  if (first) RecordError(ecode::NoFilesMatched);
  return false;
}

// Prepares a transfer, runs its first step on the caller's thread and then attaches to the port,
// whose events drive the rest. The engine must be owned by a shared_ptr, because shared_from_this
// throws otherwise. Without a port it throws; a closed port, a missing trigger or a missing file
// is reported through FinishTransfer instead.
void Engine::Begin(bool transmit) {
  {
    std::unique_lock lk(mutex_);
    if (rec_.protocolType == TProtocolType::ptNoProtocol) return;
    if (!port_) throw ETransferProtocol(ecode::NoComPort, MessageForCode(ecode::NoComPort));
  }
  // Registered outside the lock: the port may call users under its own locks.
  const int oldUser = portUserId_;
  if (oldUser > 0) port_->RemovePortUser(oldUser);
  // The port keeps this callback after Begin returns, so it holds a weak reference that does not
  // keep the engine alive. Any event other than Opened aborts the transfer.
  std::weak_ptr<Engine> weak = weak_from_this();
  portUserId_ = port_->AddPortUser([weak](platform::PortUserEvent ev) {
    if (ev == platform::PortUserEvent::Opened) return;
    if (auto self = weak.lock()) self->Abort();
  });

  {
    std::unique_lock lk(mutex_);
    if (!cpsTaken_) {
      const platform::LineSettings ls = port_->GetLineSettings();
      // Bits on the line for each character: the data bits, two for start and stop, and one for
      // parity if used. Eight data bits without parity make 10, so 115200 baud gives 11520
      // characters a second.
      const std::int64_t bits = port_->IsOpen() ? ls.dataBits + 2 + (ls.parity ? 1 : 0) : 10;
      rec_.cps = bits > 0 ? static_cast<std::int64_t>(ls.baud) / bits : 0;
      cpsTaken_ = true;
    }
    transmitting_ = transmit;
    StartFromConfiguredMode();
    rec_.findFirstPending = true;
    if (!port_->IsOpen()) {
      rec_.errorCode = ecode::NotOpen;
      rec_.state = transmit ? State::txDone : State::rxDone;
      FinishTransfer();
      detachPending_ = false;
      return;
    }
    availThreshold_ = 1;
    port_->SetAvailThreshold(availThreshold_);
    rec_.timeoutTimer = port_->CreateTimer();
    rec_.statusTimer = port_->CreateTimer();
    rec_.outFreeWatch = port_->CreateWatch(platform::WatchKind::OutputFree);
    rec_.outUsedWatch = port_->CreateWatch(platform::WatchKind::OutputUsed);
    rec_.modemWatch = port_->CreateWatch(platform::WatchKind::ModemStatus);
    if (rec_.timeoutTimer < 0 || rec_.statusTimer < 0 || rec_.outFreeWatch < 0 ||
        rec_.outUsedWatch < 0 || rec_.modemWatch < 0) {
      for (TriggerHandle* h : {&rec_.statusTimer, &rec_.timeoutTimer, &rec_.outFreeWatch,
                               &rec_.outUsedWatch, &rec_.modemWatch})
        if (*h < 0) *h = 0;
      // A single missing trigger ends the start; FinishTransfer gives back those that were
      // obtained.
      rec_.errorCode = ecode::NoTriggerSlot;
      rec_.state = transmit ? State::txDone : State::rxDone;
      FinishTransfer();
      detachPending_ = false;
      return;
    }
    if (transmit) {
      ClearCounters();
      file_.fileLength = 0;
      OpenStatus();
      std::string next;
      bool gotFile;
      // A host with a next-file handler chooses the file itself, starting from the current path,
      // and the mask is not consulted.
      if (host_.HasNextFileHandler()) {
        next = file_.path;
        gotFile = host_.AskNextFile(next);
      } else {
        gotFile = FindFirstMatch(next);
      }
      if (gotFile)
        file_.path = next;
      else
        CloseStatus();
      rec_.elapsedRunning = false;
      rec_.forceStatus = true;
      rec_.state = State::txInitial;
    } else {
      rec_.state = State::rxInitial;
      ClearCounters();
      OpenStatus();
      rec_.forceStatus = false;
      rec_.elapsedRunning = false;
    }
    if (rec_.errorCode != 0) {
      // No file to send: the receiver has already accepted the transfer, so
      // cancel it rather than leave it waiting for a first block.
      if (transmit) SendCancel();
      rec_.state = transmit ? State::txDone : State::rxDone;
      FinishTransfer();
      detachPending_ = false;
      return;
    }
    // This step runs before a handler is attached, so a transfer that ends within it has nothing
    // to detach.
    StepLocked(TriggerEvent::Start, 0);
    if (rec_.errorCode != 0 || rec_.state == State::txDone || rec_.state == State::rxDone) {
      detachPending_ = false;
      return;
    }
    port_->ArmTimer(rec_.statusTimer, rec_.statusInterval);
    if (rec_.abortNoCarrier) {
      if (port_->CarrierPresent()) {
        port_->ArmWatch(rec_.modemWatch, 128);
      } else {
        rec_.errorCode = ecode::CarrierLost;
        rec_.state = transmit ? State::txDone : State::rxDone;
        FinishTransfer();
        detachPending_ = false;
        return;
      }
    }
  }
  // The handler keeps the engine alive for a dispatch call in flight.
  std::shared_ptr<Engine> self = shared_from_this();
  const int id = port_->AttachHandler(
      [self](TriggerEvent kind, TriggerHandle handle, int arg) { self->Step(kind, handle, arg); });
  {
    // A step on a port thread may already be running the transfer, and may
    // be waiting for this thread with the lock held (a short file can end
    // before Begin returns).
    const std::unique_lock lk = LockOnOwner();
    // Until the id is stored here, FinishTransfer sees no handler and cannot request the detach;
    // the state check that follows makes up for that.
    handlerId_ = id;
    // A step on a port thread may already have finished the transfer.
    if (rec_.state == State::txDone || rec_.state == State::rxDone) detachPending_ = true;
  }
  // Detached outside the lock: DetachHandler waits for a step in flight, and
  // that step needs the lock.
  DetachIfPending();
}

// Polls for mutex_ instead of blocking on it. The step that holds it may be waiting for work only
// this thread can do, and a plain lock would leave both waiting for each other. ServicePending
// does that work between two tries, and the short sleep keeps the loop from occupying a processor
// core.
std::unique_lock<std::mutex> Engine::LockOnOwner() {
  std::unique_lock lk(mutex_, std::defer_lock);
  while (!lk.try_lock()) {
    host_.ServicePending();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return lk;
}

// Feeds Cancel through the state machine as an ordinary step, so the transfer closes down by its
// usual path. Once it has reached its done state, a further call sends no second cancel sequence.
void Engine::Abort() {
  std::unique_lock lk = LockOnOwner();
  if (rec_.busy == 0) return;
  if (rec_.state == State::txDone || rec_.state == State::rxDone) return;
  StepLocked(TriggerEvent::Cancel, 0);
  lk.unlock();
  DetachIfPending();
}

void Engine::Step(TriggerEvent kind, TriggerHandle handle, int /*arg*/) {
  {
    std::lock_guard lk(mutex_);
    StepLocked(kind, handle);
  }
  DetachIfPending();
}

// Turns one port event into as many passes of the state machine as MorePasses allows. The caller
// holds mutex_. An event that arrives after the done state is dropped, so a late timer cannot stir
// a finished transfer.
void Engine::StepLocked(TriggerEvent kind, TriggerHandle handle) {
  if (rec_.state == State::txDone || rec_.state == State::rxDone || !port_) return;
  // A data event belongs to no trigger, and 0 keeps it from matching one below.
  if (kind == TriggerEvent::Avail) handle = 0;
  for (;;) {
    if (port_->TraceRecording()) port_->AddLogEntry("XModem", StateName(rec_.state), "");
    Ev ev = Ev::Other;
    switch (kind) {
      case TriggerEvent::Start: ev = Ev::Start; break;
      case TriggerEvent::Cancel: ev = Ev::Cancel; break;
      case TriggerEvent::Avail: ev = Ev::Data; break;
      case TriggerEvent::Timer:
        // The status timer comes through as Other; it matters only to the StatusCheck call below.
        ev = (handle != 0 && handle == rec_.timeoutTimer) ? Ev::Timeout : Ev::Other;
        break;
      case TriggerEvent::Status:
        if (handle != 0 && handle == rec_.outFreeWatch) ev = Ev::OutFree;
        else if (handle != 0 && handle == rec_.outUsedWatch) ev = Ev::OutUsed;
        break;
      default: break;
    }
    // Cancel and carrier loss only set the status and the finishing state. The action called
    // further down meets that state in the same pass.
    if (ev == Ev::Cancel) {
      SendCancel();
      rec_.status = status::CancelRequested;
      rec_.state = transmitting_ ? State::txFinished : State::rxFinished;
      rec_.forceStatus = true;
    } else if (rec_.modemWatch > 0 && handle == rec_.modemWatch && !port_->CarrierPresent()) {
      rec_.status = status::CarrierLost;
      rec_.state = transmitting_ ? State::txFinished : State::rxFinished;
      rec_.forceStatus = true;
    }
    if ((handle != 0 && handle == rec_.statusTimer) || rec_.forceStatus) {
      if (rec_.statusTimer > 0) StatusCheck();
    }
    if (transmitting_)
      TransmitAction(ev);
    else
      ReceiveAction(ev);
    if (!MorePasses()) break;
    // The first pass has used up the event. Further passes count as data, so a cancel or a timeout
    // is not acted on twice.
    kind = TriggerEvent::Avail;
    handle = 0;
  }
  if (!transmitting_) UpdateAvailThreshold();
  Publish();
}

// Whether another pass follows at once, decided by the state the pass left
// the machine in. Data noticed in rxWtFrHSRply is read by the pass that
// follows at once: the port service calls a step that took nothing again only
// when more bytes arrive, so bytes left unread there could wait for a timer.
bool Engine::MorePasses() {
  switch (rec_.state) {
    // After these states the next pass has work to do without waiting for an event.
    case State::txGetBlock:
    case State::txSendBlock:
    case State::txFirstEOT:
    case State::txRestEOT:
    case State::txFinished:
    case State::rxProcBlck:
    case State::rxFinSkip:
    case State::rxFinished:
      return true;
    // These states wait for bytes. With none there, another pass would only spin, so the loop ends
    // and the next port event resumes it.
    case State::txHandshake:
    case State::txDraining:
    case State::txRplyPnding:
    case State::txEotReply:
    case State::rxWtFrBlStrt:
    case State::rxCollBlock:
      return port_->ByteReady();
    case State::txInitial:
    case State::txWtFreeSpc:
    case State::txEndDrain:
    case State::txDone:
    case State::rxInitial:
    case State::rxWtFrHSRply:
    case State::rxDone:
      return false;
  }
  return false;
}

}  // namespace q418::xmodem
