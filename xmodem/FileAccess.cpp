/*
 * Carries a file to or from the line in blocks, through one window in memory that covers file
 * offsets windowStart_ to windowEnd_. When sending, ReadSourceBlock refills the window whenever a
 * block runs past its end; when receiving, WriteTargetBlock fills it and FlushWindow puts it on
 * disk. An open comes first, then block calls with the caller moving fileOffset on after each,
 * then the matching close. fileOpen_ is set only once an open has succeeded.
 */
#include "xmodem/FileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace q418::xmodem {
namespace {

int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads until count bytes came or the file ends; -1 with errno on failure.
ssize_t PreadFull(int fd, std::uint8_t* buf, std::size_t count, off_t pos) {
  // pread may return less than asked before the end of the file, so the loop goes on until it
  // returns 0. A short total therefore means end of file, which ReadSourceBlock relies on.
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd, buf + got, count - got, pos + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

ssize_t PwriteOnce(int fd, const std::uint8_t* buf, std::size_t count, off_t pos) {
  ssize_t n;
  do n = ::pwrite(fd, buf, count, pos);
  while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { Close(); }

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  // close is not retried on EINTR: on Linux the descriptor is gone either way.
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc < 0 ? errno : 0;
}

void TransferFile::OpenSource() {
  host_.ClearError();
  if (fileOpen_) return;
  if (path.empty()) {
    host_.RecordError(-2);
    return;
  }
  window_.assign(FileWindowSize, 0);
  // No mandatory write-lock exists for a plain read here; other writers are
  // not kept out.
  const int fd = OpenRetry(path.c_str(), O_RDONLY);
  if (fd < 0) {
    // errno is saved first because freeing the window may change it.
    const int err = errno;
    window_ = {};
    host_.RecordError(-err);
    return;
  }
  fd_ = UniqueFd(fd);
  struct stat st{};
  if (::fstat(fd, &st) == 0) {
    fileLength = st.st_size;
    fileDate = st.st_mtime;
  } else {
    fileLength = 0;
  }
  host_.NotifyFileStatus();
  fileOffset = windowStart_ = windowEnd_ = lastOffset_ = 0;
  endOfData_ = false;
  fileOpen_ = true;
}

bool TransferFile::ReadSourceBlock(std::uint8_t* block, std::int64_t& size) {
  if (fileOffset >= fileLength) {
    size = 0;
    return true;
  }
  // Moving windowEnd_ to fileOffset empties the window and forces a fresh read after a jump ahead
  // or back. Sending the last block again leaves fileOffset equal to lastOffset_, so it is still
  // served from memory.
  if (fileOffset > windowEnd_ || fileOffset < lastOffset_) windowEnd_ = fileOffset;
  // Bytes already read move to the front and new ones are read in behind them. At offset 7680 with
  // size 1024 and a window ending at 8192, keep is 512, 7680 bytes are read from 8192 on, and the
  // window then covers 7680 to 15872.
  if (fileOffset + size > windowEnd_) {
    const std::int64_t keep = windowEnd_ - fileOffset;
    if (keep > 0)
      std::memmove(window_.data(), window_.data() + (fileOffset - windowStart_),
                   static_cast<std::size_t>(keep));
    const std::size_t kept = static_cast<std::size_t>(std::max<std::int64_t>(keep, 0));
    const std::size_t want = FileWindowSize - kept;
    const ssize_t got = PreadFull(fd_.Get(), window_.data() + kept, want,
                                  static_cast<off_t>(windowEnd_));
    if (got < 0) {
      host_.RecordError(-errno);
      size = 0;
      return true;
    }
    windowStart_ = fileOffset;
    windowEnd_ = fileOffset + static_cast<std::int64_t>(FileWindowSize);
    if (static_cast<std::size_t>(got) < want) {
      endOfDataOffset_ = windowStart_ + static_cast<std::int64_t>(kept) + got;
      std::fill(window_.begin() + static_cast<std::ptrdiff_t>(kept) + got, window_.end(), 0x1A);
      endOfData_ = true;
    } else {
      endOfData_ = false;
    }
  }
  std::memcpy(block, window_.data() + (fileOffset - windowStart_), static_cast<std::size_t>(size));
  lastOffset_ = fileOffset;
  // For a file of 1500 bytes the block at 1024 reaches past endOfDataOffset_, so size drops from
  // 1024 to 476 and the other 548 bytes are 0x1A. A file of exactly 8192 bytes gives no short
  // read, so its end shows only on the next call, as size 0.
  if (endOfData_ && fileOffset + size >= endOfDataOffset_) {
    size = endOfDataOffset_ - fileOffset;
    return true;
  }
  return false;
}

void TransferFile::CloseSource() {
  if (!fileOpen_) return;
  fd_.Close();
  window_ = {};
  fileOpen_ = false;
}

void TransferFile::OpenTarget() {
  window_.assign(FileWindowSize, 0);
  bool exists = false;
  {
    // Never through a symbolic link, and never blocking on a FIFO.
    const int probe = OpenRetry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (probe >= 0) {
      exists = true;
      ::close(probe);
    } else if (errno != ENOENT) {
      const int err = errno;
      window_ = {};
      host_.RecordError(-err);
      return;
    }
  }
  if (exists && writeFailAction == TWriteFailAction::wfWriteFail) {
    host_.FileSkipped();
    window_ = {};
    return;
  }
  if (exists && writeFailAction == TWriteFailAction::wfWriteRename) {
    // Same folder, the name's first character replaced by '$'.
    const std::size_t slash = path.rfind('/');
    // Without a slash the name starts at 0; in/data.txt becomes in/$ata.txt.
    const std::size_t first = slash == std::string::npos ? 0 : slash + 1;
    if (first < path.size()) path[first] = '$';
  }
  host_.NotifyFileStatus();
  // A new file is created exclusively: a file that appears at the path after
  // the probe is never truncated, and a link planted there is never followed.
  const int create = exists ? O_CREAT | O_TRUNC : O_CREAT | O_EXCL;
  const int fd = OpenRetry(path.c_str(), O_WRONLY | O_NOFOLLOW | create, 0666);
  if (fd < 0) {
    const int err = errno;
    window_ = {};
    host_.RecordError(-err);
    return;
  }
  fd_ = UniqueFd(fd);
  // The window starts at 0 but fileOffset is not reset here, so the caller must have it at 0
  // before the first write.
  windowStart_ = 0;
  lastOffset_ = 0;
  windowEnd_ = static_cast<std::int64_t>(FileWindowSize);
  fileOpen_ = true;
}

bool TransferFile::FlushWindow() {
  // Only bytes below fileOffset are written, so a block counts once the caller has moved
  // fileOffset past it.
  const std::int64_t count = fileOffset - windowStart_;
  if (count <= 0) return true;
  const ssize_t n = PwriteOnce(fd_.Get(), window_.data(), static_cast<std::size_t>(count),
                               static_cast<off_t>(windowStart_));
  if (n < 0) {
    host_.RecordError(-errno);
    return false;
  }
  if (n < count) {
    host_.RecordError(-101);
    return false;
  }
  return true;
}

bool TransferFile::WriteTargetBlock(const std::uint8_t* data, std::int64_t size) {
  host_.ClearError();
  if (!fileOpen_) {
    host_.RecordError(-103);
    return true;
  }
  // With 1024-byte blocks the ninth, at offset 8192, would end at 9216, so the first 8192 bytes
  // are written out and the window moves to 8192.
  if (fileOffset + size > windowEnd_) {
    if (!FlushWindow()) return true;
    windowStart_ = fileOffset;
    windowEnd_ = fileOffset + static_cast<std::int64_t>(FileWindowSize);
    lastOffset_ = fileOffset;
  }
  std::memcpy(window_.data() + (fileOffset - windowStart_), data, static_cast<std::size_t>(size));
  lastOffset_ += size;
  return false;
}

void TransferFile::CloseTarget() {
  if (!fileOpen_) return;
  // Comes before fstat so that fileLength includes the last, partly filled window.
  FlushWindow();
  struct stat st{};
  if (::fstat(fd_.Get(), &st) == 0) {
    fileLength = st.st_size;
    fileDate = st.st_mtime;
  }
  if (const int err = fd_.Close(); err != 0) host_.RecordError(-err);
  window_ = {};
  fileOpen_ = false;
}

}  // namespace q418::xmodem
