// Backup and the window's get into a backup folder. A file is fetched into a
// hidden scratch folder inside the backup folder and takes its real name in
// one step only once complete, so a failed or cancelled fetch leaves the
// previous version in place, and the manifest is written last, in one step.
// A file of the folder is the backup's own while it holds the bytes its
// manifest entry records: anything else in it is the operator's and is kept.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include <QString>

#include "archive/ArchiveJobs.h"
#include "archive/FolderLock.h"
#include "archive/GitHistory.h"
#include "archive/JobSupport.h"
#include "archive/LocalNames.h"
#include "platform/files/CarefulFile.h"

namespace q418::archive {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// Whether the folder holds anything besides git, the archive's own work
// files and files named as this device's files (which a first backup killed
// after installing them leaves; each is adopted only when it holds the
// device's bytes).
bool FolderHoldsOtherFiles(const std::string& folder, const std::vector<DeviceFile>& deviceFiles) {
  std::set<std::string> deviceNamed;
  for (const auto& f : deviceFiles) deviceNamed.insert(LocalFileName(f.name));
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != ".git" && !IsArchiveWorkName(name) && !deviceNamed.count(name)) return true;
  }
  return false;
}

bool ExistsAtAll(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

struct Fetched {
  FileOutcome outcome;
  std::optional<ManifestEntry> entry;  // set when the file was fetched and is in place
  bool localFault = false;             // the fetch failed on the local file system
  std::string keptEdit;                // where the operator's edit went, when it was moved
};

// A free name beside path for the operator's edit of it: "NAME.edited",
// "NAME.edited.1", ... (never a device file's name).
int MoveEditAside(const std::string& path, std::string& asideName) {
  const std::string base = path + ".edited";
  for (int n = 0; n < 1000; ++n) {
    const std::string aside = n == 0 ? base : base + "." + std::to_string(n);
    const int err = platform::MoveWithoutReplacing(path, aside);
    if (err != EEXIST) {
      if (err == 0) asideName = fs::path(aside).filename().string();
      return err;
    }
  }
  return EEXIST;
}

// One device file into the folder.
Fetched FetchOne(const JobContext& context, const std::string& folder, const std::string& scratch,
                 const DeviceFile& file, const ManifestEntry* previous, bool force) {
  Fetched r;
  auto& out = r.outcome;
  out.deviceName = file.name;
  out.localName = LocalFileName(file.name);
  const std::string target = folder + "/" + out.localName;
  auto fail = [&](int code, const std::string& message, bool cancelled = false) {
    out.kind = cancelled ? FileOutcome::Kind::Cancelled : FileOutcome::Kind::Failed;
    out.linkCode = code;
    out.message = message;
    return r;
  };

  std::optional<std::string> old;
  try {
    old = ReadRegularFile(target);
  } catch (const std::exception& e) {
    return fail(0, e.what());
  }
  if (!old && ExistsAtAll(target))
    return fail(0, out.localName + " in the folder is not a plain file: left alone");

  const std::string incoming = scratch + "/" + out.localName;
  if (auto failure = FetchTo(context, file.name, incoming)) {
    r.localFault = failure->local;
    // Data kept in the scratch folder goes with it: not worth a mention.
    const std::string kept = "; the received data is kept in " + scratch + "/";
    if (const auto at = failure->message.find(kept); at != std::string::npos) failure->message.erase(at);
    return fail(failure->code, failure->message, failure->cancelled);
  }
  std::optional<std::string> data;
  try {
    data = ReadRegularFile(incoming);
    if (!data) return fail(0, "the fetched file vanished from " + incoming);
  } catch (const std::exception& e) {
    return fail(0, e.what());
  }

  ManifestEntry entry;
  entry.deviceName = file.name;
  entry.localName = out.localName;
  entry.size = static_cast<std::int64_t>(data->size());
  entry.sha256 = Sha256Hex(*data);
  entry.content = file.content;
  out.bytes = entry.size;
  if (old && *old == *data) {
    // Already the device's bytes: the last backup's, or a file an
    // interrupted backup installed before it could record it.
    const bool recorded = previous && previous->sha256 == entry.sha256;
    out.kind = recorded ? FileOutcome::Kind::Unchanged
                        : previous ? FileOutcome::Kind::Changed : FileOutcome::Kind::Added;
    r.entry = std::move(entry);
    return r;
  }
  if (old && !previous && !force) {
    return fail(0, out.localName +
                       ": a file of this name that no backup wrote is in the folder: left alone "
                       "(--force replaces it)");
  }
  if (old && previous && Sha256Hex(*old) != previous->sha256) {
    // Edited in the folder since the last backup: the edit is the
    // operator's, so it moves aside before the device's version comes in.
    if (const int err = MoveEditAside(target, r.keptEdit); err != 0)
      return fail(0, out.localName + " was edited in the folder since the last backup and cannot be "
                                     "moved aside (" + std::generic_category().message(err) +
                                     "): left alone, the device's version not installed");
    out.message = "edited in the folder since the last backup: the edit is kept as " + r.keptEdit;
  }
  // The data is on disk already (the get flushed it); the move is one step.
  if (std::rename(incoming.c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (!r.keptEdit.empty()) std::rename((folder + "/" + r.keptEdit).c_str(), target.c_str());
    r.keptEdit.clear();
    return fail(0, "cannot move the fetched file to " + target + ": " +
                       std::generic_category().message(err));
  }
  platform::FlushFolderOf(target);
  out.kind = old ? FileOutcome::Kind::Changed : FileOutcome::Kind::Added;
  r.entry = std::move(entry);
  return r;
}

struct DeviceState {
  std::string version;
  std::int64_t sizeKb = 0;
  std::int64_t freeKb = 0;
  std::vector<DeviceFile> files;
};

// A query again after a fault of the line, up to three times.
template <typename Query>
auto Retried(Query query) {
  for (int attempt = 1;; ++attempt) {
    try {
      return query();
    } catch (const link::EComQ418& e) {
      if (!IsLineFault(e.Code) || attempt == 3) throw;
    }
  }
}

DeviceState ReadDevice(link::TComQ418& link) {
  DeviceState d;
  d.version = Retried([&] {
    std::string version;
    link.GetVersion(version);
    return version;
  });
  d.sizeKb = Retried([&] { return link.GetMemorySize(); });
  d.freeKb = Retried([&] { return link.GetMemoryFree(); });
  d.files = ListDevice(link);
  return d;
}

// The job's size from the previous manifest's sizes: the files it knows at
// their old size, new ones at the average; unknown without a previous size.
ByteCount EstimateBytes(const std::optional<Manifest>& previous, const std::vector<DeviceFile>& files) {
  if (!previous) return {};
  std::int64_t known = 0;
  std::size_t knownCount = 0;
  for (const auto& f : files) {
    if (const auto* e = previous->FindDevice(f.name)) {
      known += e->size;
      ++knownCount;
    }
  }
  if (knownCount == 0) return {};
  const std::int64_t average = known / static_cast<std::int64_t>(knownCount);
  return {known + average * static_cast<std::int64_t>(files.size() - knownCount), true};
}

// Fetches the chosen files; fills result and returns the manifest entries of
// the chosen files in order (fetched, or the previous one kept unverified).
// Stops at a cancel and at a fault of the local file system (a full disk
// fails every file alike, and is no fault of the line to try again).
std::vector<ManifestEntry> FetchAll(const JobContext& context, const std::string& folder,
                                    const std::optional<Manifest>& previous,
                                    const std::vector<DeviceFile>& files, bool force,
                                    BackupResult& result) {
  ScratchFolder scratch(folder);
  JobMeter meter(context, files.size(), EstimateBytes(previous, files));
  std::vector<ManifestEntry> entries;
  std::size_t notFetched = 0;
  for (const auto& file : files) {
    const ManifestEntry* before = previous ? previous->FindDevice(file.name) : nullptr;
    if (result.cancelled || !result.stoppedBy.empty() || CancelAsked(context)) {
      if (!result.stoppedBy.empty()) ++notFetched;
      else result.cancelled = true;
      if (before) {
        entries.push_back(*before);
        entries.back().verified = false;
      }
      continue;
    }
    ByteCount size;
    if (before) size = {before->size, true};
    meter.BeginFile(file.name, size);
    Fetched f = FetchOne(context, folder, scratch.Path(), file, before, force);
    // A fault of the line fails one try; the file gets one more.
    if (f.outcome.kind == FileOutcome::Kind::Failed && !f.localFault &&
        IsLineFault(f.outcome.linkCode) && !CancelAsked(context)) {
      f = FetchOne(context, folder, scratch.Path(), file, before, force);
    }
    meter.EndFile(f.outcome.bytes.value_or(0));
    switch (f.outcome.kind) {
      case FileOutcome::Kind::Added: ++result.added; break;
      case FileOutcome::Kind::Changed: ++result.changed; break;
      case FileOutcome::Kind::Cancelled: result.cancelled = true; break;
      case FileOutcome::Kind::Failed: result.failed.push_back(file.name); break;
      default: break;
    }
    if (f.outcome.kind == FileOutcome::Kind::Failed && f.localFault) {
      f.outcome.message = "cannot write into " + folder + ": " + f.outcome.message;
      result.stoppedBy = "cannot write into " + folder + " (" + Shown(file.name) + ")";
    }
    if (!f.keptEdit.empty()) {
      result.keptEdits.push_back(f.keptEdit);
      Warn(context, f.outcome.localName + ": " + f.outcome.message + "; the device's version is in " +
                        f.outcome.localName);
    }
    if (f.entry) {
      entries.push_back(*f.entry);
    } else if (before) {
      entries.push_back(*before);  // the old version stays in the folder
      entries.back().verified = false;
    }
    Report(context, f.outcome);
    result.files.push_back(std::move(f.outcome));
  }
  if (notFetched > 0) {
    result.stoppedBy += "; " + std::to_string(notFetched) +
                        " more files not fetched (their previous version kept)";
  }
  return entries;
}

// The files a previous backup wrote that the device no longer lists:
// removed from the folder, unless they are the operator's by now (edited,
// or no longer plain files), or unless they are more than half of the
// backup (a controller back from a memory loss, another controller on the
// port) and force was not given. The entries of files not removed for that
// reason stay the backup's own.
std::vector<std::string> RemoveGone(const JobContext& context, const std::string& folder,
                                    const Manifest& previous, const std::set<std::string>& listed,
                                    bool force, Manifest& next, BackupResult& result) {
  std::vector<const ManifestEntry*> gone;
  for (const auto& e : previous.files) {
    if (!listed.count(e.deviceName)) gone.push_back(&e);
  }
  std::vector<std::string> removedNames;
  if (gone.empty()) return removedNames;
  if (!force && gone.size() * 2 > previous.files.size()) {
    result.removalsRefused = gone.size();
    Warn(context, "the device no longer lists " + std::to_string(gone.size()) + " of the " +
                      std::to_string(previous.files.size()) +
                      " files of the last backup (a controller that lost its memory, or another "
                      "controller?): none of them is removed from the folder; --force removes them");
    for (const auto* e : gone) {
      next.files.push_back(*e);
      next.files.back().verified = false;
    }
    return removedNames;
  }
  // Names this backup wrote, in any letter case: a file system that ignores
  // case would take one of them for a gone file's name.
  std::set<std::string> written;
  for (const auto& e : next.files) written.insert(QString::fromStdString(e.localName).toLower().toStdString());
  for (const auto* e : gone) {
    FileOutcome out{FileOutcome::Kind::Removed, e->deviceName, e->localName, e->size, {}, 0};
    const std::string path = folder + "/" + e->localName;
    if (written.count(QString::fromStdString(e->localName).toLower().toStdString())) continue;
    if (!ExistsAtAll(path)) {
      ++result.removed;
      removedNames.push_back(e->localName);
      Report(context, out);
      result.files.push_back(std::move(out));
      continue;
    }
    const auto data = ReadRegularFile(path);
    if (!data) {
      Warn(context, e->localName + ": gone from the device, but no longer a plain file in the folder: "
                                   "left alone (no longer part of the backup)");
      continue;
    }
    if (Sha256Hex(*data) != e->sha256) {
      Warn(context, e->localName + ": gone from the device, but changed in the folder since the "
                                   "last backup: left in the folder (no longer part of the backup)");
      continue;
    }
    if (std::remove(path.c_str()) != 0) {
      out.kind = FileOutcome::Kind::Failed;
      out.message = "cannot remove " + path + ": " + std::generic_category().message(errno);
      result.failed.push_back(e->deviceName);
    } else {
      ++result.removed;
      removedNames.push_back(e->localName);
    }
    Report(context, out);
    result.files.push_back(std::move(out));
  }
  return removedNames;
}

// Whether the manifest would say again what it says: then it stays as it
// is (with its date), so an unchanged git folder stays clean.
bool SameRecords(const Manifest& a, const Manifest& b) {
  return a.version == b.version && a.memorySizeKb == b.memorySizeKb &&
         a.memoryFreeKb == b.memoryFreeKb && a.port == b.port && a.machine == b.machine &&
         a.files == b.files;
}

void PrepareFolder(const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder))
    throw ArchiveError("cannot use " + folder + " as a backup folder: " +
                       (ec ? ec.message() : "not a folder"));
}

