#include "archive/FolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "archive/ArchiveJobs.h"
#include "platform/files/CarefulFile.h"

namespace q418::archive {

namespace {

// The process id the holder wrote, as text ("?" when it has not yet).
std::string HolderOf(int fd) {
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  platform::ReadToEnd(fd, text, 32);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "?" : text;
}

}  // namespace

FolderLock::FolderLock(const std::string& folder) : path_(folder + "/" + kFolderLockName) {
  for (;;) {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot lock " + folder);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err == EWOULDBLOCK) {
        const std::string holder = HolderOf(fd);
        ::close(fd);
        throw ArchiveError(folder + " is in use by another backup or restore (process " + holder +
                           "): one job at a time in a folder; wait for it to end");
      }
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "cannot lock " + folder);
    }
    // The holder before may have removed the file between our open and our
    // lock: the lock is only ours when it is on the file the name leads to.
    struct stat mine {}, named {};
    if (::fstat(fd, &mine) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
        platform::SameFile(mine, named)) {
      const std::string pid = std::to_string(::getpid()) + "\n";
      if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const auto written = ::pwrite(fd, pid.data(), pid.size(), 0);
      }
      fd_ = fd;
      return;
    }
    ::close(fd);
  }
}

FolderLock::~FolderLock() {
  // Removed while still held, so that nobody locks the old file after us.
  ::unlink(path_.c_str());
  ::close(fd_);
}

}  // namespace q418::archive
