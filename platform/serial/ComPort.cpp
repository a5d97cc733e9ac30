/*
 * Carries the owner thread's calls to ComPortImpl and the port threads' news back to the owner.
 * The port and line setters only store into the config; SetOpen(true) copies it into OpenParams
 * for the open. In the other direction the sink's two callbacks post Qt events to this object, and
 * event() turns them into handler calls, so user code runs on the owner thread. The static probes
 * need no instance and work from a PortMap alone.
 */
#include "platform/serial/ComPort.h"

#include <QCoreApplication>
#include <QEvent>
#include <QtGlobal>
#include <algorithm>
#include <atomic>
#include <future>
#include <utility>

#include "platform/serial/ComPortImpl.h"
#include "platform/files/UserFolders.h"

namespace q418::platform {
namespace {

constexpr std::size_t kMaxLogName = 255;

// Qt's event queue orders a posted event before its delivery, but with locks
// that ThreadSanitizer cannot see in an uninstrumented Qt. This counter makes
// the hand-over visible: bumped (release) after an event is built on a port
// thread, read (acquire) before the owner thread looks at it.
std::atomic<std::uint64_t> g_postFence{0};

template <typename Event, typename... Args>
void PostToOwner(QObject* receiver, Args&&... args) {
  auto* e = new Event(std::forward<Args>(args)...);  // owned and freed by Qt's event queue
  // Bumped before postEvent, because the owner may handle the event as soon as it is queued.
  g_postFence.fetch_add(1, std::memory_order_release);
  QCoreApplication::postEvent(receiver, e);
}

// registerEventType gives a new number at each call, so the static keeps one for the whole
// process. Port threads and the owner both ask for it, which the language's guarded initialisation
// of a static allows.
QEvent::Type AvailEventType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

QEvent::Type GoneEventType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

// The device of one open session has vanished.
class GoneEvent : public QEvent {
 public:
  explicit GoneEvent(std::uint64_t s) : QEvent(GoneEventType()), session(s) {}
  std::uint64_t session;
};

// A value outside the enum counts as no parity.
char ParityCode(TParity p) {
  switch (p) {
    case TParity::pOdd:
      return 'O';
    case TParity::pEven:
      return 'E';
    case TParity::pMark:
      return 'M';
    case TParity::pSpace:
      return 'S';
    case TParity::pNone:
    default:
      return 'N';
  }
}

}  // namespace

// Both callbacks hold a bare this, so the port threads must have stopped before this object goes;
// the destructor closes first for that reason.
TComPort::TComPort(QObject* owner) : QObject(owner) {
  OwnerSink sink;
  sink.postAvail = [this] { PostToOwner<QEvent>(this, AvailEventType()); };
  sink.postGone = [this](std::uint64_t session) { PostToOwner<GoneEvent>(this, session); };
  impl_ = std::make_unique<ComPortImpl>(std::move(sink));
}

// Closes without OnPortClose: whoever owns the port is being torn down.
TComPort::~TComPort() {
  // Must run while this is still a complete object, since port threads can post to it until they
  // stop. Qt drops events still queued for a destroyed receiver.
  impl_->Close();
}

void TComPort::SetDTR(bool on) {
  impl_->config.dtr = on;
}
void TComPort::SetRTS(bool on) {
  impl_->config.rts = on;
}
void TComPort::SetOutSize(std::size_t bytes) {
  impl_->config.outSize = bytes;
}
void TComPort::SetInSize(std::size_t bytes) {
  impl_->config.inSize = bytes;
}
void TComPort::SetAutoOpen(bool on) {
  impl_->config.autoOpen = on;
}
void TComPort::SetPromptForPort(bool on) {
  impl_->config.promptForPort = on;
}
void TComPort::SetComNumber(int n) {
  impl_->config.comNumber = n;
}
int TComPort::ComNumber() const {
  return impl_->config.comNumber;
}
void TComPort::SetBaud(std::uint32_t baud) {
  impl_->config.baud = baud;
}
std::uint32_t TComPort::Baud() const {
  return impl_->config.baud;
}
void TComPort::SetParity(TParity p) {
  impl_->config.parity = ParityCode(p);
}
void TComPort::SetDataBits(int bits) {
  impl_->config.dataBits = bits;
}
void TComPort::SetStopBits(int bits) {
  impl_->config.stopBits = bits;
}
void TComPort::SetPortMap(PortMap map) {
  impl_->config.portMap = std::move(map);
}
void TComPort::SetDevicePath(std::string path) {
  impl_->config.devicePath = std::move(path);
}
void TComPort::SetOpenStop(int fd) {
  impl_->config.openStopFd = fd;
}

void TComPort::SetOpenWaiter(OpenWaiter waiter) {
  impl_->config.openWaiter = std::move(waiter);
}

// Opening an open port changes nothing, and OnPortClose fires only when Close reports true, so
// closing twice does not announce twice.
void TComPort::SetOpen(bool open) {
  if (open) {
    if (impl_->IsOpen()) return;
    const PortConfig& c = impl_->config;
    OpenParams p;
    if (!c.devicePath.empty()) {
      p.path = c.devicePath;
    } else {
      const PortMap& map = c.portMap ? *c.portMap : PortMap::Default();
      // Resolved before impl_->Open, so an unmapped number fails without touching a device: number
      // 7 throws NoDevice with "COM7: no device for this port".
      std::optional<std::string> dev = map.DeviceFor(c.comNumber);
      if (!dev) {
        throw EComPort(PortErrorKind::NoDevice,
                       "COM" + std::to_string(c.comNumber) + ": no device for this port");
      }
      p.path = *dev;
    }
    // Filled by position: the order must match the one DeviceSettings takes.
    p.settings = DeviceSettings{c.baud, c.parity, c.dataBits, c.stopBits, c.dtr, c.rts};
    p.inSize = c.inSize;
    p.outSize = c.outSize;
    p.limits.earlyInputKeep = c.inSize;
    p.limits.stopFd = c.openStopFd;
    p.waiter = c.openWaiter;
    impl_->Open(p);
    return;
  }
  if (impl_->Close()) {
    auto onClose = OnPortClose;  // the handler may replace itself
    if (onClose) onClose(*this);
  }
}

bool TComPort::Open() const {
  return impl_->IsOpen();
}

// The byte is tried first; the open check only picks which error an empty reader throws.
std::uint8_t TComPort::ReadByte() {
  if (std::optional<std::uint8_t> b = impl_->OwnerTake()) return *b;
  if (!impl_->IsOpen()) throw EComPort(PortErrorKind::NotOpen, "Port not open");
  throw EComPort(PortErrorKind::Other, "No received byte waiting");
}

std::size_t TComPort::InBuffUsed() const {
  return impl_->OwnerUnread();
}

void TComPort::SendBytes(std::string_view bytes) {
  std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                    bytes.size());
  switch (impl_->Queue(raw)) {
    case QueueResult::Queued:
      return;
    case QueueResult::NotOpen:
      throw EComPort(PortErrorKind::NotOpen, "Port not open");
    case QueueResult::DeviceGone:
      throw EComPort(PortErrorKind::DeviceGone, "Port device has gone");
    case QueueResult::NoRoom:
    default:
      // The room is read after the refusal while the writer may still be draining, so the message
      // can name more than Queue saw.
      throw EComPort(PortErrorKind::BufferFull,
                     "Output buffer full: " + std::to_string(bytes.size()) +
                         " bytes do not fit in " + std::to_string(impl_->OutputFree()));
  }
}

