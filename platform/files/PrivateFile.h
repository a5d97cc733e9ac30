// A small file of secrets that several processes share: the service reads
// it, commands run beside it change it. It is only ever readable by its
// owner (0600), replaced as a whole (see CarefulFile.h), and writers take
// turns through a lock file beside it, so that two commands run at once do
// not lose each other's change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace q418::platform {

// Replaces the file's contents atomically and durably; the file is left
// 0600 whether it is new (created exclusively with that mode first) or
// existed with wider permissions. 0 or the errno of the step that failed.
int ReplacePrivateFileContents(const std::string& path, std::string_view contents);

// What tells one version of a file from the next: a replaced file has a new
// inode, an edited one a new time or size.
struct FileVersion {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;
  bool operator==(const FileVersion&) const = default;
};

// 0 (a missing file gives exists = false) or the errno of the stat.
int ReadFileVersion(const std::string& path, FileVersion& version);

// Holds an exclusive lock (flock) on lockPath, created 0600 when missing,
// until destroyed. Blocks while another process holds it. Throws
// std::system_error when the file cannot be opened or locked.
class ExclusiveFileLock {
 public:
  explicit ExclusiveFileLock(const std::string& lockPath);
  ~ExclusiveFileLock();
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace q418::platform
