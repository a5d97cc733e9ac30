// The local file of a transfer, read and written through an 8192-byte window
// so that the disk sees large pieces while the line moves 128- or 1024-byte
// blocks. The transmitter reads with ReadSourceBlock (the last block is filled
// with 0x1A); the receiver writes with WriteTargetBlock. The state machines own
// fileOffset and advance it after each block; nothing here touches the line.
//
// Failures go to the host as negative errno values, or -101 (short write) and
// -103 (write with no file open); an existing target with wfWriteFail sets the
// skip status instead. Not thread-safe: the engine calls it under its lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "xmodem/Types.h"

namespace q418::xmodem {

inline constexpr std::size_t FileWindowSize = 8192;

class FileAccessHost {
 public:
  virtual ~FileAccessHost() = default;
  virtual void RecordError(int code) = 0;
  virtual void ClearError() = 0;
  // A status notification with Options 0, so the display shows the size.
  virtual void NotifyFileStatus() = 0;
  // The target exists and must not be written: status 4707, force-status.
  virtual void FileSkipped() = 0;
};

// Owns a file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; returns 0 or the errno of close.
  int Close();

 private:
  int fd_ = -1;
};

class TransferFile {
 public:
  explicit TransferFile(FileAccessHost& host) : host_(host) {}

  void OpenSource();
  // Copies `size` bytes at fileOffset into block (0x1A past the end of the
  // file); lowers size to the file bytes it holds; true for the last block.
  bool ReadSourceBlock(std::uint8_t* block, std::int64_t& size);
  void CloseSource();

  void OpenTarget();
  // Stores size bytes at fileOffset; true on failure.
  bool WriteTargetBlock(const std::uint8_t* data, std::int64_t size);
  void CloseTarget();

  bool IsOpen() const { return fileOpen_; }

  std::string path;
  std::int64_t fileOffset = 0;
  std::int64_t fileLength = 0;
  std::time_t fileDate = 0;
  TWriteFailAction writeFailAction = TWriteFailAction::wfWriteRename;

 private:
  bool FlushWindow();  // writes the window up to fileOffset; false on failure

  FileAccessHost& host_;
  UniqueFd fd_;
  bool fileOpen_ = false;
  std::vector<std::uint8_t> window_;
  std::int64_t windowStart_ = 0;
  std::int64_t windowEnd_ = 0;
  std::int64_t lastOffset_ = 0;
  bool endOfData_ = false;
  std::int64_t endOfDataOffset_ = 0;
};

}  // namespace q418::xmodem
