// Link core: the port, the command exchange, the waits, the error record, and
// the short queries and delete.
#include "link/ComQ418.h"

#include <QElapsedTimer>

#include "link/ComQ418State.h"

namespace q418::link {

namespace {

constexpr std::size_t kOutSize = 8192;
constexpr std::size_t kInSize = 12500;
// How often a network open in progress is looked at while the event loop
// runs; the open itself is bounded by its own deadline.
constexpr std::int64_t kOpenPollMs = 20;
constexpr std::size_t kLogSize = 8192;

}  // namespace

// Nothing is opened here: with automatic opening off, the port stays closed until OpenPort. The
// callbacks set below capture this, so the port and the protocol must not outlive the link, which
// the destructor sees to.
TComQ418::TComQ418(QObject* owner, QCoreApplication* app)
    : QObject(owner), s_(std::make_unique<State>()) {
  s_->Owner = owner;
  s_->App = app;

  s_->Port = std::make_unique<platform::TComPort>();
  auto& port = *s_->Port;
  port.SetDTR(false);
  port.SetRTS(false);
  port.SetOutSize(kOutSize);
  port.SetInSize(kInSize);
  port.SetAutoOpen(false);
  port.SetPromptForPort(true);
  port.SetParity(platform::TParity::pNone);
  port.SetDataBits(8);
  port.SetStopBits(1);
  port.OnPortClose = [this](platform::TComPort&) { OnPortClosed(); };
  // A network port may take seconds to open: the owner's event loop runs
  // meanwhile (the window repaints, a stop request is heard).
  port.SetOpenWaiter([this](const std::function<bool()>& done) {
    while (!done()) s_->Waits.Block(kOpenPollMs);
  });

  s_->Protocol = std::make_unique<xmodem::TTransferProtocol>();
  auto& protocol = *s_->Protocol;
  protocol.SetComPort(&port.Service());
  protocol.SetBlockCheckMethod(xmodem::TBlockCheckMethod::bcmCrc16);
  protocol.SetProtocolType(xmodem::TProtocolType::ptXmodem1K);
  protocol.OnProtocolFinish = [this](xmodem::TTransferProtocol&, int code) {
    OnTransferFinish(code);
  };

  port.SetLogSize(kLogSize);
  port.SetLogging(platform::TTraceLogState::tlOff);
  port.SetLogging(platform::TTraceLogState::tlClear);
}

TComQ418::~TComQ418() {
  // The engine goes first: it holds the port's service and the display.
  s_->Protocol.reset();
  s_->Port.reset();
  // The protocol was given only a raw pointer to this display, so the display may go only once the
  // protocol is gone.
  s_->StatusWindow.reset();
  ClearListing();
}

void TComQ418::SetStatusDisplay(std::unique_ptr<platform::ProgressDisplay> display) {
  // The protocol gets the new pointer first. The move on the next line destroys the previous
  // display, and by then the protocol no longer points to it.
  s_->Protocol->SetStatusDisplay(display.get());
  s_->StatusWindow = std::move(display);
}

void TComQ418::SetPortMap(platform::PortMap map) {
  // A second copy is kept because OpenPort looks the port up itself before it touches the port
  // object.
  s_->Ports = map;
  s_->Port->SetPortMap(std::move(map));
}

void TComQ418::SetDevicePath(std::string path) {
  if (path.empty()) {
    s_->DevicePath.reset();
  } else {
    s_->DevicePath = path;
  }
  s_->Port->SetDevicePath(std::move(path));
}

platform::TComPort& TComQ418::Port() { return *s_->Port; }
xmodem::TTransferProtocol& TComQ418::Protocol() { return *s_->Protocol; }

// --- error record ---------------------------------------------------------

void TComQ418::ClearError() {
  s_->ErrorCode = 0;
  s_->ErrorMessage.clear();
}

void TComQ418::SetError(std::int32_t code, const std::string& message) {
  s_->ErrorCode = code;
  s_->ErrorMessage = message;
}

void TComQ418::RaiseIfError() const {
  if (s_->ErrorCode != 0) throw EComQ418(s_->ErrorCode, s_->ErrorMessage);
}

// --- port -------------------------------------------------------------------

void TComQ418::OpenPort(int comNumber, int baud) {
  ClearError();
  // A device path stands for the port number it is opened under.
  platform::PortMap map = s_->Ports;
  // The override goes into a local copy, so it holds for this call's number only and leaves the
  // stored map as it was.
  if (s_->DevicePath) map.SetOverride(comNumber, *s_->DevicePath);
  // Number 0 is refused even when a device path is set. The check comes before ClosePort, so a bad
  // number leaves a port that is already open untouched.
  if (comNumber == 0 || !platform::TComPort::PortPresent(comNumber, map)) {
    SetError(4, "RS232 - Invalid Com Port");
    RaiseIfError();
  }
  ClosePort();
  s_->PortLost = false;
  auto& port = *s_->Port;
  port.SetComNumber(comNumber);
  port.SetBaud(static_cast<std::uint32_t>(baud));
  port.SetParity(platform::TParity::pNone);
  port.SetDataBits(8);
  port.SetStopBits(1);
  port.SetOpen(true);  // its own exception passes unchanged
  port.DiscardInput();
  port.DiscardOutput();
  SettleLine();
  // Set last, so an open or settle that throws does not mark a first command as due.
  s_->FirstCommand = true;
}

void TComQ418::ClosePort() {
  auto& port = *s_->Port;
  if (!port.Open()) return;
  // Cleared before the close is requested: OnPortClosed may run inside SetOpen, and clearing the
  // flag afterwards would wipe its signal and leave the loop below waiting.
  s_->PortClosed = false;
  s_->ClosingPort = true;
  // Resets ClosingPort on every way out, exceptions included. If it stayed set, a later hang-up
  // would not be recorded as a lost port.
  struct Done {
    State& s;
    ~Done() { s.ClosingPort = false; }
  } done{*s_};
  port.SetOpen(false);
  while (!s_->PortClosed) s_->Waits.Block(-1);
}

void TComQ418::OnPortClosed() {
  // ClosingPort is set only while ClosePort runs, so a close arriving at any other time was not
  // asked for by the link.
  if (!s_->ClosingPort) s_->PortLost = true;
  s_->PortClosed = true;
  s_->Waits.Wake();
}

bool TComQ418::PortLost() const { return s_->PortLost; }

std::uint16_t TComQ418::LineError() {
  if (!s_->Port->Open()) return 0;
  return s_->Port->LineErrorCode();
}

void TComQ418::SetLogName(const std::string& path) {
  s_->LogPath = path;
  s_->Port->SetLogName(path);
}

// --- command exchange ------------------------------------------------------

void TComQ418::SendCommand(const std::string& text) {
  // Nothing new goes to the device once the owner asked to stop.
  if (s_->Interrupted) throw EComQ418(50, "Stopped");
  s_->Ex.StartAnswer();
  try {
    auto& port = *s_->Port;
    port.DiscardInput();
    // The handler is in place before the bytes go out, so even an immediate answer is collected.
    port.OnTriggerAvail = [this](platform::TComPort&, std::size_t count) { OnAnswerData(count); };
    port.SendBytes(text + "\r\n");
  } catch (const std::exception& e) {
    // Port failures skip the error record and leave as code 50 with their own text, the same code
    // a stop request uses.
    throw EComQ418(50, e.what());
  }
}

void TComQ418::OnAnswerData(std::size_t count) {
  auto& port = *s_->Port;
  // Reading stops at the end of the answer even if count promises more; the InBuffUsed test covers
  // a buffer holding fewer bytes than announced.
  for (std::size_t i = 0; i < count && !s_->Ex.AnswerComplete && port.InBuffUsed() > 0; ++i) {
    TakeAnswerByte(s_->Ex, port.ReadByte());
  }
  s_->Waits.Wake();
}

// The deadline covers the whole answer and partial data does not extend it: with 500 ms, a wake at
// 120 ms that leaves the answer incomplete blocks again for at most 380 ms.
bool TComQ418::WaitAnswer(std::int64_t timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  for (;;) {
    const std::int64_t now = clock.elapsed();
    const bool expired = now >= timeoutMs || s_->Interrupted;
    if (expired || s_->Ex.AnswerComplete) {
      // Pending events are still handled once when no blocking is needed. An answer completed here
      // after expiry still counts as a time-out, because expired was fixed before.
      EventWait::ProcessPending();
    } else {
      s_->Waits.Block(timeoutMs - now);
    }
    if (s_->Ex.AnswerComplete || expired) return !expired;
  }
}

// Unlike WaitAnswer, the limit applies to the silence between lines, so a long listing may take
// far longer in total. With 1000 ms, a new line noticed at 900 ms moves the deadline to 1900 ms.
bool TComQ418::WaitListing(std::int64_t timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  std::int64_t start = 0;
  std::int32_t seen = s_->Ex.LinesParsed;
  for (;;) {
    const std::int64_t now = clock.elapsed();
    const bool expired = now - start >= timeoutMs || s_->Interrupted;
    if (s_->Ex.LinesParsed != seen) {
      seen = s_->Ex.LinesParsed;
      start = clock.elapsed();
    }
    if (expired || s_->Ex.AnswerComplete) {
      EventWait::ProcessPending();
    } else {
      // The clock is read again and may have passed the deadline since now was taken; the clamp
      // keeps the remainder from going negative, as ClosePort passes -1 to wait without a
      // deadline.
      s_->Waits.Block(std::max<std::int64_t>(0, start + timeoutMs - clock.elapsed()));
    }
    if (s_->Ex.AnswerComplete || expired) return !expired;
  }
}

// --- queries and delete -----------------------------------------------------

bool TComQ418::CheckFileMode() {
  ClearError();
  if (Ask("FMODE?", 750)) {
    if (!BeginsWith(s_->Ex.Answer, "OK")) SetError(2, s_->Ex.Answer);
  } else {
    SetError(1, "Time Out");
  }
  RaiseIfError();
  return true;
}

void TComQ418::GetVersion(std::string& text) {
  ClearError();
  // Emptied before asking, so a failed query leaves no old version with the caller.
  text.clear();
  if (Ask("VER", 500)) {
    if (BeginsWith(s_->Ex.Answer, "Q418")) {
      text = s_->Ex.Answer;
    } else {
      SetError(2, "Invalid version");
    }
  } else {
    SetError(1, "Time Out");
  }
  RaiseIfError();
}

std::int32_t TComQ418::NumericQuery(const std::string& command, std::int64_t timeoutMs) {
  ClearError();
  std::int32_t value = 0;
  if (Ask(command, timeoutMs)) {
    // Failure is told by the empty optional, not by a value, so 0 and negatives are valid results.
    // By the rules the fuzzer checks, "$FFFFFFFF" reads as -1, while "12 " is refused for its
    // trailing space.
    if (const auto n = ParseWholeNumber(s_->Ex.Answer)) {
      value = *n;
    } else {
      SetError(2, s_->Ex.Answer);
    }
  } else {
    SetError(1, "Time Out");
  }
  RaiseIfError();
  return value;
}

std::int32_t TComQ418::GetMemorySize() { return NumericQuery("SFSIZE", 500); }
std::int32_t TComQ418::GetMemoryFree() { return NumericQuery("SFFREE", 500); }
std::int32_t TComQ418::GetFileCount() { return NumericQuery("FNBR", 5000); }

void TComQ418::DeleteDeviceFile(const std::string& name) {
  ClearError();
  try {
    s_->Port->DiscardInput();
  } catch (const std::exception& e) {
    throw EComQ418(50, e.what());
  }
  // SendCommand ends the line with CR LF, so a control byte in the name could break the command in
  // two.
  if (!IsCommandSafeName(name)) {
    SetError(2, "Invalid file name : " + name);
    RaiseIfError();
  }
  // Not repeated: a delete whose answer was lost may have been done.
  if (Ask("DEL " + name, 1000, Repeat::Never)) {
    if (!BeginsWith(s_->Ex.Answer, "OK")) SetError(2, s_->Ex.Answer);
  } else {
    SetError(1, "Time Out");
  }
  RaiseIfError();
}

}  // namespace q418::link
