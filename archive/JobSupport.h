// Steps shared by the archive jobs: the device's file list, fetching one file
// into a scratch folder, file contents and digests, progress accounting.
// Internal to archive/.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/ArchiveJobs.h"

namespace q418::archive::detail {

using archive::DeviceFile;

// A failure that another try may not meet: a time-out (1), an answer that
// is not the expected one (2) or a failed transfer (3), which is what a noisy
// line does. Not a stop (50), a port fault (4) or a missing file (11).
bool IsLineFault(int linkCode);

// The device's files, all filters, in listing order, read twice and checked
// against the device's file count. Throws link::EComQ418, or ArchiveError
// when the readings do not agree.
std::vector<DeviceFile> ListDevice(link::TComQ418& link);

// A device file of a backup folder: a manifest entry whose file is there,
// or another plain file named exactly as a backup names a device file
// ("PROG1.Q4I", not "prog1.q4i" or "notes.txt": those are the operator's).
// Backup, compare and restore agree on these, so a restore never sends
// what a backup leaves alone.
struct FolderFile {
  std::string deviceName;
  std::string localName;
  std::optional<ManifestEntry> entry;  // what the manifest says of it
};
// In name order of the folder. Throws std::system_error for an unreadable folder.
std::vector<FolderFile> FolderDeviceFiles(const std::string& folder,
                                          const std::optional<Manifest>& manifest);
// The manifest's entries whose file is missing from the folder (or is not a
// plain file there), in the manifest's order.
std::vector<ManifestEntry> MissingFromFolder(const std::string& folder,
                                             const std::optional<Manifest>& manifest);

// True for names the archive itself makes in a backup folder (scratch
// folders, the job lock): never the operator's files, never device files.
bool IsArchiveWorkName(std::string_view name);
// Removes the scratch folders and the unfinished manifest (a file of the
// same prefix) that a killed job left in folder. Only under the
// folder's lock, which every job that makes them holds.
void RemoveLeftoverScratch(const std::string& folder);

// A private folder that is removed with everything in it when this goes.
class ScratchFolder {
 public:
  // Inside parent (hidden, so never taken for a device file), or in the
  // system's temporary folder when parent is empty. Throws std::system_error.
  explicit ScratchFolder(const std::string& parent = {});
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The whole file, never through a symbolic link; nullopt when it is missing
// or not a regular file. Throws std::system_error on a read fault.
std::optional<std::string> ReadRegularFile(const std::string& path);
std::string Sha256Hex(const std::string& data);
// What a get returns for these contents: everything before the first Ctrl-Z.
std::string_view UpToCtrlZ(std::string_view data);
// Where data and readBack first differ, for messages: "at byte N (sent A
// bytes, read back B bytes)"; empty when they are equal.
std::string FirstDifference(std::string_view sent, std::string_view readBack);

// The outcome of one link transfer.
struct TransferFailure {
  int code = 0;
  std::string message;
  bool cancelled = false;
  bool local = false;  // a fault of the local file (a full disk), not of the line
};

// Gets deviceName into path (replacing a file there); nullopt when it
// worked. A failure of the link or of the file system is returned, never
// thrown; cancelled is set when the observer asked to stop.
std::optional<TransferFailure> FetchTo(const JobContext& context, const std::string& deviceName,
                                       const std::string& path);

// File i of n, the job's bytes, rate and time left, fed by the tap's
// snapshots while the meter lives.
class JobMeter {
 public:
  JobMeter(const JobContext& context, std::size_t fileCount, ByteCount jobBytes);
  ~JobMeter();
  JobMeter(const JobMeter&) = delete;
  JobMeter& operator=(const JobMeter&) = delete;

  void BeginFile(const std::string& deviceName, ByteCount fileBytes);
  // The file's real size once known (after the transfer), or 0 for a failure.
  void EndFile(std::int64_t bytes);

 private:
  void OnBytes(std::int64_t done);
  void Emit();

  const JobContext& context_;
  JobProgress progress_;
  std::int64_t bytesBeforeFile_ = 0;
  std::chrono::steady_clock::time_point start_;
};

// Sends the file at localPath so that it is stored under deviceName exactly
// (through a copy whose name a put turns into those bytes), then checks it
// at verify (Contents here; Name is checked by the caller's listing). The
// outcome is Sent, Failed or Cancelled; a Ctrl-Z in the file is warned about.
FileOutcome SendAs(const JobContext& context, const std::string& localPath,
                   const std::string& localName, const std::string& deviceName, VerifyLevel verify);

// Reads deviceName back and compares it with what was sent; empty when it
// matches, else the failure text. Data holding a Ctrl-Z is never confirmed:
// a get returns only what precedes it, so the rest cannot be read back.
std::string ReadBackDifference(const JobContext& context, const std::string& deviceName,
                               const std::string& sentData);

// Warns that a get of this file will return only what precedes its first
// Ctrl-Z (nothing for a file without one).
void WarnIfCtrlZ(const JobContext& context, const std::string& deviceName, std::string_view data);
void Warn(const JobContext& context, const std::string& text);
void Report(const JobContext& context, const FileOutcome& outcome);
bool CancelAsked(const JobContext& context);

// The name a message shows for device bytes (ISO 8859-1 as UTF-8, control
// bytes as \xNN).
std::string Shown(const std::string& deviceName);

}  // namespace q418::archive::detail
