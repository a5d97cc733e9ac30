// TComQ418: the program's one path to the Q418.
//
// Owns the serial port, the XMODEM-1K transfer component and the progress
// display. Every operation runs on the owner (GUI) thread and is synchronous
// for its caller; its waits block in the Qt event loop (no busy polling) until
// the next event or the deadline, so answers, progress and user input are
// handled while they wait. Each failing operation raises one EComQ418 with a
// code and a message after its own clean-up.
#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial/ComPort.h"
#include "platform/ProgressDisplay.h"
#include "xmodem/TransferProtocol.h"

class QCoreApplication;

namespace q418::link {

class EComQ418 : public std::runtime_error {
 public:
  EComQ418(std::int32_t code, const std::string& message)
      : std::runtime_error(message), Code(code) {}
  std::int32_t Code;
};

// One entry of the Q418's file list, as the link holds it.
struct DirEntry {
  std::string Name;     // at most 20 characters
  std::string Ext;      // at most 3 characters
  std::string Content;  // at most 30 characters
};

// One entry as handed out to the caller.
struct TQ418FileInfo {
  std::string Name;
  std::string Ext;
  std::string Content;
};

class TComQ418 : public QObject {
  Q_OBJECT
 public:
  TComQ418(QObject* owner, QCoreApplication* app);
  ~TComQ418() override;

  // Part of the link's public state: statistics and the two transfer options.
  std::uint32_t SentFiles = 0;
  std::uint32_t SentErrors = 0;
  std::uint32_t ReceivedFiles = 0;
  std::uint32_t ReceivedErrors = 0;
  bool LogErrors = false;
  bool EndAnswerTimeoutIsError = true;

  // The progress display shown during transfers (the window's "Protocol
  // Status", the command-line progress line); the link owns it.
  void SetStatusDisplay(std::unique_ptr<platform::ProgressDisplay> display);
  // Port-number resolution and a device path (or network port URL) that
  // stands for the port number OpenPort is given; an empty path goes back to
  // the port map.
  void SetPortMap(platform::PortMap map);
  void SetDevicePath(std::string path);

  // Opens the port and clears the line of a transfer that may still run on
  // the device (a program killed mid-transfer leaves one behind): it sends
  // the cancel sequence and drops what comes until the line is quiet, which
  // on a quiet line costs a few tens of milliseconds. Should the first
  // command after it still get no answer (the device may drop what comes
  // while it settles after the cancel), the line is cleared once more and a
  // command that changes nothing on the device is sent again.
  void OpenPort(int comNumber, int baud);
  void ClosePort();
  // True when the port was closed by the port service itself (the device hung
  // up or vanished: cable, adapter, power) rather than by ClosePort; cleared
  // by the next OpenPort. The failing operation reports its own code and
  // text; this tells the caller why the line went away.
  bool PortLost() const;
  std::uint16_t LineError();
  void SetLogName(const std::string& path);

  // Queries and delete.
  bool CheckFileMode();
  void GetVersion(std::string& text);
  std::int32_t GetMemorySize();
  std::int32_t GetMemoryFree();
  std::int32_t GetFileCount();
  void DeleteDeviceFile(const std::string& name);

  // Listing.
  void ReadListing(std::int32_t filterNumber);
  std::int32_t ListingCount() const;
  void GetListingItem(std::int32_t index, TQ418FileInfo& info) const;  // std::out_of_range
  void SortListing(int column, int direction);
  void ClearListing();
  // Called on the owner thread while a listing arrives, with the number of
  // entries taken so far, whenever it grows: for a display that tells the
  // operator the listing is moving.
  std::function<void(std::int32_t entries)> OnListingProgress;

