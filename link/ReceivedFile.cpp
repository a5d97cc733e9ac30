#include "link/ReceivedFile.h"

#include "platform/files/CarefulFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/file.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>
#include <vector>

namespace q418::link {

namespace {

using platform::SameFile;
using platform::UnlinkIfSame;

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

constexpr std::string_view kHiddenEnd = ".receiving";
constexpr std::size_t kTagLength = 8;

std::string RandomTag() {
  static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 gen(seed());
  std::uniform_int_distribution<int> pick(0, sizeof kDigits - 2);
  std::string tag(kTagLength, '0');
  for (auto& c : tag) c = kDigits[pick(gen)];
  return tag;
}

// Where no ".part" name can take the data, the hidden file ends in this
// instead, which the sweep of stale hidden files leaves alone.
constexpr std::string_view kKeptEnd = ".kept";
// "<target>.part", then ".part.1" to ".part.<this>".
constexpr int kMaxPartNumber = 99;

// Whether a name in a folder is one IncomingFile gives its hidden files.
bool IsHiddenReceiveName(std::string_view name) {
  // "." name "." tag ".receiving", the name at least one character long.
  if (name.size() < 3 + kTagLength + kHiddenEnd.size() || name.front() != '.' ||
      !name.ends_with(kHiddenEnd))
    return false;
  const std::string_view rest = name.substr(0, name.size() - kHiddenEnd.size());
  if (rest[rest.size() - kTagLength - 1] != '.') return false;
  return std::all_of(rest.end() - kTagLength, rest.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// The folder's entry for the new name reaches the disk too.
void FlushFolderOf(const std::string& path) {
  if (const int err = platform::FlushFolderOf(path); err != 0)
    ThrowErrno(err, "cannot flush the folder of " + path);
}

}  // namespace

void RemoveStaleHiddenFiles(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      if (IsHiddenReceiveName(e->d_name)) names.emplace_back(e->d_name);
    }
    ::closedir(dir);
  }
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  for (const std::string& name : names) {
    const std::string path = prefix + name;
    const int fd = RetryOnEintr(
        [&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0) continue;
    // A running get holds its lock until its file is installed or kept; a
    // file system without locks refuses the lock, and the file stays.
    struct stat held{};
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      UnlinkIfSame(path, held);
    ::close(fd);
  }
}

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
  RemoveStaleHiddenFiles(FolderPart(target_));
  const std::string name = FileNamePart(target_).substr(0, kNameInTemporary);
  const std::string prefix = FolderPart(target_) + "." + name + ".";
  for (int attempt = 0; fd_ < 0; ++attempt) {
    path_ = prefix + RandomTag() + std::string(kHiddenEnd);
    // Private until installed: the old file's mode comes only with the data.
    const int fd = RetryOnEintr([&] {
      return ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd < 0 && (errno != EEXIST || attempt == 100)) {
      const int err = errno;
      path_.clear();
      done_ = true;
      ThrowErrno(err, "cannot receive into " + target_);
    }
    if (fd < 0) continue;
    // Another get's sweep may have opened the new file before the lock was
    // taken here: it holds the lock, or it has removed the name already.
    // Either way the file is lost to this get; another name is tried.
    struct stat mine{}, named{};
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
    if (held && ::fstat(fd, &mine) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
        SameFile(mine, named)) {
      fd_ = fd;
    } else {
      ::close(fd);
    }
  }
}

IncomingFile::~IncomingFile() {
  // Left by an exception: data received is kept all the same; an empty file
  // is removed.
  if (!done_) {
    try {
      KeepPartial();
    } catch (...) {
    }
  }
  struct stat mine{};
  if (!done_ && ::fstat(fd_, &mine) == 0) UnlinkIfSame(path_, mine);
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
  const bool replaces =
      overwrite && ::lstat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  const mode_t mode = replaces ? old.st_mode & 07777 : platform::NewFileMode();
  if (::fchmod(fd_, mode) != 0) ThrowErrno(errno, "cannot set the mode of " + path_);
  if (RetryOnEintr([&] { return ::fsync(fd_); }) != 0) ThrowErrno(errno, "cannot write " + path_);
  if (overwrite) {
    if (::rename(path_.c_str(), target_.c_str()) != 0)
      ThrowErrno(errno, "cannot move the received file to " + target_);
  } else if (const int err = platform::MoveWithoutReplacing(path_, target_); err == EEXIST) {
    KeepPartial();
    return Outcome::TargetAppeared;
  } else if (err != 0) {
    ThrowErrno(err, "cannot move the received file to " + target_);
  }
  done_ = true;
  FlushFolderOf(target_);
  return Outcome::Installed;
}

int IncomingFile::TryKeepAs(const std::string& name) {
  const int err = platform::MoveWithoutReplacing(path_, name);
  if (err == 0) {
    kept_ = name;
    done_ = true;
  }
  return err;
}

std::string IncomingFile::KeepPartial() {
  if (done_) return kept_;
  struct stat mine{}, named{};
  // No data: nothing worth keeping. The destructor removes the empty file.
  if (::fstat(fd_, &mine) == 0 && mine.st_size == 0) return {};
  // The hidden name leads elsewhere now: that file is nobody's data to keep.
  if (::lstat(path_.c_str(), &named) != 0 || !SameFile(mine, named)) {
    done_ = true;
    return {};
  }
  RetryOnEintr([&] { return ::fsync(fd_); });
  const std::string part = target_ + ".part";
  for (int n = 0; n <= kMaxPartNumber && !done_; ++n) {
    const std::string name = n == 0 ? part : part + "." + std::to_string(n);
    // Taken: the next number. Anything else (a name too long, a folder that
    // refuses new names) would refuse the next ones too.
    if (TryKeepAs(name) != EEXIST) break;
  }
  if (!done_) {
    // The hidden file stays, under a name the sweep of stale ones leaves.
    const std::string stay = path_.substr(0, path_.size() - kHiddenEnd.size()) + std::string(kKeptEnd);
    if (TryKeepAs(stay) != 0) {
      kept_ = path_;
      done_ = true;
    }
  }
  // The data is kept whether or not its new name reaches the disk now.
  [[maybe_unused]] const int flushed = platform::FlushFolderOf(kept_);
  return kept_;
}

}  // namespace q418::link
