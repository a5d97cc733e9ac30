// File-system steps of a get: the file the data is received into, the cut of
// the XMODEM fill, and putting the result (or the partial data) in place. A
// get never touches the target before the data is complete and on disk, so a
// failed get, a crash or a power cut leaves an older file of the same name as
// it was, and a file that appears at the target meanwhile is never replaced
// unless replacing was asked for.
#pragma once

#include <string>
#include <string_view>

namespace q418::link {

// The part of a local path after its last "/" (the whole path without one).
std::string FileNamePart(std::string_view path);
// The part up to and including the last "/" (empty without one).
std::string FolderPart(std::string_view path);

// Cuts the file at its first 0x1A byte (removing it and all after it); leaves
// a file without one unchanged. Throws std::system_error on a file-system fault.
void CutAtFirstCtrlZ(int fd, const std::string& pathForMessages);
void CutAtFirstCtrlZ(const std::string& path);

// A hidden file beside the target that the transfer writes into. It is
// created exclusively (never an existing file, never through a symbolic link)
// and kept open, so the cut and the flush work on the very file created.
class IncomingFile {
 public:
  // Throws std::system_error naming the target when the file system refuses
  // a file there (missing or read-only folder, a name too long, ...).
  explicit IncomingFile(std::string target);
  ~IncomingFile();  // removes the hidden file unless it was installed or kept
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;

  const std::string& Path() const { return path_; }

  enum class Outcome { Installed, TargetAppeared };
  // Cuts at the first 0x1A, gives the file the permission bits of the file it
  // replaces, flushes it to disk and moves it to the target, then flushes the
  // folder. Without overwrite a file found at the target stays: the data goes
  // to "<target>.part" and the result is TargetAppeared. Throws
  // std::system_error; the caller then keeps the data with KeepPartial.
  Outcome Install(bool overwrite);

  // Best effort after a failure: the data received so far becomes
  // "<target>.part"; an existing ".part" is never replaced by an empty file.
  void KeepPartial();

 private:
  void CheckStillOurs() const;

  std::string target_;
  std::string path_;
  int fd_ = -1;
  bool done_ = false;  // moved away: nothing left to remove
};

}  // namespace q418::link
