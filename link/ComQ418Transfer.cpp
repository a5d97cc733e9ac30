// File transfers: the "FILE" exchange around the XMODEM-1K component, the end
// answer, the counters and the failure log.
#include <QStringDecoder>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "link/ComQ418.h"
#include "link/ComQ418State.h"
#include "link/ReceivedFile.h"
#include "xmodem/Messages.h"

namespace q418::link {

namespace fs = std::filesystem;

namespace {

using platform::TTraceLogState;

bool IsFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Where the data of a get that did not install it went, for its message.
std::string KeptNote(const std::string& keptAt) {
  return keptAt.empty() ? std::string() : "; the received data is kept in " + keptAt;
}

}  // namespace

std::string TComQ418::DeviceNameFor(std::string_view localPath) {
  // The local name's characters (UTF-8 file names) as the device's own
  // single bytes, ISO 8859-1. A name that is not UTF-8 is taken as single
  // bytes already.
  const std::string bytes = FileNamePart(localPath);
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString local = utf8(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  if (utf8.hasError()) local = QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
  std::string name;
  for (const QChar ch : local) {
    if (ch.unicode() > 0xFF) return {};
    char c = static_cast<char>(ch.unicode());
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    name += c;
  }
  return name;
}

void TComQ418::DiscardInputIfOpen() {
  if (s_->Port->Open()) s_->Port->DiscardInput();
}

void TComQ418::StartTransferLog() {
  if (!LogErrors) return;
  s_->Port->SetLogging(TTraceLogState::tlOn);
  s_->Port->SetLogging(TTraceLogState::tlClear);
}

void TComQ418::EndTransferLog(const std::string& name) {
  auto& port = *s_->Port;
  const bool recording = port.Logging() == TTraceLogState::tlOn;
  if (s_->ErrorCode != 0) {
    if (recording) {
      port.AddLogEntry(name);
      port.AddLogEntry(s_->ErrorMessage);
      port.AddLogEntry("Com Version : 1.0.9.0");
      port.SetLogging(TTraceLogState::tlDump);
      port.SetLogging(TTraceLogState::tlClear);
    }
    RaiseIfError();
  }
  if (recording) port.SetLogging(TTraceLogState::tlClear);
}

void TComQ418::WaitTransferFinished() {
  while (!s_->TransferFinished) s_->Waits.Block(-1);
}

void TComQ418::SendFile(const std::string& localPath) {
  DiscardInputIfOpen();
  s_->FinishCode = 0;
  ClearError();
  StartTransferLog();

  std::string name;  // stays empty for a missing file, also in the log
  if (!IsFile(localPath)) {
    SetError(11, "Non-existent file selected");
  } else if (!IsCommandSafeName(FileNamePart(localPath))) {
    name = FileNamePart(localPath);
    SetError(2, "Invalid file name : " + name);
  } else {
    s_->TransferFinished = false;
    name = FileNamePart(localPath);
    const std::string deviceName = DeviceNameFor(localPath);
    // A character the device's single-byte names cannot hold.
    if (deviceName.empty()) SetError(2, "Invalid file name : " + name);
    if (s_->ErrorCode != 0) {
      // refused above
    } else if (!Ask("FILE " + deviceName + " W", 5000)) {
      SetError(1, "Time Out");
    } else if (!BeginsWith(s_->Ex.Answer, "OK")) {
      SetError(2, "Q418 Not Ready to receive : " + s_->Ex.Answer);
    } else {
      // AnswerComplete is still true: the handler stays idle while the
      // engine takes the line, until the finish handler collects again.
      s_->Port->OnTriggerAvail = [this](platform::TComPort&, std::size_t count) {
        OnAnswerData(count);
      };
      auto& protocol = *s_->Protocol;
      protocol.SetFileMask(localPath);
      // Exactly this file: a Linux file name may hold "*", "?" or "[", which
      // the engine's own search would take as a pattern.
      protocol.OnProtocolNextFile = [localPath](xmodem::TTransferProtocol&, std::string& file) {
        file = localPath;
      };
      protocol.BeginTransmit();
      protocol.OnProtocolNextFile = nullptr;
      WaitTransferFinished();
      if (s_->FinishCode != 0 || s_->EndAnswerState != 0) SetError(3, s_->TransferErrorText);
      ++SentFiles;
      SentErrors += protocol.ErrorTotal();
    }
  }
  EndTransferLog(name);
}

void TComQ418::GetFile(const std::string& deviceName, const std::string& localPath,
                       bool overwrite) {
  DiscardInputIfOpen();
  s_->FinishCode = 0;
  s_->TransferFinished = false;
  ClearError();
  StartTransferLog();

  if (!IsSafeDeviceName(deviceName)) {
    SetError(2, "Invalid file name : " + deviceName);
  } else if (Exists(localPath) && !overwrite) {
    // With overwrite the old file stays until the new one is complete.
    SetError(10, "Destination file is existing");
  }

  if (s_->ErrorCode == 0) {
    // Made before the device is asked, so a path the file system refuses
    // fails here, with nothing sent and nothing left behind.
    IncomingFile incoming(localPath);
    if (!Ask("FILE " + deviceName + " R", 5000)) {
      SetError(1, "Time Out");
    } else if (!BeginsWith(s_->Ex.Answer, "OK")) {
      SetError(2, s_->Ex.Answer);
    } else {
      auto& protocol = *s_->Protocol;
      // The hidden file exists already (it was made here): write into it.
      protocol.SetWriteFailAction(xmodem::TWriteFailAction::wfWriteAnyway);
      // The folder first: the engine joins a bare name to the folder in force.
      protocol.SetDestinationDirectory(FolderPart(localPath));
      protocol.SetFileName(incoming.Path());
      protocol.SetDisplayName(localPath);
      protocol.BeginReceive();
      WaitTransferFinished();
      protocol.SetDisplayName({});
      ++ReceivedFiles;
      ReceivedErrors += protocol.ErrorTotal();
      if (s_->FinishCode != 0) {
        SetError(3, s_->TransferErrorText + KeptNote(incoming.KeepPartial()));
      } else {
        try {
          if (incoming.Install(overwrite) == IncomingFile::Outcome::TargetAppeared)
            SetError(10, "Destination file is existing" + KeptNote(incoming.KeepPartial()));
        } catch (const std::system_error& e) {
          // e.what() names the step and the OS's reason; the note adds the data.
          throw std::runtime_error(e.what() + KeptNote(incoming.KeepPartial()));
        } catch (...) {
          incoming.KeepPartial();
          throw;
        }
      }
      // A bad or missing end answer still leaves the complete file in place.
      if (s_->ErrorCode == 0 && s_->EndAnswerState != 0) SetError(3, s_->TransferErrorText);
    }
  }
  EndTransferLog(deviceName);
}

void TComQ418::OnTransferFinish(int errorCode) {
  s_->FinishCode = errorCode;
  if (errorCode != 0) {
    s_->TransferErrorText =
        "Transmission ended : " + xmodem::FinishText(errorCode, s_->Protocol->FileName());
  } else {
    s_->Ex.StartAnswer();
    s_->EndAnswerState = 0;
    // The end answer may have come before this handler ran: it was announced
    // while the handler was idle and will not be announced again.
    OnAnswerData(s_->Port->InBuffUsed());
    if (WaitAnswer(1500)) {
      if (!BeginsWith(s_->Ex.Answer, "OK")) {
        s_->TransferErrorText = "File Transfert End Answer Error : " + s_->Ex.Answer;
        s_->EndAnswerState = 2;
      }
    } else if (EndAnswerTimeoutIsError) {
      s_->TransferErrorText = "File Transfert End Answer Time Out";
      s_->EndAnswerState = 1;
    }
  }
  DiscardInputIfOpen();
  s_->TransferFinished = true;
  s_->Waits.Wake();
}

bool TComQ418::LastTransferLocalFault() const { return xmodem::IsLocalFileFault(s_->FinishCode); }

bool TComQ418::TransferInProgress() const { return s_->Protocol->TransferBusy(); }

void TComQ418::AbortTransfer() { s_->Protocol->AbortTransfer(); }

void TComQ418::Interrupt() {
  s_->Interrupted = true;
  if (TransferInProgress()) AbortTransfer();
  s_->Waits.Wake();
}

bool TComQ418::StopRequested() {
  EventWait::ProcessPending();
  return s_->Interrupted;
}

}  // namespace q418::link
