// Back Up to Folder, Compare with Folder and Restore from Folder: the archive
// jobs run on the GUI thread like every link workflow (the link pumps the
// event loop while it waits), with the job's progress in the "Protocol
// Status" window, whose Cancel stops the job once the current file is cleaned
// up. A summary box ends each job; the listing is read again afterwards,
// since the jobs' own listings replace the link's entries.
#include <QLabel>
#include <QTreeWidget>

#include "archive/ArchiveJobs.h"
#include "archive/ProgressTap.h"
#include "window/ArchiveFolder.h"
#include "window/DeviceText.h"
#include "window/FileFormState.h"
#include "window/ProtocolStatus.h"
#include "window/RestoreQuestion.h"
#include "window/Settings.h"

namespace q418::window {

using archive::FileOutcome;

// One job's observer: progress into the status window and the status bar,
// outcomes and warnings kept for the summary, Cancel into a stop.
struct TFileForm::JobRun : archive::JobObserver {
  // A JobRun lives inside the try block of one job. The constructor opens the job in the status
  // window and the destructor ends it, also when the job throws, so the job is over there before a
  // catch block reports or the summary box appears.
  JobRun(TFileForm& form, const QString& title, const QString& doing)
      : form_(form), status_(*form.s_->statusWindow), doing_(doing) {
    status_.BeginJob(title);
    status_.onJobCancel = [this] {
      // The flag goes first, then the abort. The job finds the flag through CancelRequested(),
      // while the abort ends a transfer that is under way at this moment; between two files there
      // is none, and the flag alone stops the job.
      cancel_ = true;
      link::TComQ418& link = form_.Link();
      if (link.TransferInProgress()) link.AbortTransfer();
    };
  }
  ~JobRun() override { status_.EndJob(); }
  JobRun(const JobRun&) = delete;
  JobRun& operator=(const JobRun&) = delete;

  // The context names this object as the job's observer, so it must not be used once the JobRun is
  // gone.
  archive::JobContext Context() {
    return {form_.Link(), form_.PortText().toStdString(), form_.CurrentMachine().toStdString(),
            this, form_.s_->tap};
  }

  void OnProgress(const archive::JobProgress& p) override {
    status_.UpdateJob(p);
    // For the second of seven files the status bar reads "Backing up A.Q4I (file 2 of 7)...".
    form_.ShowStatus(doing_ + " " + FromDevice(p.deviceName) + " (file " +
                     QString::number(p.fileIndex) + " of " + QString::number(p.fileCount) +
                     ")...");
  }
  void OnFileDone(const FileOutcome& outcome) override { outcomes_.push_back(outcome); }
  void OnWarning(const std::string& text) override { warnings_ << MessageText(text); }
  bool CancelRequested() override { return cancel_; }

  // "Failed: A.Q4I (3 - ...), B.Q4I (...)" lines, one per failed file.
  QStringList Failures() const {
    QStringList lines;
    for (const FileOutcome& f : outcomes_) {
      if (f.kind != FileOutcome::Kind::Failed) continue;
      // A file without a device name is listed under its local one. A link code of 0 leaves the
      // number out, so the message follows the colon directly.
      QString line = FromDevice(f.deviceName.empty() ? f.localName : f.deviceName) + ": ";
      if (f.linkCode != 0) line += QString::number(f.linkCode) + " - ";
      lines << line + MessageText(f.message);
    }
    return lines;
  }
  const QStringList& Warnings() const { return warnings_; }

