// Compare: the device's files against a backup folder, without writing into
// the folder. Rows that need no transfer (a file on one side only) come
// first, then one row per fetched file as soon as it is compared.
#include <set>

#include "archive/ArchiveJobs.h"
#include "archive/JobSupport.h"
#include "archive/TextDiff.h"

namespace q418::archive {

using namespace detail;

// Judges only the rows present: a Failed row makes it false, but a compare cancelled while its
// rows were all Same still gives true, so read cancelled along with it.
bool CompareResult::Identical() const {
  for (const auto& row : rows) {
    if (row.status != CompareRow::Status::Same) return false;
  }
  return true;
}

CompareResult Compare(const JobContext& context, const std::string& folder,
                      const CompareOptions& options) {
  // Both sides are read in full before a row is published, so an error thrown by the listing ends
  // the job with no row sent to the observer.
  const std::optional<Manifest> manifest = ReadManifest(folder);
  const std::vector<FolderFile> local = FolderDeviceFiles(folder, manifest);
  const std::vector<DeviceFile> device = ListDevice(context.link);

  CompareResult result;
  // The observer must see the row before it is moved into the result, since the move leaves it
  // emptied.
  auto publish = [&](CompareRow row) {
    if (context.observer) context.observer->OnCompared(row);
    result.rows.push_back(std::move(row));
  };
  std::set<std::string> onDevice;
  for (const auto& f : device) onDevice.insert(f.name);
  std::vector<std::pair<DeviceFile, FolderFile>> both;
  for (const auto& l : local) {
    if (onDevice.count(l.deviceName)) continue;
    CompareRow row;
    row.status = CompareRow::Status::OnlyInFolder;
    row.deviceName = l.deviceName;
    row.localName = l.localName;
    publish(std::move(row));
  }
  for (const auto& f : device) {
    const FolderFile* match = nullptr;
    for (const auto& l : local) {
      if (l.deviceName == f.name) match = &l;
    }
    if (match) {
      both.emplace_back(f, *match);
      continue;
    }
    CompareRow row;
    row.status = CompareRow::Status::OnlyOnDevice;
    row.deviceName = f.name;
    publish(std::move(row));
  }

  ScratchFolder scratch;
  // The total counts only if every file has a manifest entry. With sizes 100, none, 50 it goes
  // 100, unset, unset: testing known first keeps a later entry from restarting the sum.
  std::optional<std::int64_t> known = 0;
  for (const auto& [f, l] : both) {
    if (l.entry && known) *known += l.entry->size;
    else known.reset();
  }
  JobMeter meter(context, both.size(), known ? ByteCount{known, true} : ByteCount{});
  for (const auto& [f, l] : both) {
    // Files not reached get no row, so after a cancel the rows cover only part of the folder.
    if (CancelAsked(context)) {
      result.cancelled = true;
      break;
    }
    meter.BeginFile(f.name, l.entry ? ByteCount{l.entry->size, true} : ByteCount{});
    CompareRow row;
    row.deviceName = f.name;
    row.localName = l.localName;
    // Each pass fetches to this same name, so the bytes are read into memory before the next
    // fetch.
    const std::string path = scratch.Path() + "/fetched";
    const auto failure = FetchTo(context, f.name, path);
    if (failure && failure->cancelled) {
      meter.EndFile(0);
      result.cancelled = true;
      break;
    }
    std::optional<std::string> fetched, mine;
    try {
      if (!failure) fetched = ReadRegularFile(path);
      mine = ReadRegularFile(folder + "/" + l.localName);
    } catch (const std::exception& e) {
      row.message = e.what();
    }
    meter.EndFile(fetched ? static_cast<std::int64_t>(fetched->size()) : 0);
    if (failure || !fetched || !mine) {
      row.status = CompareRow::Status::Failed;
      // The link's failure replaces any text from the folder read above, which is tried even when
      // the fetch failed.
      if (failure) {
        row.message = std::to_string(failure->code) + " - " + failure->message;
        row.linkCode = failure->code;
      }
      if (row.message.empty()) row.message = "the file could not be read";
      publish(std::move(row));
      continue;
    }
    // The sizes are of the whole files, while the comparison uses the folder's file through
    // UpToCtrlZ, so a Same row can show two different sizes.
    row.deviceBytes = static_cast<std::int64_t>(fetched->size());
    row.folderBytes = static_cast<std::int64_t>(mine->size());
    // The folder's file as the device would hold it after a restore and a get.
    const std::string_view asSent = UpToCtrlZ(*mine);
    row.status = asSent == *fetched ? CompareRow::Status::Same : CompareRow::Status::Changed;
    if (row.status == CompareRow::Status::Changed && options.diffs && IsText(*mine) &&
        IsText(*fetched)) {
      row.unifiedDiff = UnifiedDiff(asSent, *fetched, "folder/" + l.localName, "q418/" + Shown(f.name));
    }
    publish(std::move(row));
  }
  return result;
}

}  // namespace q418::archive
