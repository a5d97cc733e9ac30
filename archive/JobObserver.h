// What an archive job tells its caller while it runs, and how the caller
// stops it. Every call comes on the thread that runs the job (the link's
// owner thread), between or during transfers; none of them may start link
// work of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace q418::archive {

// A byte count that may not be known: a get's listing has no sizes, so the
// size of a file being fetched is unknown (nullopt) or an estimate taken from
// the previous manifest (estimate = true). Never 0 for "unknown".
struct ByteCount {
  std::optional<std::int64_t> bytes;
  bool estimate = false;

  bool Known() const { return bytes.has_value(); }
};

struct JobProgress {
  std::size_t fileIndex = 0;  // 1-based: file i of n
  std::size_t fileCount = 0;
  std::string deviceName;  // the device's bytes (ISO 8859-1)
  std::int64_t fileBytesDone = 0;
  ByteCount fileBytes;
  std::int64_t jobBytesDone = 0;  // every file so far, this one included
  ByteCount jobBytes;
  // Bytes per second over the job's transfers so far; nullopt before the
  // first measurable second.
  std::optional<double> bytesPerSecond;
  // Across the whole job; nullopt while the job's size or the rate is unknown
  // (or the estimate has been passed).
  std::optional<std::chrono::seconds> timeLeft;
};

// The end of one file's part of a job.
struct FileOutcome {
  enum class Kind {
    Added,      // backup/get: a new file in the folder
    Changed,    // backup/get: the folder's file replaced by a different one
    Unchanged,  // backup/get: the folder already held exactly this
    Removed,    // backup: gone from the device, so removed from the folder
    Sent,       // restore/send: stored on the device (and verified as asked)
    Deleted,    // restore --delete-extra: deleted on the device
    Failed,     // this file failed; message says why; the job went on
    Cancelled,  // the caller stopped the job during this file
  };
  Kind kind = Kind::Failed;
  std::string deviceName;  // the device's bytes
  std::string localName;   // the name in the folder (file system bytes)
  std::optional<std::int64_t> bytes;
  std::string message;  // for Failed/Cancelled, and notes such as a Ctrl-Z warning
  int linkCode = 0;     // the link's error code of a failure, when it came from the link
};

// One row of a compare, sent as soon as it is known.
struct CompareRow {
  enum class Status { Same, Changed, OnlyOnDevice, OnlyInFolder, Failed };
  Status status = Status::Same;
  std::string deviceName;  // the device's bytes
  std::string localName;   // empty for OnlyOnDevice
  std::optional<std::int64_t> deviceBytes;  // known once fetched
  std::optional<std::int64_t> folderBytes;
  std::string unifiedDiff;  // Changed text programs, when the compare was asked for diffs
  std::string message;      // Failed: why the device's file could not be fetched
  int linkCode = 0;         // Failed: the link's error code, when it came from the link
};

class JobObserver {
 public:
  virtual ~JobObserver() = default;
  // Often: at each file's start and end and with the transfer's progress.
  virtual void OnProgress(const JobProgress&) {}
  virtual void OnFileDone(const FileOutcome&) {}
  virtual void OnCompared(const CompareRow&) {}
  // A warning that fails nothing (a file with a Ctrl-Z, a file left alone).
  virtual void OnWarning(const std::string& /*text*/) {}
  // Asked before each file. True ends the job there: the rest is not done,
  // what is done stays. To stop the file in flight as well, the caller also
  // calls the link's AbortTransfer(); that file then ends as Cancelled.
  virtual bool CancelRequested() { return false; }
};

}  // namespace q418::archive