 private:
  TFileForm& form_;
  TProtocolStatus& status_;
  QString doing_;
  bool cancel_ = false;
  std::vector<FileOutcome> outcomes_;
  QStringList warnings_;
};

namespace {

QString Count(std::size_t n, const char* one, const char* many) {
  return QString::number(n) + " " + (n == 1 ? one : many);
}

// A section is added only when it has lines, failures before warnings; with neither, the text
// comes back as it was passed in.
QString WithDetails(QString text, const QStringList& failures, const QStringList& warnings) {
  if (!failures.isEmpty()) text += "\n\nFailed:\n" + failures.join('\n');
  if (!warnings.isEmpty()) text += "\n\nWarnings:\n" + warnings.join('\n');
  return text;
}

}  // namespace

QString TFileForm::AskArchiveFolder(const QString& title) {
  return ChooseArchiveFolder(this, *prompts_, title);
}

void TFileForm::BackupClick() {
  if (Link().TransferInProgress() || !CommunicationReady()) return;
  // The folder is asked for while the commands are still enabled, so a cancelled chooser can
  // return without having to enable them again.
  const QString folder = AskArchiveFolder(QString::fromUtf8("Back Up to Folder"));
  if (folder.isEmpty()) return;
  DisableCommands();
  BackUpToFolder(folder);
  EnableCommands();
}

void TFileForm::CompareClick() {
  // CompareWithFolder is a callable that may be unset. It is tested first, and without it the
  // command does nothing.
  if (!CompareWithFolder || Link().TransferInProgress() || !CommunicationReady()) return;
  const QString folder = AskArchiveFolder(QString::fromUtf8("Compare with Folder"));
  if (folder.isEmpty()) return;
  CompareWithFolder(folder);
}

void TFileForm::RestoreClick() {
  if (Link().TransferInProgress() || !CommunicationReady()) return;
  const QString folder = AskArchiveFolder(QString::fromUtf8("Restore from Folder"));
  if (folder.isEmpty()) return;
  DisableCommands();
  RestoreFromFolder(folder);
  EnableCommands();
}

// A failure while reading is reported here and not passed on, so the caller can still show its
// summary. figures is true after a restore has run, since sends and deletes change the memory
// figures, and false where nothing was written to the Q418.
void TFileForm::ReadAgainAfterJob(bool figures) {
  try {
    if (figures) {
      ShowStatus(kReadingFigures);
      ShowMemoryFree();
    }
    ReadAndShowListing(FilterIndex);
  } catch (...) {
    ReportWorkflowFailure(true);
  }
}

void TFileForm::BackUpToFolder(const QString& folder) {
  std::optional<archive::BackupResult> result;
  QStringList failures, warnings;
  try {
    JobRun run(*this, "Back Up to Folder", "Backing up");
    result = archive::Backup(run.Context(), folder.toStdString());
    // Both lists are copied out here because run, which owns them, is destroyed at the end of the
    // try block. If Backup throws, they and result stay empty.
    failures = run.Failures();
    warnings = run.Warnings();
  } catch (...) {
    ReportWorkflowFailure(false);
  }
  // A device whose transfer was just cancelled may still be sending: the
  // operator refreshes once it is quiet.
  if (!result || !result->cancelled) ReadAgainAfterJob(false);
  if (!result) return;
  const archive::BackupResult& r = *result;
  QString text = (r.cancelled ? "Backup into " + folder + " cancelled: the folder keeps the "
                                "files fetched whole, the others as they were. Refresh to see "
                                "the Q418's files.\n\n"
                              : "Backup into " + folder + " done.\n\n") +
                 Count(r.deviceFiles, "file", "files") + " on the Q418: " +
                 QString::number(r.changed) + " changed, " + QString::number(r.added) +
                 " added, " + QString::number(r.removed) + " removed.\n";
  // The order of the tests decides the wording. A commit comes first; a reason in stoppedBy goes
  // before the plain cancel, so a backup that has both names the reason; the last two branches
  // tell an unchanged folder from one without git.
  if (r.commit) {
    text += "Commit made: " + QString::fromStdString(r.commitMessage);
  } else if (!r.stoppedBy.empty()) {
    text += "The backup stopped: " + MessageText(r.stoppedBy) + ". No commit.";
  } else if (r.cancelled) {
    text += "No commit: the backup was cancelled.";
  } else if (r.git) {
    text += "No commit: nothing changed since the last backup.";
  } else {
    text += "No commit: the folder has no git history.";
  }
  text = WithDetails(text, failures, warnings);
  if (!r.Clean())
    ShowWarning(text);
  else
    ShowInfo(text);
}

namespace {

// Counts one plan for the question: with three sends, two of them replacing a file, and one
// delete, it gives replaced 2, added 1 and deleted 1. roomProblem is filled only when the plan
// does not fit.
RestoreChoice ChoiceOf(const archive::RestorePlan& plan) {
  RestoreChoice c;
  for (const archive::PlannedSend& s : plan.sends) ++(s.replaces ? c.replaced : c.added);
  c.deleted = static_cast<int>(plan.deletes.size());
  if (!plan.Fits()) c.roomProblem = MessageText(plan.RoomMessage());
  return c;
}

}  // namespace

void TFileForm::RestoreFromFolder(const QString& folder) {
  const std::string path = folder.toStdString();
  // Both plans are made before the question, which shows the counts of either answer. No job is
  // open in the status window yet, so this context has neither observer nor tap.
  const archive::JobContext planning{Link(), PortText().toStdString(),
                                     CurrentMachine().toStdString(), nullptr, nullptr};
  std::optional<archive::RestorePlan> keepExtra, deleteExtra;
  QString deleteRefused;  // why deleting the extra files is not offered
  try {
    keepExtra = archive::PlanRestore(planning, path, {false, archive::VerifyLevel::Name});
    try {
      deleteExtra = archive::PlanRestore(planning, path, {true, archive::VerifyLevel::Name});
    } catch (const archive::ArchiveError& e) {
      deleteRefused = MessageText(e.what());
      // Copying the first plan keeps deleteExtra filled, since it is dereferenced below for the
      // question. The refusal itself is acted on after the answer, before a plan is carried out.
      deleteExtra = keepExtra;
    }
  } catch (...) {
    ReportWorkflowFailure(false);
    ReadAgainAfterJob(false);
    return;
  }
  RestoreQuestion question{folder, ChoiceOf(*keepExtra), ChoiceOf(*deleteExtra), false};
  ShowStatus("Waiting for the answer to the restore question...");
  const bool go = prompts_->ConfirmRestore(this, question);
  // A reference to one of the two local plans, bound only now because deleteChosen is part of the
  // answer.
  const archive::RestorePlan& plan = question.deleteChosen ? *deleteExtra : *keepExtra;
  if (!go) {
    ReadAgainAfterJob(false);
    return;
  }
  if (question.deleteChosen && !deleteRefused.isEmpty()) {
    ReadAgainAfterJob(false);
    ShowWarning("Restore refused: " + deleteRefused + ".");
    return;
  }
  // Room is tested for the chosen plan alone; the other one may differ in what it deletes.
  if (!plan.Fits()) {
    ReadAgainAfterJob(false);
    ShowWarning("Not enough room on the Q418: " + MessageText(plan.RoomMessage()) +
                ".\nNothing was sent.");
    return;
  }
  std::optional<archive::RestoreResult> result;
  QStringList failures, warnings;
  try {
    JobRun run(*this, "Restore from Folder", "Restoring");
    result = archive::Restore(run.Context(), plan);
    failures = run.Failures();
    warnings = run.Warnings();
  } catch (...) {
    ReportWorkflowFailure(false);
  }
  if (!result || !result->cancelled) ReadAgainAfterJob(true);
  if (!result) return;
  std::size_t sent = 0, deleted = 0;
  // Only finished sends and deletes are counted; failed files appear by name in the details below
  // the counts.
  for (const FileOutcome& f : result->files) {
    if (f.kind == FileOutcome::Kind::Sent) ++sent;
    if (f.kind == FileOutcome::Kind::Deleted) ++deleted;
  }
  QString text = (result->cancelled ? "Restore from " + folder +
                                          " cancelled. Refresh to see the Q418's files.\n\n"
                                    : "Restore from " + folder + " done.\n\n") +
                 Count(sent, "file", "files") + " sent, " + Count(deleted, "file", "files") +
                 " deleted.";
  text = WithDetails(text, failures, warnings);
  if (result->cancelled || !result->failed.empty())
    ShowWarning(text);
  else
    ShowInfo(text);
}

}  // namespace q418::window