Manifest NewManifest(const JobContext& context, const DeviceState& device) {
  Manifest m;
  m.version = device.version;
  m.memorySizeKb = device.sizeKb;
  m.memoryFreeKb = device.freeKb;
  m.port = context.port;
  m.machine = context.machine;
  m.date = UtcNow();
  return m;
}

}  // namespace

BackupResult Backup(const JobContext& context, const std::string& folder,
                    const BackupOptions& options) {
  PrepareFolder(folder);
  const FolderLock lock(folder);
  RemoveLeftoverScratch(folder);
  const std::optional<Manifest> previous = ReadManifest(folder);
  // Another machine's backup would have its files replaced and removed by
  // this machine's: the wrong folder named, or another machine on the port.
  if (previous && !previous->machine.empty() && !context.machine.empty() &&
      previous->machine != context.machine && !options.force) {
    throw ArchiveError(folder + " is a backup of the machine " + previous->machine + ", not of " +
                       context.machine + ": nothing was fetched or changed (--force makes it " +
                       context.machine + "'s backup)");
  }
  const DeviceState device = ReadDevice(context.link);
  if (!previous && FolderHoldsOtherFiles(folder, device.files) && !options.force) {
    throw ArchiveError(folder + " holds files but no backup manifest (" + kManifestName +
                       "): a backup writes only into an empty folder or one of its own backups. "
                       "Choose another folder, or add --force to write the device's files here "
                       "(no other file is touched)");
  }
  BackupResult result;
  result.git = IsGitWorkTree(folder);
  if (!result.git && options.createGit) {
    InitGitRepository(folder);
    result.git = true;
  }

  result.deviceFiles = device.files.size();
  Manifest next = NewManifest(context, device);
  next.files = FetchAll(context, folder, previous, device.files, options.force, result);
  const bool complete = !result.cancelled && result.stoppedBy.empty();

  std::vector<std::string> removedNames;
  std::set<std::string> listed;
  for (const auto& f : device.files) listed.insert(f.name);
  if (previous && !complete) {
    // Not removed by a stopped backup: its files stay the backup's own, so
    // that the next backup still removes them.
    for (const auto& e : previous->files) {
      if (listed.count(e.deviceName)) continue;
      next.files.push_back(e);
      next.files.back().verified = false;
    }
  }
  if (previous && complete)
    removedNames = RemoveGone(context, folder, *previous, listed, options.force, next, result);

  const std::string who = context.machine.empty() ? context.port : context.machine;
  const std::string where =
      context.machine.empty() ? device.version : context.port + ", " + device.version;
  result.commitMessage = "Backup of " + who + " (" + where + "): " +
                         std::to_string(device.files.size()) + " files, ";
  if (result.Changed()) {
    result.commitMessage += std::to_string(result.changed) + " changed, " +
                            std::to_string(result.added) + " added, " +
                            std::to_string(result.removed) + " removed";
  } else {
    // Committed only when the history lags behind the folder: a folder that
    // has just become a repository, or an earlier backup stopped before its
    // commit.
    result.commitMessage += "no change since the last backup";
  }
  const bool keepManifest = result.git && previous && SameRecords(*previous, next);
  if (!keepManifest) WriteManifest(folder, next);
  // The history holds what the folder holds whenever a backup completes,
  // also when an earlier one was stopped between its files and its commit.
  if (result.git && complete) {
    HistoryCommit commit;
    commit.message = result.commitMessage;
    commit.author = options.author;
    commit.paths.push_back(kManifestName);
    for (const auto& e : next.files) commit.paths.push_back(e.localName);
    commit.removed = removedNames;
    result.commit = CommitBackup(folder, commit);
  }
  return result;
}

