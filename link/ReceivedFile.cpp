#include "link/ReceivedFile.h"

#include "platform/files/CarefulFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

namespace q418::link {

namespace {

[[noreturn]] void ThrowErrno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

template <typename Call>
auto RetryOnEintr(Call call) {
  decltype(call()) rc;
  do rc = call();
  while (rc < 0 && errno == EINTR);
  return rc;
}

// Longest part of the target's name that goes into the hidden file's name, so
// that a target name near the file system's limit still gets a hidden file.
constexpr std::size_t kNameInTemporary = 200;

std::string RandomTag() {
  static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 gen(seed());
  std::uniform_int_distribution<int> pick(0, sizeof kDigits - 2);
  std::string tag(8, '0');
  for (auto& c : tag) c = kDigits[pick(gen)];
  return tag;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Moves from to to unless to exists; false (errno EEXIST) when it does.
bool MoveWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) ThrowErrno(errno, "cannot move the received file to " + to);
  // A file system without the no-replace move: a second link, which fails on
  // an existing name, then the hidden name goes.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    ThrowErrno(errno, "cannot move the received file to " + to);
  }
  ::unlink(from.c_str());
  return true;
}

// The folder's entry for the new name reaches the disk too.
void FlushFolderOf(const std::string& path) {
  if (const int err = platform::FlushFolderOf(path); err != 0)
    ThrowErrno(err, "cannot flush the folder of " + path);
}

}  // namespace

std::string FileNamePart(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string FolderPart(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

void CutAtFirstCtrlZ(int fd, const std::string& pathForMessages) {
  std::array<unsigned char, 65536> buf{};
  off_t pos = 0;
  for (;;) {
    const ssize_t n = RetryOnEintr([&] { return ::pread(fd, buf.data(), buf.size(), pos); });
    if (n < 0) ThrowErrno(errno, "cannot read " + pathForMessages);
    if (n == 0) return;  // no 0x1A: unchanged
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[static_cast<std::size_t>(i)] == 0x1A) {
        if (RetryOnEintr([&] { return ::ftruncate(fd, pos + i); }) < 0)
          ThrowErrno(errno, "cannot truncate " + pathForMessages);
        return;
      }
    }
    pos += n;
  }
}

void CutAtFirstCtrlZ(const std::string& path) {
  const int fd = RetryOnEintr([&] { return ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) ThrowErrno(errno, "cannot open " + path);
  try {
    CutAtFirstCtrlZ(fd, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

IncomingFile::IncomingFile(std::string target) : target_(std::move(target)) {
  // The target's own name must be one the file system takes (length, folder).
  struct stat st{};
  if (::lstat(target_.c_str(), &st) != 0 && errno != ENOENT) {
    done_ = true;
    ThrowErrno(errno, "cannot receive into " + target_);
  }
  const std::string name = FileNamePart(target_).substr(0, kNameInTemporary);
  const std::string prefix = FolderPart(target_) + "." + name + ".";
  for (int attempt = 0; fd_ < 0; ++attempt) {
    path_ = prefix + RandomTag() + ".receiving";
    fd_ = RetryOnEintr([&] {
      return ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    });
    if (fd_ < 0 && (errno != EEXIST || attempt == 100)) {
      const int err = errno;
      path_.clear();
      done_ = true;
      ThrowErrno(err, "cannot receive into " + target_);
    }
  }
}

IncomingFile::~IncomingFile() {
  if (!done_) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
}

// The transfer wrote through the hidden name; the name must still lead to the
// file created here, or another file would be installed in its place.
void IncomingFile::CheckStillOurs() const {
  struct stat mine{}, named{};
  if (::fstat(fd_, &mine) != 0) ThrowErrno(errno, "cannot read " + path_);
  if (::lstat(path_.c_str(), &named) != 0) ThrowErrno(errno, "cannot read " + path_);
  if (!SameFile(mine, named)) ThrowErrno(EEXIST, "the received file was replaced: " + path_);
}

IncomingFile::Outcome IncomingFile::Install(bool overwrite) {
  CheckStillOurs();
  CutAtFirstCtrlZ(fd_, path_);
  struct stat old{};
  if (overwrite && ::lstat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    if (::fchmod(fd_, old.st_mode & 07777) != 0) ThrowErrno(errno, "cannot set the mode of " + path_);
  }
  if (RetryOnEintr([&] { return ::fsync(fd_); }) != 0) ThrowErrno(errno, "cannot write " + path_);
  if (overwrite) {
    if (::rename(path_.c_str(), target_.c_str()) != 0)
      ThrowErrno(errno, "cannot move the received file to " + target_);
  } else if (!MoveWithoutReplacing(path_, target_)) {
    KeepPartial();
    return Outcome::TargetAppeared;
  }
  done_ = true;
  FlushFolderOf(target_);
  return Outcome::Installed;
}

void IncomingFile::KeepPartial() {
  if (done_) return;
  struct stat mine{};
  const bool empty = ::fstat(fd_, &mine) == 0 && mine.st_size == 0;
  // No data: nothing worth keeping, and an older ".part" stays as it is. The
  // destructor removes the empty hidden file.
  if (empty) return;
  const std::string part = target_ + ".part";
  ::fsync(fd_);
  if (::rename(path_.c_str(), part.c_str()) != 0) return;  // e.g. a name too long: removed
  done_ = true;
  try {
    FlushFolderOf(part);
  } catch (const std::system_error&) {
    // The partial data is a courtesy; the get's own failure is reported.
  }
}

}  // namespace q418::link
