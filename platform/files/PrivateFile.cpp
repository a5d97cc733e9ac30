#include "platform/files/PrivateFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/PosixFd.h"
#include "platform/files/CarefulFile.h"

namespace q418::platform {

namespace {

// Makes sure a regular file stands at path with no permission for group and
// others, so that ReplaceFileContents (which keeps the mode of the file it
// replaces) writes the secrets into an owner-only file.
int EnsureOwnerOnly(const std::string& path) {
  const int fd = RetryEintr([&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  });
  if (fd >= 0) {
    ::close(fd);
    return 0;
  }
  if (errno != EEXIST) return errno;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return 0;  // a folder: the rename fails
  return ::chmod(path.c_str(), st.st_mode & 0700) == 0 ? 0 : errno;
}

}  // namespace

int ReplacePrivateFileContents(const std::string& path, std::string_view contents) {
  // A link planted at the name is replaced, never followed: it goes first,
  // so that the file in its place is created owner-only.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(path.c_str()) != 0)
    return errno;
  if (const int err = EnsureOwnerOnly(path); err != 0) return err;
  return ReplaceFileContents(path, contents);
}

int ReadFileVersion(const std::string& path, FileVersion& version) {
  struct stat st {};
  version = FileVersion{};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  version.exists = true;
  version.device = static_cast<std::uint64_t>(st.st_dev);
  version.inode = static_cast<std::uint64_t>(st.st_ino);
  version.size = static_cast<std::int64_t>(st.st_size);
  version.modifiedNs =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return 0;
}

ExclusiveFileLock::ExclusiveFileLock(const std::string& lockPath) {
  fd_ = RetryEintr(
      [&] { return ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); });
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + lockPath);
  if (RetryEintr([&] { return ::flock(fd_, LOCK_EX); }) != 0) {
    const int err = errno;
    ::close(fd_);
    throw std::system_error(err, std::generic_category(), "cannot lock " + lockPath);
  }
}

ExclusiveFileLock::~ExclusiveFileLock() {
  ::close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace q418::platform
