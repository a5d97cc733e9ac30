// Whole-controller jobs between a Q418 and a backup folder: backup, compare,
// restore, and the single-file steps the window offers on compared rows.
//
// Every job runs synchronously on an open, initialised link (the caller has
// opened the port and run CheckFileMode) on the link's owner thread, and
// keeps no state outside its arguments, so one process may run several
// machines, each on its own link and thread. Errors that end a whole job
// (the listing fails, the folder is refused, a damaged manifest) are thrown:
// link::EComQ418 from the link, ArchiveError/ManifestError/GitError from
// here. A failure of one file is not thrown: it is reported to the observer
// and in the result, and the job goes on with the other files.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/JobObserver.h"
#include "archive/Manifest.h"
#include "archive/VerifyLevel.h"
#include "link/ComQ418.h"

namespace q418::archive {

class ProgressTap;

// A refusal before anything is done (a folder the backup does not own, no
// room on the device, a file name that cannot be sent exactly). The message
// is for the operator.
class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What every job needs.
struct JobContext {
  link::TComQ418& link;
  std::string port;     // as the operator named it, for the manifest and the commit
  std::string machine;  // the machine's name, or empty (the port stands for it)
  JobObserver* observer = nullptr;  // may be null
  ProgressTap* tap = nullptr;       // installed on the link; null: no byte progress
};

// ---- The device's files ---------------------------------------------------

struct DeviceFile {
  std::string name;     // the device's bytes, "NAME.EXT"
  std::string content;  // the listing's content column

  bool operator==(const DeviceFile&) const = default;
};

// The device's files, all filters, in listing order, read as every job reads
// them: until two readings agree with the device's file count, so that a
// line lost or a name damaged on the line is never taken for the device's
// truth. Throws link::EComQ418, or ArchiveError when the readings never agree.
std::vector<DeviceFile> ListDeviceFiles(link::TComQ418& link);

// ---- Backup ---------------------------------------------------------------

struct BackupOptions {
  // Write into a non-empty folder that has no manifest or another machine's,
  // replace files of a device name that no backup wrote, and remove files
  // gone from the device even when that is most or all of them.
  bool force = false;
  bool createGit = false;  // make the folder a git repository if it is not one
  // Who asked for the backup: its commit's author when set (the service's
  // user, or "schedule"); else the user's git identity.
  std::string author{};
};

struct BackupResult {
  std::vector<FileOutcome> files;  // one per device file, then the removals
  std::size_t deviceFiles = 0;     // files the device listed
  std::size_t added = 0, changed = 0, removed = 0;
  std::vector<std::string> failed;  // device names that failed (their old version kept)
  // Files the operator edited in the folder since the last backup: each
  // edit kept under another name (the message says which), the device's
  // version installed.
  std::vector<std::string> keptEdits;
  // Files gone from the device that were not removed from the folder
  // because they were most or all of the backup (a controller that lost its
  // memory): without force, none is removed.
  std::size_t removalsRefused = 0;
  // Why the backup stopped before its end on a fault of its own side (the
  // folder's file system full or refusing writes); empty otherwise.
  std::string stoppedBy;
  bool cancelled = false;
  bool git = false;                  // the folder has a history
  std::optional<std::string> commit;  // the new commit's id, if one was made
  std::string commitMessage;          // the message it has (or would have had)

  bool Changed() const { return added + changed + removed > 0; }
  // Complete, with nothing failed, kept aside or refused.
  bool Clean() const {
    return failed.empty() && keptEdits.empty() && removalsRefused == 0 && stoppedBy.empty() && !cancelled;
  }
};

// Fetches every file of the device into folder (created when missing), each
// installed only once complete; removes the files a previous backup wrote
// that the device no longer holds (unless they are more than half of them,
// without force); writes the manifest in one step; and, for a git work tree
// (or with createGit), commits when the backup's files differ from HEAD.
// Refuses (ArchiveError) a non-empty folder without a manifest unless force,
// and a folder another job holds; never removes or replaces a file it did
// not write (a name clash with such a file fails that device file unless
// force, or unless it holds exactly the device's bytes) and never an edit of
// the operator's (kept under another name). A local write failure stops it.
BackupResult Backup(const JobContext& context, const std::string& folder,
                    const BackupOptions& options = {});

// ---- Compare --------------------------------------------------------------

struct CompareOptions {
  bool diffs = false;  // fill CompareRow::unifiedDiff for changed text programs
};

struct CompareResult {
  std::vector<CompareRow> rows;  // every row, Same ones included
  bool cancelled = false;

