// The seam between a running transfer and whatever shows its progress: the
// window's "Protocol Status" dialog, a text line of the command-line tool, or
// nothing. The transfer engine fills a snapshot; the display only formats it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace q418::platform {

struct TransferSnapshot {
  std::string protocolName;     // "Xmodem1K"
  std::string blockCheckName;   // "Crc16" or "Checksum"
  std::string fileName;         // full path; the display shortens it
  std::int64_t fileBytes = 0;
  std::int64_t blockSize = 0;   // CurrentBlockSize
  std::int64_t bytesDone = 0;
  std::int64_t bytesLeft = 0;
  std::uint32_t blockErrors = 0;
  std::uint32_t totalErrors = 0;
  std::int64_t estimatedSeconds = 0;  // SecondsFor(fileBytes)
  std::int64_t elapsedTicks = 0;
  std::int64_t remainingSeconds = 0;  // SecondsFor(bytesLeft)
  std::int64_t initialPosition = 0;
  std::int64_t lineBps = 0;           // characters per second x 10
  std::string statusText;
};

enum class ProgressPhase : std::uint16_t { Update = 0, First = 1, Last = 2 };

class ProgressDisplay {
 public:
  virtual ~ProgressDisplay() = default;
  // Called on the owner thread: First shows the display, Last hides it.
  virtual void UpdateDisplay(const TransferSnapshot& snapshot, ProgressPhase phase) = 0;
  // The engine sets this; the display calls it when the operator cancels.
  std::function<void()> onCancel;
};

}  // namespace q418::platform
