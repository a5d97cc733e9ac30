#include "service/machines/JobRun.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "link/ErrorLine.h"

namespace q418::service::machines::detail {

namespace {

using archive::CompareRow;
using archive::FileOutcome;

JobResult Failed(int code, std::string message) {
  JobResult r;
  r.state = JobState::Failed;
  r.errorCode = code;
  r.error = std::move(message);
  return r;
}

// A link error whose text does not name the file gets its name, as the
// command-line tool prints it: "11 - Non-existent file selected: PROG1.Q4I".
std::string NamingFile(const std::string& message, const std::string& deviceName) {
  const std::string shown = link::Printable(deviceName);
  if (message.find(shown) != std::string::npos) return message;
  return message + ": " + shown;
}

// "2 files failed: A.Q4I (1 - Time Out), B.Q4I (not a regular file)".
std::string FailedFiles(const std::vector<FileOutcome>& files) {
  std::string list;
  std::size_t count = 0;
  for (const auto& f : files) {
    if (f.kind != FileOutcome::Kind::Failed) continue;
    ++count;
    list += (list.empty() ? "" : ", ") + link::Printable(f.deviceName.empty() ? f.localName : f.deviceName) + " (";
    if (f.linkCode != 0) list += std::to_string(f.linkCode) + " - ";
    list += link::Printable(f.message) + ")";
  }
  return std::to_string(count) + (count == 1 ? " file failed: " : " files failed: ") + list;
}

JobResult RunList(const archive::JobContext& context) {
  JobResult r;
  std::vector<ListedFile> listing;
  for (auto& f : archive::ListDeviceFiles(context.link)) listing.push_back({f.name, f.content});
  r.listing = std::move(listing);
  return r;
}

JobResult RunGet(const archive::JobContext& context, const JobRequest& request) {
  std::string pattern = (std::filesystem::temp_directory_path() / "q418d-get-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    return Failed(kCodeOther, std::error_code(errno, std::generic_category()).message() + ": " + pattern);
  }
  const std::string file = pattern + "/file";
  try {
    context.link.GetFile(request.deviceName, file, false);
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove_all(pattern, ec);
    throw;
  }
  JobResult r;
  r.resultFile = file;
  r.scratchDir = pattern;
  return r;
}

JobResult RunPut(const archive::JobContext& context, const JobRequest& request) {
  FileOutcome out =
      archive::SendVerifiedAs(context, request.localPath, request.deviceName, request.verify);
  JobResult r;
  if (out.kind == FileOutcome::Kind::Cancelled) {
    r.state = JobState::Cancelled;
  } else if (out.kind == FileOutcome::Kind::Failed) {
    // A link error exits with its code, a check that failed with the put's own.
    r = Failed(out.linkCode != 0 ? out.linkCode : kCodeNotConfirmed, NamingFile(out.message, request.deviceName));
  }
  r.files = std::vector<FileOutcome>{std::move(out)};
  return r;
}

JobResult RunDelete(const archive::JobContext& context, const JobRequest& request) {
  context.link.DeleteDeviceFile(request.deviceName);
  JobResult r;
  FileOutcome out;
  out.kind = FileOutcome::Kind::Deleted;
  out.deviceName = request.deviceName;
  r.files = std::vector<FileOutcome>{std::move(out)};
  return r;
}

// Mirrors the command-line tool's exit status: a backup that is not clean
// (files failed, edits kept aside, removals refused, stopped by a local
// fault) exits 75, so the job ends Failed with 75; its per-file outcomes are
// kept either way.
JobResult RunBackup(const archive::JobContext& context, const std::string& folder, const std::string& askedBy) {
  archive::BackupOptions options;
  options.createGit = true;
  options.author = askedBy;
  const auto b = archive::Backup(context, folder, options);
  JobResult r;
  if (b.cancelled) {
    r.state = JobState::Cancelled;
  } else if (!b.Clean()) {
    std::string why;
    if (!b.failed.empty()) why = FailedFiles(b.files) + " (their previous version kept)";
    auto add = [&](const std::string& part) { why += (why.empty() ? "" : "; ") + part; };
    if (!b.keptEdits.empty()) add(std::to_string(b.keptEdits.size()) + " edits kept aside");
    if (b.removalsRefused > 0) add(std::to_string(b.removalsRefused) + " files gone from the device not removed");
    if (!b.stoppedBy.empty()) add("the backup stopped: " + link::Printable(b.stoppedBy));
    r = Failed(kCodeSomeFilesFailed, why);
  }
  r.files = b.files;
  r.commit = b.commit;
  r.commitMessage = b.commitMessage;
  return r;
}

// A compare that finds differences is Done (the command-line tool's exit 1
// says "differs", not "failed"); one whose device files could not all be
// fetched fails with the first one's link code, else 70, as the tool exits.
JobResult RunCompare(const archive::JobContext& context, const JobRequest& request,
                  const std::string& folder) {
  const auto c = archive::Compare(context, folder, {request.diffs});
  JobResult r;
  int failure = 0;
  std::string failedNames;
  std::size_t differences = 0;
  for (const auto& row : c.rows) {
    if (row.status != CompareRow::Status::Same) ++differences;
    if (row.status != CompareRow::Status::Failed) continue;
    if (failure == 0) failure = row.linkCode > 0 ? row.linkCode : kCodeOther;
    failedNames += (failedNames.empty() ? "" : ", ") + link::Printable(row.deviceName) + " (" +
                   link::Printable(row.message) + ")";
  }
  if (c.cancelled) {
    r.state = JobState::Cancelled;
  } else if (failure != 0) {
    r = Failed(failure, "could not compare: " + failedNames);
  }
  r.rows = c.rows;
  r.differences = differences;
  return r;
}

JobResult RunRestore(const archive::JobContext& context, const JobRequest& request,
                  const std::string& folder) {
  const auto plan = archive::PlanRestore(context, folder, {request.deleteExtra, request.verify, request.force});
  const auto s = archive::Restore(context, plan);
  JobResult r;
  if (s.cancelled) {
    r.state = JobState::Cancelled;
  } else if (!s.failed.empty()) {
    r = Failed(kCodeSomeFilesFailed, FailedFiles(s.files));
  }
  r.files = s.files;
  return r;
}

JobResult Dispatch(const archive::JobContext& context, const JobRequest& request,
                   const std::string& folder) {
  switch (request.kind) {
    case JobKind::List: return RunList(context);
    case JobKind::Get: return RunGet(context, request);
    case JobKind::Put: return RunPut(context, request);
    case JobKind::Delete: return RunDelete(context, request);
    case JobKind::Backup: return RunBackup(context, folder, request.requestedBy);
    case JobKind::Compare: return RunCompare(context, request, folder);
    case JobKind::Restore: return RunRestore(context, request, folder);
    default: return Failed(kCodeOther, "unknown job kind");
  }
}

}  // namespace

JobResult RunJob(const archive::JobContext& context, const JobRequest& request,
                 const std::string& folder, const std::atomic<bool>& cancel) {
  JobResult r;
  try {
    r = Dispatch(context, request, folder);
  } catch (const link::EComQ418& e) {
    const bool named = request.kind == JobKind::Get || request.kind == JobKind::Delete;
    r = Failed(e.Code, named ? NamingFile(e.what(), request.deviceName) : e.what());
  } catch (const std::exception& e) {
    // ArchiveError, ManifestError, GitError and local faults: the tool's 70.
    r = Failed(kCodeOther, e.what());
  }
  // A job the pool stopped (an aborted transfer, an interrupted link) was
  // cancelled, whatever error the stop made.
  if (r.state == JobState::Failed && cancel.load()) {
    r.state = JobState::Cancelled;
  }
  return r;
}

}  // namespace q418::service::machines::detail
