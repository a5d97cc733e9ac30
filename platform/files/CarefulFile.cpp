#include "platform/files/CarefulFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "platform/serial/PortError.h"

namespace q418::platform {

namespace {

int WriteAll(int fd, std::string_view contents) {
  for (std::size_t done = 0; done < contents.size();) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int FsyncRetry(int fd) {
  int rc;
  do rc = ::fsync(fd);
  while (rc < 0 && errno == EINTR);
  return rc < 0 ? errno : 0;
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

mode_t ModeFor(const std::string& path) {
  struct stat old{};
  if (::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) return old.st_mode & 07777;
  return NewFileMode();
}

// The file system has neither a no-replace move nor hard links: an empty file
// created exclusively takes the name, and the move then replaces exactly that
// file, after a check that nobody swapped it meanwhile.
int MoveOverPlaceholder(const std::string& from, const std::string& to) {
  int fd;
  do fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  struct stat placeholder{};
  const int statErr = ::fstat(fd, &placeholder) == 0 ? 0 : errno;
  ::close(fd);
  if (statErr != 0) {
    ::unlink(to.c_str());
    return statErr;
  }
  struct stat now{};
  if (::lstat(to.c_str(), &now) != 0 || !SameFile(now, placeholder) || now.st_size != 0)
    return EEXIST;  // someone else's file stands there now: leave it
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    UnlinkIfSame(to, placeholder);
    return err;
  }
  return 0;
}

}  // namespace

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void UnlinkIfSame(const std::string& path, const struct stat& mine) {
  struct stat now{};
  if (::lstat(path.c_str(), &now) == 0 && SameFile(now, mine)) ::unlink(path.c_str());
}

int FlushFolderOf(const std::string& path) {
  const int fd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = FsyncRetry(fd);
  ::close(fd);
  return err == EINVAL ? 0 : err;
}

mode_t NewFileMode() {
  // "Umask:" in the process's status (Linux 4.7 and later).
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    unsigned mask = 0;
    if (std::sscanf(line.c_str(), "Umask: %o", &mask) == 1) return 0666 & ~static_cast<mode_t>(mask);
  }
  return 0600;
}

int MoveWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (!FileSystemLacksOperation(errno)) return errno;
  // A second link fails on an existing name; then the first name goes.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (!FileSystemLacksOperation(errno)) return errno;
  return MoveOverPlaceholder(from, to);
}

int ReplaceFileContents(const std::string& path, std::string_view contents,
                        const std::string& tempPattern) {
  std::string temp = tempPattern.empty() ? path + ".XXXXXX" : tempPattern;
  // Created 0600 by mkostemp: the new contents are nobody else's to read
  // before the file has the mode of the one it replaces.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int err = ::fchmod(fd, ModeFor(path)) == 0 ? 0 : errno;
  if (err == 0) err = WriteAll(fd, contents);
  if (err == 0) err = FsyncRetry(fd);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return err;
  }
  return FlushFolderOf(path);
}

int ReadToEnd(int fd, std::string& out, std::size_t limit) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (out.size() + static_cast<std::size_t>(n) > limit) return EFBIG;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

int AppendToFile(const std::string& path, std::string_view contents) {
  int fd;
  do fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  int err = WriteAll(fd, contents);
  if (err == 0) err = FsyncRetry(fd);
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace q418::platform
