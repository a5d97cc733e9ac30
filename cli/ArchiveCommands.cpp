/*
 * Runs the backup, compare and restore jobs and turns what they report into terminal lines and an
 * exit code. A job gets a context holding the link, the port name and an observer; the observer
 * prints each file's result as it comes, and the functions here judge the job's final result. The
 * observer also carries a stop back to the job: once a file fails with link code 50, it answers
 * the cancel query with true. The read-back check of a put uses the same observer with its output
 * sent to err.
 */
#include "cli/ArchiveCommands.h"

#include "archive/ArchiveJobs.h"
#include "cli/Commands.h"
#include "cli/DeviceText.h"
#include "cli/JobProgressOutput.h"

namespace q418::cli {

namespace {

using archive::CompareRow;
using archive::FileOutcome;

// The diff holds the device's text (ISO 8859-1): shown in the locale's
// encoding, control bytes other than tab escaped, line by line.
std::string ShownDiff(const std::string& diff) {
  // Tabs and line breaks are copied as they are, and only the text between them goes through
  // ShownDeviceText. For "-a\tb\n" the pieces are "-a" and "b". A last piece without a line break
  // ends at the text's size, which puts pos past the end and stops the loop.
  std::string shown;
  std::size_t pos = 0;
  while (pos < diff.size()) {
    auto end = diff.find_first_of("\t\n", pos);
    if (end == std::string::npos) end = diff.size();
    shown += ShownDeviceText(std::string_view(diff).substr(pos, end - pos));
    if (end < diff.size()) shown += diff[end];
    pos = end + 1;
  }
  return shown;
}

// Results go to out and failures to err, with out flushed after each file so that the lines appear
// while the job runs. The options and streams are held by reference and must outlive the object.
class Lines : public archive::JobObserver {
 public:
  Lines(const Options& options, std::ostream& out, std::ostream& err,
        JobProgressOutput* progress = nullptr)
      : options_(options), out_(out), err_(err), progress_(progress) {}

  void OnProgress(const archive::JobProgress& p) override {
    if (progress_) progress_->Show(p);
  }

  void OnFileDone(const FileOutcome& f) override {
    if (progress_) progress_->Clear();  // a line of its own, not over the progress line
    // Falls back to the local name when the outcome carries no device name, so the line still says
    // which file is meant.
    const std::string name = ShownDeviceText(f.deviceName.empty() ? f.localName : f.deviceName);
    switch (f.kind) {
      case FileOutcome::Kind::Added: out_ << "added " << name << '\n'; break;
      case FileOutcome::Kind::Changed: out_ << "changed " << name << '\n'; break;
      case FileOutcome::Kind::Removed: out_ << "removed " << name << '\n'; break;
      case FileOutcome::Kind::Sent: out_ << "sent " << name << '\n'; break;
      case FileOutcome::Kind::Deleted: out_ << "deleted " << name << '\n'; break;
      case FileOutcome::Kind::Unchanged: break;
      case FileOutcome::Kind::Failed:
        err_ << "q418: failed " << name << ": ";
        // A link code of 0 means the failure did not come from the link, and the message then
        // stands without a number.
        if (f.linkCode != 0) err_ << f.linkCode << " - ";
        err_ << Printable(f.message) << '\n';
        // The link refuses everything once the program is being stopped.
        if (f.linkCode == 50) stopped_ = true;
        break;
      case FileOutcome::Kind::Cancelled: err_ << "q418: cancelled at " << name << '\n'; break;
    }
    out_.flush();
  }

  void OnCompared(const CompareRow& row) override {
    if (progress_) progress_->Clear();
    const std::string name = ShownDeviceText(row.deviceName);
    switch (row.status) {
      case CompareRow::Status::Same: break;
      case CompareRow::Status::Changed:
        out_ << "changed " << name << '\n';
        // The diff is printed straight after its "changed" line, with nothing added, so it brings
        // its own line breaks.
        if (options_.diff) out_ << ShownDiff(row.unifiedDiff);
        break;
      case CompareRow::Status::OnlyOnDevice: out_ << "only-on-device " << name << '\n'; break;
      case CompareRow::Status::OnlyInFolder: out_ << "only-in-folder " << name << '\n'; break;
      case CompareRow::Status::Failed:
        err_ << "q418: failed " << name << ": " << Printable(row.message) << '\n';
        if (row.linkCode == 50) stopped_ = true;
        break;
    }
    out_.flush();
  }

  void OnWarning(const std::string& text) override {
    if (progress_) progress_->Clear();
    err_ << "q418: warning: " << Printable(text) << '\n';
  }
  // Lets a job end after a stop instead of reporting every remaining file as failed.
  bool CancelRequested() override { return stopped_; }