BackupResult GetIntoFolder(const JobContext& context, const std::string& folder,
                           const std::vector<std::string>& deviceNames) {
  PrepareFolder(folder);
  const FolderLock lock(folder);
  RemoveLeftoverScratch(folder);
  const std::optional<Manifest> previous = ReadManifest(folder);
  const DeviceState device = ReadDevice(context.link);
  std::vector<DeviceFile> chosen;
  BackupResult result;
  result.deviceFiles = device.files.size();
  for (const auto& name : deviceNames) {
    bool found = false;
    for (const auto& f : device.files) {
      if (f.name == name) {
        chosen.push_back(f);
        found = true;
        break;
      }
    }
    if (!found) {
      FileOutcome out{FileOutcome::Kind::Failed, name, LocalFileName(name), {},
                      "the device does not list this file", 11};
      Report(context, out);
      result.failed.push_back(name);
      result.files.push_back(std::move(out));
    }
  }
  // Files the operator asked for by name may replace what a backup did not
  // write only when they have the device's name: asking for it says so.
  const auto entries = FetchAll(context, folder, previous, chosen, true, result);
  Manifest next = previous ? *previous : NewManifest(context, device);
  next.version = device.version;
  next.memorySizeKb = device.sizeKb;
  next.memoryFreeKb = device.freeKb;
  next.date = UtcNow();
  for (const auto& e : entries) {
    bool replaced = false;
    for (auto& old : next.files) {
      if (old.deviceName == e.deviceName) {
        old = e;
        replaced = true;
      }
    }
    if (!replaced) next.files.push_back(e);
  }
  WriteManifest(folder, next);
  return result;
}

}  // namespace q418::archive
