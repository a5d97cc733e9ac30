// One job at a time in a backup folder. Two backups into one folder at once
// (two machines, two operators) would mix their files under one manifest;
// the second job is refused while the first holds the lock, with the first
// one's process id in the message. The lock is the kernel's (flock), so it
// ends with its process, however that ends; the lock file is removed when
// the job ends and a leftover one is taken over.
#pragma once

#include <string>

namespace q418::archive {

// The lock file's name; hidden, so never taken for a device file.
inline constexpr const char* kFolderLockName = ".q418-job.lock";

class FolderLock {
 public:
  // Takes the lock of folder (which must exist); throws ArchiveError when
  // another process holds it, std::system_error when it cannot be made.
  explicit FolderLock(const std::string& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace q418::archive