 private:
  const Options& options_;
  std::ostream& out_;
  std::ostream& err_;
  // May be null, in which case no progress is shown; each use checks for it.
  JobProgressOutput* progress_;
  // Never reset, so an observer serves one command only.
  bool stopped_ = false;
};

int Backup(const archive::JobContext& context, const Options& o, std::ostream& out, std::ostream& err) {
  const auto r = archive::Backup(context, o.folder, {o.force, o.git});
  out << r.deviceFiles << " files, " << r.changed << " changed, " << r.added << " added, "
      << r.removed << " removed";
  // The optional parts appear only when their count is above zero, so a plain run prints just the
  // four figures.
  if (!r.failed.empty()) out << ", " << r.failed.size() << " failed (their previous version kept)";
  if (!r.keptEdits.empty()) out << ", " << r.keptEdits.size() << " edits of yours kept aside";
  if (r.removalsRefused > 0) out << ", " << r.removalsRefused << " not removed";
  out << '\n';
  if (!r.stoppedBy.empty()) err << "q418: the backup stopped: " << Printable(r.stoppedBy) << '\n';
  // Tested before the commit, so that a backup cut short is never reported as committed or as
  // having no change. Without git, a complete backup prints nothing about history.
  if (r.cancelled || !r.stoppedBy.empty()) {
    err << "q418: the backup was stopped before its end; nothing was committed\n";
  } else if (r.commit) {
    out << "committed " << r.commit->substr(0, 12) << ": " << r.commitMessage << '\n';
  } else if (r.git) {
    out << "no change since the last backup: no commit\n";
  }
  return r.Clean() ? 0 : kExitSomeFilesFailed;
}

int Compare(const archive::JobContext& context, const Options& o) {
  const auto r = archive::Compare(context, o.folder, {o.diff});
  int failure = 0;
  for (const auto& row : r.rows) {
    // The first failed row decides the code, and a row without a link code counts as 70: failures
    // with codes 0 and then 11 give 70, not 11.
    if (row.status == CompareRow::Status::Failed && failure == 0) failure = row.linkCode > 0 ? row.linkCode : 70;
  }
  // A failure outranks differences, and so does a cancelled run, because rows that were never
  // compared could make the folders look identical.
  if (failure != 0) return failure;
  if (r.cancelled) return 70;
  return r.Identical() ? 0 : kExitDiffers;
}

int Restore(const archive::JobContext& context, const Options& o) {
  // The plan takes in the options for deleting, verifying and forcing, so Restore needs nothing
  // but the plan. Failures and a cancel share one exit code; the link code of a failed file
  // appears only in its printed line.
  const auto plan = archive::PlanRestore(context, o.folder, {o.deleteExtra, o.verify, o.force});
  const auto r = archive::Restore(context, plan);
  return r.failed.empty() && !r.cancelled ? 0 : kExitSomeFilesFailed;
}

}  // namespace

// A device path wins over the COM number; without one, number 3 gives "COM3". The same text is
// used to open the port, so changing its form changes more than the manifests.
std::string PortName(const Options& o) {
  return o.devicePath ? *o.devicePath : "COM" + std::to_string(o.comNumber);
}

int RunArchiveCommand(link::TComQ418& link, const Options& o, archive::ProgressTap* tap,
                      std::ostream& out, std::ostream& err, JobProgressOutput* progress) {
  // The context keeps a plain pointer to this local object, so no job may hold on to it after
  // returning.
  Lines lines(o, out, err, progress);
  const archive::JobContext context{link, PortName(o), o.machine.value_or(""), &lines, tap};
  switch (o.command) {
    case Command::Backup: return Backup(context, o, out, err);
    case Command::Compare: return Compare(context, o);
    case Command::Restore: return Restore(context, o);
    default: return 0;
  }
}

void PutWithReadBack(link::TComQ418& link, const std::string& localPath, std::ostream& err) {
  // Default options serve here because only the diff setting is ever read from them. They need a
  // name of their own, since the observer keeps a reference.
  Options none;
  // Both streams are err, so whatever the job reports about the file stays out of standard output.
  Lines lines(none, err, err);
  const archive::JobContext context{link, {}, {}, &lines, nullptr};
  const auto outcome = archive::SendVerified(context, localPath, archive::VerifyLevel::Contents);
  // Anything other than Sent counts as not confirmed, and the exception carries the job's own
  // message on to the caller.
  if (outcome.kind != FileOutcome::Kind::Sent) {
    throw PutNotConfirmed(ShownDeviceText(outcome.deviceName) + ": sent, but " + outcome.message);
  }
}

}  // namespace q418::cli