  bool Identical() const;  // no row other than Same
};

// Fetches the device's files into a scratch folder (nothing is written into
// folder) and compares them with the folder's device files: the manifest's
// entries and any other file whose name is a device name. Each row goes to
// the observer as soon as it is known. A folder without a manifest is
// compared by names alone.
CompareResult Compare(const JobContext& context, const std::string& folder,
                      const CompareOptions& options = {});

// ---- Restore --------------------------------------------------------------

struct RestoreOptions {
  bool deleteExtra = false;  // delete device files the folder does not hold
  VerifyLevel verify = VerifyLevel::Name;
  // Restore a folder of another machine or controller version, and delete
  // more than half of the device's files.
  bool force = false;
};

struct PlannedSend {
  std::string localName;
  std::string deviceName;  // exact bytes: from the manifest, else as a put names it
  std::int64_t bytes = 0;
  bool replaces = false;   // the device holds a file of this name now
};

struct RestorePlan {
  std::string folder;
  RestoreOptions options;
  std::vector<PlannedSend> sends;
  std::vector<std::string> deletes;  // device names, with deleteExtra
  // Files the manifest lists that the folder lacks: each fails, and nothing
  // is deleted while any is missing.
  std::vector<ManifestEntry> missing;
  std::size_t deletesWithheld = 0;  // deletions left out because files are missing
  std::int64_t sendBytes = 0;
  std::int64_t neededKb = 0;    // each sent file rounded up to a whole kb
  std::int64_t freeKb = 0;      // the device's free memory now
  // Of the deleted files, as the device's listing gives their sizes now
  // (never the manifest's, which may be old or edited). Replaced files
  // release nothing here: the device is not told their size.
  std::int64_t releasedKb = 0;
  bool Fits() const { return neededKb <= freeKb + releasedKb; }
  std::string RoomMessage() const;  // "needs N kb, the device has F kb free (+R kb ...)"
};

// Reads the folder and the device (listing and free memory); changes nothing.
// Throws ArchiveError, before anything is sent, for a folder of another
// machine or controller version (unless force), for deleteExtra from a
// folder without a manifest or without a single device file, and for
// deleteExtra that would delete more than half of the device's files
// (unless force).
RestorePlan PlanRestore(const JobContext& context, const std::string& folder,
                        const RestoreOptions& options = {});

struct RestoreResult {
  std::vector<FileOutcome> files;
  std::vector<std::string> failed;
  bool cancelled = false;
};

// Carries out a plan: the deletions first (they make room), then the sends,
// each checked at the plan's verify level. Throws ArchiveError, with nothing
// sent, when the plan does not fit (RoomMessage).
RestoreResult Restore(const JobContext& context, const RestorePlan& plan);

// ---- Single files ---------------------------------------------------------

// Fetches these device files into folder the way a backup does, and updates
// their manifest entries (the others stay; a folder without a manifest gets
// one). For the window's "Get from Q418" on compared rows.
BackupResult GetIntoFolder(const JobContext& context, const std::string& folder,
                           const std::vector<std::string>& deviceNames);

// Sends these files of folder (local names) under their device names (the
// manifest's exact bytes where it knows them), each checked at verify. For
// the window's "Send to Q418".
RestoreResult SendFromFolder(const JobContext& context, const std::string& folder,
                             const std::vector<std::string>& localNames, VerifyLevel verify);

// Sends one local file under the device name a put gives it, checked at
// verify. Returns the failure (Failed, with a message naming the first
// differing byte and both lengths, or the listing's verdict) or Sent; a file
// holding a Ctrl-Z is sent and warned about. A link error of the transfer
// itself is thrown (link::EComQ418), as for a plain put.
FileOutcome SendVerified(const JobContext& context, const std::string& localPath,
                         VerifyLevel verify);

// Sends the file at localPath so that the device stores it under deviceName
// exactly (the bytes a restore would send it under), checked at verify: Name
// by one listing, Contents by reading it back. Sent, Failed (a link error
// with its linkCode, a check that failed without one) or Cancelled; nothing
// is thrown for the transfer.
FileOutcome SendVerifiedAs(const JobContext& context, const std::string& localPath,
                           const std::string& deviceName, VerifyLevel verify);

}  // namespace q418::archive
