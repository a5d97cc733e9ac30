// Restore and the window's send from a backup folder: the room check before
// anything is sent, deletions first (they make room), then the sends.
#include <filesystem>
#include <set>

#include "archive/ArchiveJobs.h"
#include "archive/FolderLock.h"
#include "archive/JobSupport.h"
#include "archive/LocalNames.h"

namespace q418::archive {

using namespace detail;

namespace {

// Rounds up to whole kb: 0 gives 0, 1 gives 1, 1024 gives 1 and 1025 gives 2.
std::int64_t Kb(std::int64_t bytes) { return (bytes + 1023) / 1024; }

// A size that cannot be read counts as 0, so callers can't tell a missing file from an empty one;
// the error code overload keeps this from throwing.
std::int64_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

// The Name level for a batch: one listing after all sends.
void ConfirmNames(const JobContext& context, std::vector<FileOutcome>& sent) {
  std::vector<DeviceFile> listed;
  std::string listingFailure;
  // A link error is kept as text instead of leaving the function, so the outcomes of files already
  // sent are not lost; each of them is then marked failed with this reason.
  try {
    listed = ListDevice(context.link);
  } catch (const link::EComQ418& e) {
    listingFailure = std::to_string(e.Code) + " - " + e.what();
  }
  std::set<std::string> names;
  for (const auto& f : listed) names.insert(f.name);
  for (auto& out : sent) {
    // Outcomes that failed or were cancelled keep their own message; only a file believed sent can
    // be turned into a failure here.
    if (out.kind != FileOutcome::Kind::Sent) continue;
    if (!listingFailure.empty()) {
      out.kind = FileOutcome::Kind::Failed;
      out.message = "sent, but the listing that should confirm its name failed: " + listingFailure;
    } else if (!names.count(out.deviceName)) {
      out.kind = FileOutcome::Kind::Failed;
      out.message = "sent, but the device does not list a file of this name";
    }
  }
}

// Takes over a result that may already hold outcomes (missing files, deletions) and appends one
// for each file it tries. Files not begun when a cancel comes get no outcome at all.
RestoreResult SendAll(const JobContext& context, const std::string& folder,
                      const std::vector<PlannedSend>& sends, VerifyLevel verify,
                      RestoreResult result) {
  std::int64_t total = 0;
  for (const auto& s : sends) total += s.bytes;
  std::vector<FileOutcome> sent;
  {
    // The meter lives only in this block, so it is gone before the listing and the late reports
    // below.
    JobMeter meter(context, sends.size(), {total, false});
    for (const auto& s : sends) {
      // Asked before each file, so a cancel between two files leaves the next one untouched.
      if (CancelAsked(context)) {
        result.cancelled = true;
        break;
      }
      meter.BeginFile(s.deviceName, {s.bytes, false});
      FileOutcome out = SendAs(context, folder + "/" + s.localName, s.localName, s.deviceName, verify);
      meter.EndFile(out.kind == FileOutcome::Kind::Sent ? s.bytes : 0);
      // A cancel during the transfer does not break at once: the outcome must first be reported
      // and stored below.
      if (out.kind == FileOutcome::Kind::Cancelled) result.cancelled = true;
      // The Name level reports once the listing has spoken.
      if (verify != VerifyLevel::Name) Report(context, out);
      sent.push_back(std::move(out));
      if (result.cancelled) break;
    }
  }
  // Runs after a cancel too, so the files that got through before it are still confirmed and
  // reported.
  if (verify == VerifyLevel::Name) {
    ConfirmNames(context, sent);
    for (const auto& out : sent) Report(context, out);
  }
  for (auto& out : sent) {
    // The name must be copied before the next line moves the outcome away.
    if (out.kind == FileOutcome::Kind::Failed) result.failed.push_back(out.deviceName);
    result.files.push_back(std::move(out));
  }
  return result;
}

}  // namespace

std::string RestorePlan::RoomMessage() const {
  std::string text = "the files to send need " + std::to_string(neededKb) + " kb; the device has " +
                     std::to_string(freeKb) + " kb free";
  // Stays 0 when PlanRestore had no need to measure the device's copies, and the message then ends
  // after the free memory.
  if (releasedKb > 0)
    text += " and " + std::to_string(releasedKb) + " kb in files this restore replaces or deletes";
  return text;
}

namespace {

// A folder of one machine goes back onto that machine: the manifest names
// it (and the controller version it came from).
void CheckSameMachine(const JobContext& context, const Manifest& manifest, const std::string& folder) {
  // Compared only when both names are known; an empty one on either side lets the restore go on to
  // the version check.
  if (!manifest.machine.empty() && !context.machine.empty() && manifest.machine != context.machine) {
    throw ArchiveError(folder + " is a backup of the machine " + manifest.machine +
                       ", not of " + context.machine +
                       ": nothing was sent or deleted (--force restores it onto " + context.machine + ")");
  }
  // Without a recorded version there is nothing to compare, and the device is not asked for its
  // own.
  if (manifest.version.empty()) return;
  std::string version;
  context.link.GetVersion(version);
  if (version != manifest.version) {
    const std::string target = context.machine.empty() ? context.port : context.machine;
    throw ArchiveError(folder + " is a backup of a controller \"" + Shown(manifest.version) + "\", " +
                       target + " is \"" + Shown(version) +
                       "\": nothing was sent or deleted (--force restores it all the same)");
  }
}

// The size of the device's copy of a file, read from the device itself.
std::optional<std::int64_t> DeviceCopyBytes(const JobContext& context, const std::string& deviceName,
                                            const ScratchFolder& scratch) {
  // One fixed name serves every measurement; the copy is removed after its size is read, so copies
  // don't pile up in the scratch folder.
  const std::string path = scratch.Path() + "/measured";
  // A value returned here means that the get failed; the size is then unknown, which the caller
  // must not mistake for 0 bytes.
  if (FetchTo(context, deviceName, path)) return std::nullopt;
  const std::int64_t bytes = FileSize(path);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return bytes;
}

}  // namespace

// Works out the whole restore without sending or deleting anything. The checks that need only the
// folder come first, so a wrong folder is refused before the device is asked. Restore later
// carries out this plan as it stands, without a new listing.
RestorePlan PlanRestore(const JobContext& context, const std::string& folder,
                        const RestoreOptions& options) {
  const FolderLock lock(folder);
  const std::optional<Manifest> manifest = ReadManifest(folder);
  RestorePlan plan;
  plan.folder = folder;
  plan.options = options;
  const auto local = FolderDeviceFiles(folder, manifest);
  plan.missing = MissingFromFolder(folder, manifest);
  if (options.deleteExtra && !manifest) {
    throw ArchiveError(folder + " has no backup manifest (" + kManifestName +
                       "): --delete-extra deletes the device's files only from a backup folder; "
                       "nothing was sent or deleted");
  }
  if (options.deleteExtra && local.empty()) {
    throw ArchiveError(folder + " holds no device file (a wrong or unmounted folder?): --delete-extra "
                                "would empty the device; nothing was sent or deleted");
  }
  // Skipped without a manifest, since then no machine or version is recorded to compare with.
  if (manifest && !options.force) CheckSameMachine(context, *manifest, folder);
  const auto device = ListDevice(context.link);
  plan.freeKb = context.link.GetMemoryFree();
  std::set<std::string> onDevice, inFolder;
  for (const auto& f : device) onDevice.insert(f.name);
  std::vector<std::string> releasing;  // device files whose room this restore gives back
  for (const auto& l : local) {
    PlannedSend s;
    s.localName = l.localName;
    s.deviceName = l.deviceName;
    s.bytes = FileSize(folder + "/" + l.localName);
    s.replaces = onDevice.count(l.deviceName) > 0;
    plan.sendBytes += s.bytes;
    // Rounded for each file, not on the sum: two files of 100 bytes need 2 kb here, not 1.
    plan.neededKb += Kb(s.bytes);
    if (s.replaces) releasing.push_back(l.deviceName);
    inFolder.insert(l.deviceName);
    plan.sends.push_back(std::move(s));
  }
  if (options.deleteExtra) {
    for (const auto& f : device) {
      if (!inFolder.count(f.name)) plan.deletes.push_back(f.name);
    }
    if (!plan.missing.empty()) {
      // The folder is not the whole backup: what it lacks may be what the
      // deletions would remove for good.
      plan.deletesWithheld = plan.deletes.size();
      // With the list empty, nothing is added to the releasing files below either, so the room
      // check does not count on space that will not be freed. The count kept above lets Restore
      // warn about it.
      plan.deletes.clear();
    } else if (!options.force && plan.deletes.size() * 2 > device.size()) {
      // Reached only when more than half of the device's files would go: of 10 files, 5 deletions
      // pass and 6 throw.
      throw ArchiveError("--delete-extra would delete " + std::to_string(plan.deletes.size()) +
                         " of the device's " + std::to_string(device.size()) + " files (" + folder +
                         " holds " + std::to_string(local.size()) +
                         " of its files): nothing was sent or deleted; --force deletes them");
    }
    releasing.insert(releasing.end(), plan.deletes.begin(), plan.deletes.end());
  }
  // Only when the free memory alone is too small: the device's own copies
  // of the files replaced or deleted are measured (a get each), since the
  // listing gives no sizes and the manifest's may be old or edited.
  if (!plan.Fits() && !releasing.empty()) {
    ScratchFolder scratch;
    for (const auto& name : releasing) {
      // Stops at the first moment the plan fits, as each measurement costs a transfer; releasedKb
      // may therefore be less than the restore really frees. After a cancel the plan may still not
      // fit, and Restore then refuses it.
      if (plan.Fits() || CancelAsked(context)) break;
      // Rounds down, against the rounding up of the need: a copy of 2047 bytes frees 1 kb, while
      // sending 2047 bytes needs 2. A copy that could not be measured frees nothing.
      if (const auto bytes = DeviceCopyBytes(context, name, scratch)) plan.releasedKb += *bytes / 1024;
    }
  }
  return plan;
}

RestoreResult Restore(const JobContext& context, const RestorePlan& plan) {
  // Judged from the plan's own numbers; the device's free memory is not asked again.
  if (!plan.Fits())
    throw ArchiveError("not enough room on the device: " + plan.RoomMessage() + "; nothing was sent");
  const FolderLock lock(plan.folder);
  RestoreResult result;
  // A missing file is reported as failed but does not stop the restore of the others.
  for (const auto& e : plan.missing) {
    FileOutcome out{FileOutcome::Kind::Failed, e.deviceName, e.localName, {},
                    "listed in the backup's manifest, but missing from " + plan.folder, 11};
    Report(context, out);
    result.failed.push_back(e.deviceName);
    result.files.push_back(std::move(out));
  }
  if (plan.deletesWithheld > 0) {
    Warn(context, "nothing deleted (" + std::to_string(plan.deletesWithheld) + " files): " +
                      std::to_string(plan.missing.size()) + " files of the backup are missing from " +
                      plan.folder);
  }
  for (const auto& name : plan.deletes) {
    // A cancel here returns before any send, with the outcomes gathered so far.
    if (CancelAsked(context)) {
      result.cancelled = true;
      return result;
    }
    // Entered as deleted in advance; a link error below turns it into a failure, and the loop goes
    // on to the next file.
    FileOutcome out{FileOutcome::Kind::Deleted, name, {}, {}, {}, 0};
    try {
      context.link.DeleteDeviceFile(name);
    } catch (const link::EComQ418& e) {
      out.kind = FileOutcome::Kind::Failed;
      out.linkCode = e.Code;
      out.message = e.what();
      result.failed.push_back(name);
    }
    Report(context, out);
    result.files.push_back(std::move(out));
  }
  return SendAll(context, plan.folder, plan.sends, plan.options.verify, std::move(result));
}

// Sends chosen files only: no deletion, no room check and no comparison of machines. A name given
// twice is sent twice.
RestoreResult SendFromFolder(const JobContext& context, const std::string& folder,
                             const std::vector<std::string>& localNames, VerifyLevel verify) {
  // A job in the folder like any other: a backup running there may be
  // moving these very files.
  const FolderLock lock(folder);
  const std::optional<Manifest> manifest = ReadManifest(folder);
  const auto local = FolderDeviceFiles(folder, manifest);
  std::vector<PlannedSend> sends;
  RestoreResult result;
  for (const auto& name : localNames) {
    // Points into local, which must stay unchanged while the pointer is in use.
    const FolderFile* match = nullptr;
    for (const auto& l : local) {
      if (l.localName == name) match = &l;
    }
    if (!match) {
      FileOutcome out{FileOutcome::Kind::Failed, {}, name, {}, "not a device file of the folder", 11};
      Report(context, out);
      // No device name is known for this file, so the failed list gets the local name here, unlike
      // the device names SendAll adds.
      result.failed.push_back(name);
      result.files.push_back(std::move(out));
      continue;
    }
    sends.push_back({match->localName, match->deviceName, FileSize(folder + "/" + name), false});
  }
  return SendAll(context, folder, sends, verify, std::move(result));
}

// Sends one file under the name the link derives from its path. A link error from the send is not
// caught and reaches the caller as an exception, not as a failed outcome.
FileOutcome SendVerified(const JobContext& context, const std::string& localPath,
                         VerifyLevel verify) {
  const std::string deviceName = link::TComQ418::DeviceNameFor(localPath);
  FileOutcome out;
  out.deviceName = deviceName;
  out.localName = localPath;
  // Read before the send, so that the warning comes first and the read-back has the contents to
  // compare with.
  const auto data = ReadRegularFile(localPath);
  if (data) {
    out.bytes = static_cast<std::int64_t>(data->size());
    WarnIfCtrlZ(context, deviceName, *data);
  }
  context.link.SendFile(localPath);  // a missing file fails here, as for a put
  out.kind = FileOutcome::Kind::Sent;
  if (verify == VerifyLevel::Contents) {
    if (const auto difference = ReadBackDifference(context, deviceName, data.value_or(""));
        !difference.empty()) {
      out.kind = FileOutcome::Kind::Failed;
      out.message = difference;
    }
  } else if (verify == VerifyLevel::Name) {
    // ConfirmNames works on a batch, so the single outcome is copied into a list and back.
    std::vector<FileOutcome> one{out};
    ConfirmNames(context, one);
    out = one.front();
  }
  return out;
}

// Like SendVerified, but the caller chooses the device name and SendAs does the transfer. The name
// check is added here because it needs a listing after the send, as in SendAll.
FileOutcome SendVerifiedAs(const JobContext& context, const std::string& localPath,
                           const std::string& deviceName, VerifyLevel verify) {
  std::vector<FileOutcome> one{SendAs(context, localPath, localPath, deviceName, verify)};
  if (verify == VerifyLevel::Name) ConfirmNames(context, one);
  return one.front();
}

std::vector<DeviceFile> ListDeviceFiles(link::TComQ418& link) { return ListDevice(link); }

}  // namespace q418::archive
