// Restore and the window's send from a backup folder: the room check before
// anything is sent, deletions first (they make room), then the sends.
#include <filesystem>
#include <set>

#include "archive/ArchiveJobs.h"
#include "archive/JobSupport.h"

namespace q418::archive {

using namespace detail;

namespace {

std::int64_t Kb(std::int64_t bytes) { return (bytes + 1023) / 1024; }

std::int64_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

// The Name level for a batch: one listing after all sends.
void ConfirmNames(const JobContext& context, std::vector<FileOutcome>& sent) {
  std::vector<DeviceFile> listed;
  std::string listingFailure;
  try {
    listed = ListDevice(context.link);
  } catch (const link::EComQ418& e) {
    listingFailure = std::to_string(e.Code) + " - " + e.what();
  }
  std::set<std::string> names;
  for (const auto& f : listed) names.insert(f.name);
  for (auto& out : sent) {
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

RestoreResult SendAll(const JobContext& context, const std::string& folder,
                      const std::vector<PlannedSend>& sends, VerifyLevel verify,
                      RestoreResult result) {
  std::int64_t total = 0;
  for (const auto& s : sends) total += s.bytes;
  std::vector<FileOutcome> sent;
  {
    JobMeter meter(context, sends.size(), {total, false});
    for (const auto& s : sends) {
      if (CancelAsked(context)) {
        result.cancelled = true;
        break;
      }
      meter.BeginFile(s.deviceName, {s.bytes, false});
      FileOutcome out = SendAs(context, folder + "/" + s.localName, s.localName, s.deviceName, verify);
      meter.EndFile(out.kind == FileOutcome::Kind::Sent ? s.bytes : 0);
      if (out.kind == FileOutcome::Kind::Cancelled) result.cancelled = true;
      // The Name level reports once the listing has spoken.
      if (verify != VerifyLevel::Name) Report(context, out);
      sent.push_back(std::move(out));
      if (result.cancelled) break;
    }
  }
  if (verify == VerifyLevel::Name) {
    ConfirmNames(context, sent);
    for (const auto& out : sent) Report(context, out);
  }
  for (auto& out : sent) {
    if (out.kind == FileOutcome::Kind::Failed) result.failed.push_back(out.deviceName);
    result.files.push_back(std::move(out));
  }
  return result;
}

}  // namespace

std::string RestorePlan::RoomMessage() const {
  std::string text = "the files to send need " + std::to_string(neededKb) + " kb; the device has " +
                     std::to_string(freeKb) + " kb free";
  if (releasedKb > 0) text += " and " + std::to_string(releasedKb) + " kb in files this restore replaces or deletes";
  return text;
}

RestorePlan PlanRestore(const JobContext& context, const std::string& folder,
                        const RestoreOptions& options) {
  const std::optional<Manifest> manifest = ReadManifest(folder);
  RestorePlan plan;
  plan.folder = folder;
  plan.options = options;
  const auto local = FolderDeviceFiles(folder, manifest);
  const auto device = ListDevice(context.link);
  plan.freeKb = context.link.GetMemoryFree();
  std::set<std::string> onDevice, inFolder;
  for (const auto& f : device) onDevice.insert(f.name);
  for (const auto& l : local) {
    PlannedSend s;
    s.localName = l.localName;
    s.deviceName = l.deviceName;
    s.bytes = FileSize(folder + "/" + l.localName);
    s.replaces = onDevice.count(l.deviceName) > 0;
    plan.sendBytes += s.bytes;
    plan.neededKb += Kb(s.bytes);
    // The device's copy is the one the manifest describes, as far as it knows.
    if (s.replaces && l.entry) plan.releasedKb += Kb(l.entry->size);
    inFolder.insert(l.deviceName);
    plan.sends.push_back(std::move(s));
  }
  if (options.deleteExtra) {
    for (const auto& f : device) {
      if (inFolder.count(f.name)) continue;
      plan.deletes.push_back(f.name);
      if (const ManifestEntry* e = manifest ? manifest->FindDevice(f.name) : nullptr)
        plan.releasedKb += Kb(e->size);
    }
  }
  return plan;
}

RestoreResult Restore(const JobContext& context, const RestorePlan& plan) {
  if (!plan.Fits())
    throw ArchiveError("not enough room on the device: " + plan.RoomMessage() + "; nothing was sent");
  RestoreResult result;
  for (const auto& name : plan.deletes) {
    if (CancelAsked(context)) {
      result.cancelled = true;
      return result;
    }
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

RestoreResult SendFromFolder(const JobContext& context, const std::string& folder,
                             const std::vector<std::string>& localNames, VerifyLevel verify) {
  const std::optional<Manifest> manifest = ReadManifest(folder);
  const auto local = FolderDeviceFiles(folder, manifest);
  std::vector<PlannedSend> sends;
  RestoreResult result;
  for (const auto& name : localNames) {
    const FolderFile* match = nullptr;
    for (const auto& l : local) {
      if (l.localName == name) match = &l;
    }
    if (!match) {
      FileOutcome out{FileOutcome::Kind::Failed, {}, name, {}, "not a device file of the folder", 11};
      Report(context, out);
      result.failed.push_back(name);
      result.files.push_back(std::move(out));
      continue;
    }
    sends.push_back({match->localName, match->deviceName, FileSize(folder + "/" + name), false});
  }
  return SendAll(context, folder, sends, verify, std::move(result));
}

FileOutcome SendVerified(const JobContext& context, const std::string& localPath,
                         VerifyLevel verify) {
  const std::string deviceName = link::TComQ418::DeviceNameFor(localPath);
  FileOutcome out;
  out.deviceName = deviceName;
  out.localName = localPath;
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
    std::vector<FileOutcome> one{out};
    ConfirmNames(context, one);
    out = one.front();
  }
  return out;
}

}  // namespace q418::archive
