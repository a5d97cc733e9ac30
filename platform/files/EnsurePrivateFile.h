// Makes sure a file exists that, when this call creates it, only its owner
// may read or write (0600), before a library that would create it with the
// umask's default opens it by name. A symbolic link at the name is refused,
// never followed. Header-only, so that libraries without Qt (the service's
// audit trail) use it without linking the platform library.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace q418::platform {

// 0 when the file exists (made now, or there before with whatever mode its
// owner gave it), else the errno. A file made now has its name flushed to
// disk with the folder, so it survives a power cut.
inline int EnsurePrivateFile(const std::filesystem::path& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno != EEXIST) return errno;
    // There already: open it once to tell a file from a link or a folder.
    do fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  }
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (err != 0) return err;
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  do fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  err = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;  // some file systems cannot flush a folder
  ::close(fd);
  return err;
}

}  // namespace q418::platform
