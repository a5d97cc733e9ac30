// The private fields of TComQ418, shared by the files that implement it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "link/ComQ418.h"
#include "link/EventWait.h"
#include "link/Exchange.h"
#include "platform/serial/PortMap.h"

namespace q418::link {

struct TComQ418::State {
  QObject* Owner = nullptr;
  QCoreApplication* App = nullptr;
  std::unique_ptr<platform::ProgressDisplay> StatusWindow;
  std::unique_ptr<platform::TComPort> Port;
  std::unique_ptr<xmodem::TTransferProtocol> Protocol;

  std::int32_t ListingReported = 0;  // entries last told to OnListingProgress
  Exchange Ex;  // AnswerComplete, Answer, listing flags, LinesParsed, Entries
  bool PortClosed = false;
  bool ClosingPort = false;  // ClosePort is waiting for the close event
  bool PortLost = false;     // the port closed without ClosePort
  bool Interrupted = false;  // Interrupt was called: waits end, no new command
  bool FirstCommand = false;  // no command sent since OpenPort
  std::chrono::steady_clock::time_point LastLineByte;  // SettleLine: the latest byte dropped
  std::string TransferErrorText;
  bool TransferFinished = false;
  std::int32_t FinishCode = 0;
  std::int32_t EndAnswerState = 0;  // 0 good or not required, 1 timed out, 2 wrong
  std::int32_t ErrorCode = 0;
  std::string ErrorMessage;
  std::string LogPath;

  platform::PortMap Ports = platform::PortMap::Default();
  std::optional<std::string> DevicePath;

  EventWait Waits;
};

}  // namespace q418::link
