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

// Removes the hidden receive files in folder ("" for the current one) that
// are the user's own and that no running get holds: those a killed or
// crashed program left behind. A get holds a lock on its file while it runs.
void RemoveStaleHiddenFiles(const std::string& folder);

// A hidden file beside the target that the transfer writes into,
// ".<name>.<random>.receiving". It is created exclusively (never an existing
// file, never through a symbolic link), readable by the user alone, locked
// while this object lives (so that other gets leave it alone), and kept open,
// so the cut and the flush work on the very file created. The data received
// is never deleted: what is not installed is kept under a name beside the
// target.
class IncomingFile {
 public:
  // Removes stale hidden files of the folder first. Throws std::system_error
  // naming the target when the file system refuses a file there (missing or
  // read-only folder, a name too long, ...).
  explicit IncomingFile(std::string target);
  ~IncomingFile();  // keeps data not yet installed or kept; removes an empty file
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;

  const std::string& Path() const { return path_; }

  enum class Outcome { Installed, TargetAppeared };
  // Cuts at the first 0x1A, gives the file the permission bits of the file it
  // replaces (of a new file without one), flushes it to disk and moves it to
  // the target, then flushes the folder. Without overwrite a file found at
  // the target stays: the data is kept as KeepPartial keeps it and the result
  // is TargetAppeared. Throws std::system_error; the caller then keeps the
  // data with KeepPartial.
  Outcome Install(bool overwrite);

  // After a failure or a target that appeared: the data received so far goes
  // to the first free name of "<target>.part", "<target>.part.1", ...; where
  // none can take it, the hidden file stays under a name no later get
  // removes. An existing file or folder is never replaced. Returns where the
  // data is, or "" when there was none (an empty file is not kept) or the
  // hidden name no longer leads to the file received into.
  std::string KeepPartial();

 private:
  void CheckStillOurs() const;
  int TryKeepAs(const std::string& name);  // 0, or the errno of the move

  std::string target_;
  std::string path_;
  std::string kept_;   // where KeepPartial put the data
  int fd_ = -1;
  bool done_ = false;  // moved away: nothing left to remove
};

}  // namespace q418::link
