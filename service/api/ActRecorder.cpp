/*
 * Builds an audit record from a job's final status and its request, and appends it to the trail.
 * JobEnding filters out what is not an act, looks up the machine's archive folder and hands over
 * to RecordOf, which picks the files to name by job kind. File sizes and hashes are computed at
 * that moment from the files on disk, so uploads, results and archive copies must still be there
 * when the job ends.
 */
#include "service/api/ActRecorder.h"

#include <filesystem>

#include "archive/JobSupport.h"
#include "archive/Manifest.h"
#include "service/api/JsonViews.h"

namespace q418::service::api {

using archive::FileOutcome;
using machines::JobKind;
using machines::JobState;

namespace {

std::string NameText(const std::string& deviceBytes) { return DeviceText(deviceBytes).toStdString(); }

// Size and hash of a file the act sent or received; only the name when it
// cannot be read (the record still tells what was tried).
audit::AuditFile FileRecord(const std::string& deviceName, const std::string& path) {
  // Starts with a record that holds just the name. An empty path, an unreadable file or an
  // exception leaves the missing values unset instead of losing the record.
  audit::AuditFile f{NameText(deviceName), std::nullopt, {}};
  if (path.empty()) return f;
  try {
    if (const auto data = archive::detail::ReadRegularFile(path)) {
      f.size = data->size();
      f.sha256 = archive::detail::Sha256Hex(*data);
    }
  } catch (const std::exception&) {
  }
  return f;
}

}  // namespace

ActRecorder::ActRecorder(audit::AuditTrail& trail, ArchiveFolderOf folders, Log log)
    : trail_(trail), folders_(std::move(folders)), log_(std::move(log)) {}

// Runs at the end of a job, so failures stay inside: an exception from the folder lookup, from
// building the record or from the append becomes a log line and does not reach the caller.
void ActRecorder::JobEnding(const machines::JobStatus& status, const machines::JobRequest& request) {
  if (request.requestedBy.empty() || request.kind == JobKind::List) return;
  try {
    trail_.Append(RecordOf(status, request, folders_(request.machine)));
  } catch (const std::exception& e) {
    if (log_) log_(std::string("the audit trail could not be written: ") + e.what());
  }
}

audit::AuditRecord ActRecorder::RecordOf(const machines::JobStatus& status, const machines::JobRequest& request,
                                         const std::string& archiveFolder) {
  audit::AuditRecord r;
  r.user = request.requestedBy;
  // A request without a client address did not come through the API's callers, so the record says
  // "local".
  r.address = request.address.empty() ? "local" : request.address;
  r.machine = request.machine;
  r.act = machines::JobKindName(request.kind);
  // Whatever is neither Done nor Cancelled is written as "failed", so a newly added end state
  // would land there too.
  r.result = status.state == JobState::Done        ? "ok"
             : status.state == JobState::Cancelled ? "cancelled"
                                                    : "failed";
  r.error = status.error;
  if (status.commit) r.commit = *status.commit;
  // Joins the archive folder and the local name: "/a/m1" and "P1.NC" give "/a/m1/P1.NC". Without a
  // local name the path stays empty, and FileRecord then keeps just the device name.
  const auto inArchive = [&](const FileOutcome& f) {
    return f.localName.empty() ? std::string() : (std::filesystem::path(archiveFolder) / f.localName).string();
  };
  switch (request.kind) {
    case JobKind::Put:
      // What was sent: the upload, still there while its job ends.
      r.files.push_back(FileRecord(request.deviceName, request.localPath));
      break;
    case JobKind::Get:
      // A result file counts only after a job that is Done; otherwise the record names the file
      // without size or hash, so a partial transfer is not recorded as received.
      r.files.push_back(FileRecord(request.deviceName, status.state == JobState::Done ? status.resultFile : ""));
      break;
    case JobKind::Delete:
      r.files.push_back({NameText(request.deviceName), std::nullopt, {}});
      break;
    case JobKind::Backup:
      // What the archive took in (and let go): the files that changed.
      for (const auto& f : status.files) {
        // Added and Changed files are hashed from the archive's copy. Removed and Failed ones have
        // no new content to describe, so they get a name only, and other outcomes are left out.
        if (f.kind == FileOutcome::Kind::Added || f.kind == FileOutcome::Kind::Changed)
          r.files.push_back(FileRecord(f.deviceName, inArchive(f)));
        else if (f.kind == FileOutcome::Kind::Removed || f.kind == FileOutcome::Kind::Failed)
          r.files.push_back({NameText(f.deviceName), std::nullopt, {}});
      }
      break;
    case JobKind::Restore:
      // What was sent is the archive's copy; what was deleted, by name.
      for (const auto& f : status.files) {
        // Hashes the archive's copy because that is the source of the transfer; Failed files are
        // still named, to show what was attempted.
        if (f.kind == FileOutcome::Kind::Sent)
          r.files.push_back(FileRecord(f.deviceName, inArchive(f)));
        else if (f.kind == FileOutcome::Kind::Deleted || f.kind == FileOutcome::Kind::Failed)
          r.files.push_back({NameText(f.deviceName), std::nullopt, {}});
      }
      break;
    case JobKind::Compare:
      // Names the files that differ. A compare transfers nothing into the archive or onto the
      // machine, so no size or hash is given.
      for (const auto& row : status.rows)
        if (row.status != archive::CompareRow::Status::Same) r.files.push_back({NameText(row.deviceName), std::nullopt, {}});
      break;
    case JobKind::List: break;
  }
  return r;
}

}  // namespace q418::service::api