void TComPort::DiscardInput() {
  impl_->DiscardInput();
}
void TComPort::DiscardOutput() {
  impl_->DiscardOutput();
}
std::uint16_t TComPort::LineErrorCode() {
  return impl_->LineErrorCode();
}

void TComPort::SetLogging(TTraceLogState state) {
  TraceLog& trace = impl_->Trace();
  switch (state) {
    case TTraceLogState::tlOn:
      trace.Start();
      break;
    case TTraceLogState::tlOff:
    case TTraceLogState::tlPause:
      trace.Stop();
      break;
    case TTraceLogState::tlClear:
      // A clear asked for while the trace is stopped, for instance after a dump, does nothing.
      if (trace.Recording()) trace.Clear();
      break;
    case TTraceLogState::tlDump:
    // Both write the trace and then stop recording, even when writing failed. A failure is only a
    // warning, so a bad log path never throws into the caller. If the parent folder cannot be
    // made, Dump is not tried.
    case TTraceLogState::tlAppend: {
      std::string error;
      const std::string& path = impl_->config.logName;
      if (path.empty()) {
        qWarning("q418: trace not written: no log name set");
      } else if (!EnsureParentFolder(path, &error) ||
                 !trace.Dump(path, state == TTraceLogState::tlAppend, &error)) {
        qWarning("q418: %s", error.c_str());
      }
      trace.Stop();
      break;
    }
    default:
      break;
  }
}

