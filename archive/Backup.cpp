// Backup and the window's get into a backup folder. A file is fetched into a
// hidden scratch folder inside the backup folder and takes its real name in
// one step only once complete, so a failed or cancelled fetch leaves the
// previous version in place, and the manifest is written last, in one step.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "archive/ArchiveJobs.h"
#include "archive/GitHistory.h"
#include "archive/JobSupport.h"
#include "archive/LocalNames.h"
#include "platform/files/CarefulFile.h"

namespace q418::archive {

namespace fs = std::filesystem;
using namespace detail;

namespace {

bool FolderHoldsFiles(const std::string& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != ".git") return true;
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
};

// One device file into the folder.
Fetched FetchOne(const JobContext& context, const std::string& folder, const std::string& scratch,
                 const DeviceFile& file, const ManifestEntry* previous, bool force) {
  Fetched r;
  auto& out = r.outcome;
  out.deviceName = file.name;
  out.localName = previous ? previous->localName : LocalFileName(file.name);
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
  if (old && !previous && !force) {
    return fail(0, out.localName +
                       ": a file of this name that no backup wrote is in the folder: left alone "
                       "(--force replaces it)");
  }

  const std::string incoming = scratch + "/" + out.localName;
  if (const auto failure = FetchTo(context, file.name, incoming))
    return fail(failure->code, failure->message, failure->cancelled);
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
    out.kind = FileOutcome::Kind::Unchanged;
  } else {
    // The data is on disk already (the get flushed it); the move is one step.
    if (std::rename(incoming.c_str(), target.c_str()) != 0)
      return fail(0, "cannot move the fetched file to " + target + ": " +
                         std::generic_category().message(errno));
    platform::FlushFolderOf(target);
    out.kind = old ? FileOutcome::Kind::Changed : FileOutcome::Kind::Added;
  }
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
std::vector<ManifestEntry> FetchAll(const JobContext& context, const std::string& folder,
                                    const std::optional<Manifest>& previous,
                                    const std::vector<DeviceFile>& files, bool force,
                                    BackupResult& result) {
  ScratchFolder scratch(folder);
  JobMeter meter(context, files.size(), EstimateBytes(previous, files));
  std::vector<ManifestEntry> entries;
  for (const auto& file : files) {
    const ManifestEntry* before = previous ? previous->FindDevice(file.name) : nullptr;
    if (result.cancelled || CancelAsked(context)) {
      result.cancelled = true;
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
    if (f.outcome.kind == FileOutcome::Kind::Failed && IsLineFault(f.outcome.linkCode) &&
        !CancelAsked(context)) {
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
    if (f.entry) {
      entries.push_back(*f.entry);
    } else if (before) {
      entries.push_back(*before);  // the old version stays in the folder
      entries.back().verified = false;
    }
    Report(context, f.outcome);
    result.files.push_back(std::move(f.outcome));
  }
  return entries;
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
  const std::optional<Manifest> previous = ReadManifest(folder);
  if (!previous && FolderHoldsFiles(folder) && !options.force) {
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

  const DeviceState device = ReadDevice(context.link);
  result.deviceFiles = device.files.size();
  Manifest next = NewManifest(context, device);
  next.files = FetchAll(context, folder, previous, device.files, options.force, result);

  std::vector<std::string> removedNames;
  std::set<std::string> listed;
  for (const auto& f : device.files) listed.insert(f.name);
  if (previous && result.cancelled) {
    // Not removed by a stopped backup: its files stay the backup's own, so
    // that the next backup still removes them.
    for (const auto& e : previous->files) {
      if (listed.count(e.deviceName)) continue;
      next.files.push_back(e);
      next.files.back().verified = false;
    }
  }
  if (previous && !result.cancelled) {
    for (const auto& e : previous->files) {
      if (listed.count(e.deviceName)) continue;
      FileOutcome out{FileOutcome::Kind::Removed, e.deviceName, e.localName, e.size, {}, 0};
      const std::string path = folder + "/" + e.localName;
      const auto data = ReadRegularFile(path);
      if (data && Sha256Hex(*data) != e.sha256) {
        // Edited in the folder since: no longer the backup's to remove.
        Warn(context, e.localName + ": gone from the device, but changed in the folder since the "
                      "last backup: left in the folder (no longer part of the backup)");
        continue;
      }
      if (data && std::remove(path.c_str()) != 0) {
        out.kind = FileOutcome::Kind::Failed;
        out.message = "cannot remove " + path + ": " + std::generic_category().message(errno);
        result.failed.push_back(e.deviceName);
      } else {
        ++result.removed;
        removedNames.push_back(e.localName);
      }
      Report(context, out);
      result.files.push_back(std::move(out));
    }
  }

  const std::string who = context.machine.empty() ? context.port : context.machine;
  result.commitMessage = "Backup of " + who + " (" + context.port + ", " + device.version +
                         "): " + std::to_string(device.files.size()) + " files, " +
                         std::to_string(result.changed) + " changed, " +
                         std::to_string(result.added) + " added, " +
                         std::to_string(result.removed) + " removed";
  // A history records changes: an unchanged backup of a git folder leaves its
  // manifest as it was, so the work tree stays clean.
  // A folder that becomes a repository gets its first commit even when the
  // files are as the last backup left them.
  const bool firstCommit = result.git && !HasHistory(folder);
  const bool keepManifest = result.git && previous && !result.Changed() && result.failed.empty() &&
                            !result.cancelled && !firstCommit;
  if (!keepManifest) WriteManifest(folder, next);
  if (result.git && (result.Changed() || firstCommit) && !result.cancelled) {
    HistoryCommit commit;
    commit.message = result.commitMessage;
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