  // Transfers.
  void SendFile(const std::string& localPath);
  // Receives into a fresh file beside localPath and moves it over localPath
  // only once the transfer has ended well (cut at its first 0x1A first), so
  // an existing file is never damaged: with overwrite it is replaced only
  // then. Received data is never deleted: a failed transfer, or a file that
  // appeared at localPath meanwhile (without overwrite), leaves the data as
  // "<localPath>.part" (or ".part.1", ... when that name is taken), and the
  // error's message says where.
  // A device name that could leave the folder ("/" or NUL in it, ".", "..",
  // empty) or that holds a control byte fails with code 2 "Invalid file
  // name : <name>" before anything is sent or written. SendFile and
  // DeleteDeviceFile refuse names with control bytes the same way.
  void GetFile(const std::string& deviceName, const std::string& localPath, bool overwrite);
  // True when the last transfer ended on a fault of the local file (a full
  // disk, a refused write), not of the line: another try would meet it again.
  bool LastTransferLocalFault() const;
  bool TransferInProgress() const;
  // Aborts a running transfer (the progress display's Cancel does the same).
  void AbortTransfer();
  // For a program that is asked to end (a signal): aborts a running transfer
  // the normal way, ends the current wait at once, and from then on every
  // wait ends at once and no further command is sent (code 50, "Stopped").
  // There is no way back: the caller closes the port and ends. A received
  // file whose data is complete is still installed.
  void Interrupt();
  // Handles the owner thread's pending events first, where a stop asked for
  // by a signal may still wait, then tells whether Interrupt was called: for
  // a program that checks between two files.
  bool StopRequested();

  // Comparators: -1, 0 or +1.
  static int CompareByName(const DirEntry* a, const DirEntry* b);
  static int CompareByExt(const DirEntry* a, const DirEntry* b);
  static int CompareByContent(const DirEntry* a, const DirEntry* b);
  static int CompareByNameDesc(const DirEntry* a, const DirEntry* b);
  static int CompareByExtDesc(const DirEntry* a, const DirEntry* b);
  static int CompareByContentDesc(const DirEntry* a, const DirEntry* b);

  // Whole-number rules of the numeric queries; nullopt for a bad number.
  static std::optional<std::int32_t> ParseWholeNumber(std::string_view text);
  // A DirEntry cut from one listing line.
  static DirEntry CutListingLine(std::string_view line);
  // False for a device name that would leave the folder it is stored in
  // ("/" or NUL inside, ".", "..", empty); GetFile refuses such names.
  static bool IsSafeDeviceName(std::string_view name);
  // No byte below 0x20 and no 0x7F: a name that can stand in a command line.
  static bool IsCommandSafeName(std::string_view name);
  // The device name SendFile puts in its "FILE" command for a local path: the
  // file name without its folder, letters a to z upper-cased.
  static std::string DeviceNameFor(std::string_view localPath);

  // For tests and tools: the port and the transfer component.
  platform::TComPort& Port();
  xmodem::TTransferProtocol& Protocol();

 private:
  void ClearError();
  void SetError(std::int32_t code, const std::string& message);
  void RaiseIfError() const;  // EComQ418 from the error record, if set

  void SendCommand(const std::string& text);
  bool WaitAnswer(std::int64_t timeoutMs);
  // SendCommand and WaitAnswer, with the recovery of the first command after
  // an open (see OpenPort); a command that changes something on the device
  // (DEL) passes repeat = false.
  enum class Repeat { IfFirstTimesOut, Never };
  bool Ask(const std::string& command, std::int64_t timeoutMs,
           Repeat repeat = Repeat::IfFirstTimesOut);
  // Cancels a transfer the device may still run and drains the line until it
  // is quiet (ComQ418Settle.cpp).
  void SettleLine();
  bool WaitListing(std::int64_t timeoutMs);
  std::int32_t NumericQuery(const std::string& command, std::int64_t timeoutMs);

  void OnAnswerData(std::size_t count);
  void OnListingData(std::size_t count);
  void OnPortClosed();
  void OnTransferFinish(int errorCode);

  void DiscardInputIfOpen();
  void StartTransferLog();
  void EndTransferLog(const std::string& name);  // dumps and raises on failure
  void WaitTransferFinished();

  struct State;  // every private field of the link
  std::unique_ptr<State> s_;
};

}  // namespace q418::link