// Tells only recording from not recording: after tlPause, tlDump or tlAppend it answers tlOff, not
// the state that was set.
TTraceLogState TComPort::Logging() const {
  return impl_->Trace().Recording() ? TTraceLogState::tlOn : TTraceLogState::tlOff;
}

void TComPort::SetLogSize(std::size_t bytes) {
  impl_->Trace().SetCapacity(bytes);
}

void TComPort::SetLogName(const std::string& path) {
  // A longer path is cut without notice: of 300 characters the first 255 stay, and a later dump
  // goes to that shortened name.
  impl_->config.logName = path.substr(0, kMaxLogName);
}

std::string TComPort::LogName() const {
  return impl_->config.logName;
}

void TComPort::AddLogEntry(std::string_view text) {
  impl_->Trace().AddText(TraceKind::Text, "", text);
}

// The reference points into impl_, so it must not be used after this object is destroyed.
PortService& TComPort::Service() {
  return *impl_;
}

bool TComPort::PortPresent(int n, const PortMap& map) {
  if (n <= 0) return false;
  std::optional<std::string> dev = map.DeviceFor(n);
  if (!dev) return false;
  return SerialDevice::MayOpen(*dev);
}

ProbeResult TComPort::PortProbe(int n, const PortMap& map) {
  if (n <= 0) return ProbeResult::Absent;
  std::optional<std::string> dev = map.DeviceFor(n);
  if (!dev) return ProbeResult::Absent;
  return SerialDevice::Probe(*dev);
}

std::vector<std::pair<int, ProbeResult>> TComPort::PresentPorts(int first, int last,
                                                                 const PortMap& map,
                                                                 const PortProber& probe) {
  std::vector<std::pair<int, std::future<ProbeResult>>> probes;
  // Numbers below 1 are skipped: first -2 and last 3 look at 1, 2 and 3.
  for (int n = std::max(first, 1); n <= last; ++n) {
    // The async policy is named because the default one may defer each probe until get(), which
    // would run them one after another. The map goes by reference, which holds because every task
    // ends before this function returns: get() waits, and so does the destructor of such a future
    // if an earlier get() throws.
    if (map.DeviceFor(n)) probes.emplace_back(n, std::async(std::launch::async, probe, n, std::cref(map)));
  }
  std::vector<std::pair<int, ProbeResult>> present;
  // Collected in the order started, so the result ascends by port number whichever probe ends
  // first.
  for (auto& [n, pending] : probes) {
    if (const ProbeResult found = pending.get(); found != ProbeResult::Absent)
      present.emplace_back(n, found);
  }
  return present;
}

bool TComPort::event(QEvent* e) {
  // The value is not needed; the load only pairs with the bump in PostToOwner and must come before
  // the event's fields are read.
  g_postFence.load(std::memory_order_acquire);
  if (e->type() == AvailEventType()) {
    // The event carries no count; it is asked for at delivery. With no announcement left to take,
    // the event ends here without a handler call.
    if (std::optional<std::size_t> count = impl_->TakeAvailAnnouncement()) {
      auto handler = OnTriggerAvail;  // the handler may install another one
      if (handler) handler(*this, *count);
    }
    return true;
  }
  if (e->type() == GoneEventType()) {
    // A notice may still be queued after the owner closed and reopened the port. If it names
    // session 3 while session 4 is open, it is ignored; otherwise the close takes the same path as
    // the owner's own and fires OnPortClose.
    if (impl_->IsOpen() && impl_->Session() == static_cast<GoneEvent*>(e)->session) SetOpen(false);
    return true;
  }
  return QObject::event(e);
}

}  // namespace q418::platform
