// TTransferProtocol: moves one file's contents over a serial port with
// XMODEM-1K (CRC-16, 1024-byte blocks, 128-byte and checksum fallbacks).
//
// Contract for the owner (the device link):
// - Create it on the owner thread, which must run a Qt event loop: progress
//   and the finish event are delivered there.
// - Set ComPort, BlockCheckMethod, ProtocolType (ptXmodem1K), StatusDisplay
//   and OnProtocolFinish once; FileMask (send) or FileName and
//   DestinationDirectory (receive) per transfer.
// - BeginTransmit/BeginReceive return at once; the transfer runs as steps on
//   the port service's threads; OnProtocolFinish fires exactly once per
//   started transfer on the owner thread, 0 = success, else a negative code.
// - The engine never throws out of a step; only a missing ComPort throws (-1005).
// - Steps wait for the owner thread at most 1000 ms per notification, so a
//   busy owner slows a transfer but never hangs it.
// - Local paths use '/': a FileName with a '/' is a path, a bare name goes
//   into DestinationDirectory. Paths are never upper-cased on this platform
//   (the UpcaseFileNames flag is kept): a case-sensitive file system would
//   otherwise send or receive another file.
// - The port must outlive the component, or be reset with SetComPort(nullptr)
//   while no transfer runs.
#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/serial/PortService.h"
#include "platform/ProgressDisplay.h"
#include "xmodem/Types.h"

namespace q418::xmodem {

class TTransferProtocol;
using ProtocolFinishProc = std::function<void(TTransferProtocol& cp, int errorCode)>;
using ProtocolStatusProc = std::function<void(TTransferProtocol& cp, std::uint16_t options)>;
using ProtocolCodeProc = std::function<void(TTransferProtocol& cp, int code)>;
using ProtocolAcceptProc = std::function<void(TTransferProtocol& cp, bool& accept, std::string& fname)>;
using ProtocolNextFileProc = std::function<void(TTransferProtocol& cp, std::string& fname)>;

class TTransferProtocol : public QObject {
  Q_OBJECT
 public:
  explicit TTransferProtocol(QObject* owner = nullptr);
  ~TTransferProtocol() override;

  void SetComPort(platform::PortService* port);
  void SetProtocolType(TProtocolType type);
  TProtocolType ProtocolType() const;
  void SetBlockCheckMethod(TBlockCheckMethod method);
  TBlockCheckMethod BlockCheckMethod() const;
  void SetStatusDisplay(platform::ProgressDisplay* display);

  void SetFileMask(const std::string& mask);
  std::string FileMask() const;
  void SetFileName(const std::string& name);
  std::string FileName() const;
  void SetDestinationDirectory(const std::string& dir);
  std::string DestinationDirectory() const;
  // The name the progress display shows instead of the path being written
  // (the target of a get that writes into a hidden file); empty: the path.
  void SetDisplayName(const std::string& name);
  void SetUpcaseFileNames(bool on);  // kept; paths are not upper-cased here
  void SetWriteFailAction(TWriteFailAction action);

  ProtocolFinishProc OnProtocolFinish;
  // Optional; all raised on the owner thread.
  ProtocolStatusProc OnProtocolStatus;  // options: 1 first, 2 last, 0 update
  ProtocolCodeProc OnProtocolError;
  ProtocolCodeProc OnProtocolLog;  // 0..6, see the log codes
  ProtocolAcceptProc OnProtocolAccept;
  ProtocolNextFileProc OnProtocolNextFile;

  void BeginTransmit();
  void BeginReceive();
  void AbortTransfer();

  bool TransferBusy() const;
  std::uint32_t ErrorTotal() const;
  std::uint32_t BlockErrorCount() const;
  std::int64_t FileBytes() const;
  std::int64_t BytesDone() const;
  std::int64_t BytesLeft() const;
  std::int64_t CurrentBlockSize() const;
  std::int64_t TicksElapsed() const;
  std::int64_t SecondsFor(std::int64_t bytes) const;
  std::int64_t LineBps() const;
  int StatusCode() const;
  static std::string StatusText(int code);

  // Text for a finish or status code; the OS's text for codes not in the table.
  static std::string MessageForCode(int code);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q418::xmodem
