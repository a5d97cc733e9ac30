// An empty file in the system's temporary folder that only its owner may
// read or write (0600), created under a fresh name so nothing planted there
// beforehand is opened. Header-only, so that libraries without Qt (the
// service's HTTP server streams uploads into such files) use it without
// linking the platform library.
#pragma once

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace q418::platform {

struct PrivateTempFile {
  int fd = -1;  // the caller's to close
  std::string path;
};

// Throws std::system_error when the folder is not writable.
inline PrivateTempFile CreatePrivateTempFile(const std::string& prefix) {
  std::error_code ec;
  auto folder = std::filesystem::temp_directory_path(ec);
  if (ec) folder = "/tmp";
  PrivateTempFile file;
  file.path = (folder / (prefix + "XXXXXX")).string();
  file.fd = ::mkostemp(file.path.data(), O_CLOEXEC);  // mkostemp creates it 0600
  if (file.fd < 0) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot create a file in " + folder.string());
  }
  return file;
}

}  // namespace q418::platform
