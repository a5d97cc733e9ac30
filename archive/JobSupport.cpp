/*
 * Holds the steps that archive jobs are put together from: listing the device, matching a folder's
 * files to device names, fetching, sending, checking what was sent, and reporting progress.
 * Transfers that fail come back as values with a code and a message, so that a job can go on to
 * its next file, whereas a listing or folder that cannot be read throws, as acting on half of it
 * could remove files. Sends and read-backs work in scratch folders that delete themselves. The
 * job's observer and tap, reached through the context, are both optional.
 */
#include "archive/JobSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "archive/FolderLock.h"
#include "archive/LocalNames.h"
#include "archive/ProgressTap.h"
#include "platform/files/CarefulFile.h"

namespace q418::archive::detail {

namespace fs = std::filesystem;

// The amount OnBytes holds back from the transfer's count.
constexpr std::int64_t kBlockBytes = 1024;

namespace {

// The link keeps the listing it read, and the entries are then copied out by index. A throw on the
// way drops the partial list, so ListDevice counts entries from complete listings alone.
std::vector<DeviceFile> ReadListingOnce(link::TComQ418& link) {
  link.ReadListing(5);
  std::vector<DeviceFile> files;
  link::TQ418FileInfo info;
  for (std::int32_t i = 0; i < link.ListingCount(); ++i) {
    link.GetListingItem(i, info);
    files.push_back({info.Name + "." + info.Ext, info.Content});
  }
  return files;
}

}  // namespace

// The faults that ListDevice answers with another reading; other codes end the listing at once.
bool IsLineFault(int linkCode) {
  return linkCode == 1 || linkCode == 2 || linkCode == 3;
}

// Takes at least two readings. Say the device holds A, B and C and always answers 3, and the
// second reading shows C damaged as X. After it A and B are confirmed, but 2 is not 3, so a third
// reading follows; it confirms C, and X, seen once, is left out. An empty device is accepted after
// two readings without entries and two counts of 0.
std::vector<DeviceFile> ListDevice(link::TComQ418& link) {
  // The listing has no check of its own: a line lost or a name damaged on
  // the line would make a backup remove a file or miss one. An entry counts
  // once two readings show it alike, and the whole only when the entries so
  // confirmed are as many as a file count the device gave twice: the same
  // damage twice is what it would take to pass a wrong listing. A reading
  // with a damaged line costs another reading, not the job.
  constexpr int kReadings = 6;
  std::vector<DeviceFile> seen;        // every entry read, in first-seen order
  // Runs parallel to seen: times[k] belongs to seen[k], so both have to grow together.
  std::vector<int> times;              // how often each was read
  std::map<std::int32_t, int> counts;  // file counts answered, how often
  for (int i = 0; i < kReadings; ++i) {
    try {
      for (auto& entry : ReadListingOnce(link)) {
        const auto at = std::find(seen.begin(), seen.end(), entry);
        if (at == seen.end()) {
          seen.push_back(std::move(entry));
          times.push_back(1);
        } else {
          ++times[static_cast<std::size_t>(at - seen.begin())];
        }
      }
      // Asked after the entries are counted: a line fault here costs the file count of this
      // reading, but its entries stay counted.
      ++counts[link.GetFileCount()];
    } catch (const link::EComQ418& e) {
      // On the last reading the link's own error is passed on, as it says more than the general
      // message below.
      if (!IsLineFault(e.Code) || i + 1 == kReadings) throw;
      continue;
    }
    std::vector<DeviceFile> confirmed;
    std::set<std::string> names;
    bool clash = false;
    for (std::size_t k = 0; k < seen.size(); ++k) {
      if (times[k] < 2) continue;
      // Two confirmed entries with one name but otherwise different leave no way to tell which is
      // right. As times never falls, such a clash lasts through the remaining readings and ends in
      // the throw.
      clash = clash || !names.insert(seen[k].name).second;
      confirmed.push_back(seen[k]);
    }
    const auto count = counts.find(static_cast<std::int32_t>(confirmed.size()));
    // The count must have been given twice as well, so that one damaged answer cannot make a short
    // list look complete.
    if (!clash && count != counts.end() && count->second >= 2) {
      // In the device's order: by name, as the listing gives it.
      std::stable_sort(confirmed.begin(), confirmed.end(),
                       [](const DeviceFile& a, const DeviceFile& b) { return a.name < b.name; });
      return confirmed;
    }
  }
  throw ArchiveError("the device's listing could not be read alike twice in " +
                     std::to_string(kReadings) +
                     " readings with a matching file count: a noisy line? Nothing was changed");
}

// Goes over the sorted names twice: first the files the manifest knows, under the device name
// recorded there, then the others, whose device name is worked out from the local one. The order
// matters, as a manifest file keeps its device name against a stray file that would translate to
// the same.
std::vector<FolderFile> FolderDeviceFiles(const std::string& folder,
                                          const std::optional<Manifest>& manifest) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    // is_regular_file follows symbolic links, so links have to be ruled out separately.
    if (it->is_regular_file(typeEc) && !it->is_symlink(typeEc)) names.push_back(it->path().filename().string());
  }
  // An error ends the loop early, just as the end of the folder does. Without this test a
  // half-read folder would pass for a complete one.
  if (ec) throw std::system_error(ec, "cannot read the folder " + folder);
  std::sort(names.begin(), names.end());
  std::vector<FolderFile> files;
  std::set<std::string> taken;  // device names: the manifest's files first
  for (const auto& local : names) {
    if (const ManifestEntry* entry = manifest ? manifest->FindLocal(local) : nullptr) {
      files.push_back({entry->deviceName, local, *entry});
      taken.insert(entry->deviceName);
    }
  }
  for (const auto& local : names) {
    if (local == kManifestName || (manifest && manifest->FindLocal(local))) continue;
    const auto device = DeviceNameOfLocal(local);
    // The name must survive the way to a device name and back. A file that would return under
    // another local name is left out.
    if (!device || LocalFileName(*device) != local) continue;
    // insert tells whether the device name was still free; of several strays with one device name,
    // the first in sorted order is kept.
    if (taken.insert(*device).second) files.push_back({*device, local, std::nullopt});
  }
  return files;
}

// Uses lstat, so a symbolic link or a folder in a file's place counts as missing. Without a
// manifest nothing is known to be expected, and the result is empty.
std::vector<ManifestEntry> MissingFromFolder(const std::string& folder,
                                             const std::optional<Manifest>& manifest) {
  std::vector<ManifestEntry> missing;
  if (!manifest) return missing;
  for (const auto& e : manifest->files) {
    struct stat st {};
    if (::lstat((folder + "/" + e.localName).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      missing.push_back(e);
  }
  return missing;
}

namespace {
// Shared by the maker of scratch folders and the clean-up that deletes by this name, so do not
// give it to anything that should last.
constexpr std::string_view kScratchPrefix = ".q418-scratch-";
}  // namespace

bool IsArchiveWorkName(std::string_view name) {
  // Searching backwards from position 0 can match at the very start alone, which makes this a
  // "starts with" test.
  return name.rfind(kScratchPrefix, 0) == 0 || name == kFolderLockName;
}

// Deletes by name, whoever made the entry, so call it while no other job works in the folder and
// before this job makes scratch folders there. Failures are ignored: what cannot be removed stays
// for a later run.
void RemoveLeftoverScratch(const std::string& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code typeEc;
    // A symbolic link with such a name is left alone.
    if (name.rfind(kScratchPrefix, 0) != 0 || it->is_symlink(typeEc)) continue;
    // Scratch folders of fetches, and the manifest's new version written
    // beside it before it takes the name.
    std::error_code removeEc;
    if (it->is_directory(typeEc)) fs::remove_all(it->path(), removeEc);
    else if (it->is_regular_file(typeEc)) fs::remove(it->path(), removeEc);
  }
}

// An empty parent means the system's temporary folder. mkdtemp writes the name it chose over the X
// characters in pattern itself, which is why pattern becomes the path afterwards.
ScratchFolder::ScratchFolder(const std::string& parent) {
  std::string pattern =
      (parent.empty() ? fs::temp_directory_path().string() : parent) + "/" +
      std::string(kScratchPrefix) + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "cannot make a scratch folder in " +
                                                                (parent.empty() ? "/tmp" : parent));
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  // The error code keeps remove_all from throwing in a destructor, which may run while another
  // exception is on its way.
  fs::remove_all(path_, ec);
}

// Returns nullopt when there is no regular file of that name (absent, a symbolic link, a folder, a
// device) and throws when there may be one that cannot be read. An empty file gives an empty
// string, so test the optional and not the text.
std::optional<std::string> ReadRegularFile(const std::string& path) {
  // Without O_NONBLOCK, opening a named pipe would wait for a writer; this way it opens and the
  // type test turns it away. That test uses the open descriptor, so it is about the very file that
  // is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "cannot read " + path);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  // The size is a hint to save reallocations; reading goes by the end of the file.
  data.reserve(static_cast<std::size_t>(st.st_size));
  const int err = platform::ReadToEnd(fd, data, data.max_size());
  ::close(fd);
  if (err != 0) throw std::system_error(err, std::generic_category(), "cannot read " + path);
  return data;
}

// Gives 64 lower-case hex digits. The view carries a length, so zero bytes in the data are hashed
// too.
std::string Sha256Hex(const std::string& data) {
  return QCryptographicHash::hash(QByteArrayView(data.data(), static_cast<qsizetype>(data.size())),
                                  QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

// The part of a file that a get can return. "AB", 0x1A, "CD" gives "AB"; without a Ctrl-Z find
// gives npos and the whole is returned. The result points into the caller's data and must not
// outlive it.
std::string_view UpToCtrlZ(std::string_view data) {
  return data.substr(0, data.find('\x1a'));
}

// Empty means equal. Positions count from 0, and when one side is the start of the other the
// difference lies at the shorter one's end: "ABC" against "AB" gives "at byte 2 (sent 3 bytes,
// read back 2 bytes)".
std::string FirstDifference(std::string_view sent, std::string_view readBack) {
  if (sent == readBack) return {};
  std::size_t at = 0;
  while (at < sent.size() && at < readBack.size() && sent[at] == readBack[at]) ++at;
  return "at byte " + std::to_string(at) + " (sent " + std::to_string(sent.size()) +
         " bytes, read back " + std::to_string(readBack.size()) + " bytes)";
}

// Turns device bytes into UTF-8 for messages. Each ISO 8859-1 byte equals its Unicode code point,
// so 0xE4 becomes one letter, while control bytes are spelled out: 0x0A gives a backslash and
// "x0a". For display alone, since the result can no longer be taken back to the device's name.
std::string Shown(const std::string& deviceName) {
  QString text;
  for (const char c : deviceName) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || (byte >= 0x7F && byte < 0xA0)) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      text += QString::fromLatin1(hex);
    } else {
      text += QChar(byte);
    }
  }
  return text.toStdString();
}

// A job may run without an observer: warnings and outcomes then go nowhere, and CancelAsked
// answers false.
void Warn(const JobContext& context, const std::string& text) {
  if (context.observer) context.observer->OnWarning(text);
}

void Report(const JobContext& context, const FileOutcome& outcome) {
  if (context.observer) context.observer->OnFileDone(outcome);
}

bool CancelAsked(const JobContext& context) {
  return context.observer && context.observer->CancelRequested();
}

// Returns nullopt on success. Whether the caller asked to stop is looked up after the failure,
// which is how an aborted transfer is told from a broken one. Code 0 marks a failure that did not
// come from the link.
std::optional<TransferFailure> FetchTo(const JobContext& context, const std::string& deviceName,
                                       const std::string& path) {
  try {
    context.link.GetFile(deviceName, path, true);
    return std::nullopt;
  } catch (const link::EComQ418& e) {
    return TransferFailure{e.Code, e.what(), CancelAsked(context), context.link.LastTransferLocalFault()};
  } catch (const std::exception& e) {
    // Not the link's: the local file could not be made or installed.
    return TransferFailure{0, e.what(), CancelAsked(context), true};
  }
}

// The listener keeps a pointer to this meter, so the meter has to stay in place until its
// destructor unhooks it. A tap has one listener: a second meter on the same tap would take over
// from the first. The clock starts here, so pauses between files lower the rate.
JobMeter::JobMeter(const JobContext& context, std::size_t fileCount, ByteCount jobBytes)
    : context_(context), start_(std::chrono::steady_clock::now()) {
  progress_.fileCount = fileCount;
  progress_.jobBytes = jobBytes;
  if (context_.tap) {
    context_.tap->listener = [this](const platform::TransferSnapshot& s) { OnBytes(s.bytesDone); };
  }
}

JobMeter::~JobMeter() {
  if (context_.tap) context_.tap->listener = nullptr;
}

void JobMeter::BeginFile(const std::string& deviceName, ByteCount fileBytes) {
  ++progress_.fileIndex;
  progress_.deviceName = deviceName;
  progress_.fileBytes = fileBytes;
  progress_.fileBytesDone = 0;
  // Goes back to the files that were ended, so bytes of a file that stopped without EndFile do not
  // stay in the job's sum.
  progress_.jobBytesDone = bytesBeforeFile_;
  Emit();
}

// Replaces the running count with the file's real size. For a file of 3000 bytes sent as three
// blocks, OnBytes got 3072 and showed 2048; this sets 3000, and the next file counts on from
// there. An unknown or estimated file size becomes exact, but the job's total is left as given.
void JobMeter::EndFile(std::int64_t bytes) {
  bytesBeforeFile_ += bytes;
  progress_.fileBytesDone = bytes;
  if (!progress_.fileBytes.Known() || progress_.fileBytes.estimate) progress_.fileBytes = {bytes, false};
  progress_.jobBytesDone = bytesBeforeFile_;
  Emit();
}

void JobMeter::OnBytes(std::int64_t done) {
  // The transfer counts whole blocks; the last one may be fill, which the
  // file will not hold: counted once the file's real size is known.
  done = std::max<std::int64_t>(0, done - kBlockBytes);
  // The first block alone yields 0 and is not reported. A count that starts again lower does not
  // turn the progress back.
  if (done <= progress_.fileBytesDone) return;
  progress_.fileBytesDone = done;
  progress_.jobBytesDone = bytesBeforeFile_ + done;
  Emit();
}

void JobMeter::Emit() {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // Cleared each time, so that an earlier rate or time does not linger when this round cannot work
  // one out.
  progress_.bytesPerSecond.reset();
  progress_.timeLeft.reset();
  if (seconds >= 1.0 && progress_.jobBytesDone > 0) {
    const double rate = static_cast<double>(progress_.jobBytesDone) / seconds;
    progress_.bytesPerSecond = rate;
    const auto& total = progress_.jobBytes.bytes;
    // Once the job has passed an estimated total, no time left is given. Otherwise, with 6000 of
    // 10000 bytes done in 5 seconds, the rate is 1200 and 4000 / 1200 + 0.5 = 3.83 is cut to 3
    // seconds; the 0.5 makes that rounding to the nearest.
    if (total && *total >= progress_.jobBytesDone) {
      progress_.timeLeft = std::chrono::seconds(
          static_cast<std::int64_t>(static_cast<double>(*total - progress_.jobBytesDone) / rate + 0.5));
    }
  }
  if (context_.observer) context_.observer->OnProgress(progress_);
}

// Fetches the file again and returns an empty string only if every byte sent was confirmed. With
// 100 bytes sent and a Ctrl-Z at byte 60, a matching read-back has 60 bytes, and the answer is
// still "not confirmed" for the other 40. So a file with a Ctrl-Z does not pass, even when it is
// the last byte.
std::string ReadBackDifference(const JobContext& context, const std::string& deviceName,
                               const std::string& sentData) {
  ScratchFolder scratch;
  const std::string path = scratch.Path() + "/readback";
  if (const auto failure = FetchTo(context, deviceName, path))
    return "the read-back failed: " + std::to_string(failure->code) + " - " + failure->message;
  const auto back = ReadRegularFile(path);
  const std::string_view readable = UpToCtrlZ(sentData);
  // A missing file is compared as an empty one.
  const std::string difference = FirstDifference(readable, back.value_or(""));
  if (!difference.empty()) return "the device's copy differs from the file sent " + difference;
  if (readable.size() < sentData.size()) {
    return "not confirmed: the read-back matches the " + std::to_string(readable.size()) +
           " bytes before the Ctrl-Z (0x1A) at byte " + std::to_string(readable.size()) +
           ", but the " + std::to_string(sentData.size() - readable.size()) +
           " bytes from it on cannot be read back (a get ends a file at its first Ctrl-Z)";
  }
  return {};
}

void WarnIfCtrlZ(const JobContext& context, const std::string& deviceName, std::string_view data) {
  const auto z = data.find('\x1a');
  if (z == std::string_view::npos) return;
  Warn(context, Shown(deviceName) + ": holds a Ctrl-Z (0x1A) at byte " + std::to_string(z) +
                    ": it is sent whole, but a get returns only the " + std::to_string(z) +
                    " bytes before it (a get ends every file at its first Ctrl-Z); a read-back "
                    "check can confirm only those bytes");
}

// Sends one file under exactly deviceName. Failures of reading, staging, sending and checking are
// returned as an outcome, not thrown. The size is filled in as soon as the file is read, so later
// failures carry it as well.
FileOutcome SendAs(const JobContext& context, const std::string& localPath,
                   const std::string& localName, const std::string& deviceName, VerifyLevel verify) {
  FileOutcome out;
  out.deviceName = deviceName;
  out.localName = localName;
  auto fail = [&](int code, const std::string& message) {
    // A stop asked for by the caller turns whatever failed into Cancelled; the message and code
    // are kept.
    out.kind = CancelAsked(context) ? FileOutcome::Kind::Cancelled : FileOutcome::Kind::Failed;
    out.linkCode = code;
    out.message = message;
    return out;
  };
  std::optional<std::string> data;
  try {
    data = ReadRegularFile(localPath);
  } catch (const std::exception& e) {
    return fail(0, e.what());
  }
  if (!data) return fail(11, "not a regular file: " + localPath);
  out.bytes = static_cast<std::int64_t>(data->size());

  // The link names the device file after the local file, as a put does; a
  // copy under the device name's characters gives exactly its bytes.
  const QString characters =
      QString::fromLatin1(deviceName.data(), static_cast<qsizetype>(deviceName.size()));
  const std::string stagedName = characters.toUtf8().toStdString();
  // Tests the round trip before anything is sent: the staged name must lead the link back to the
  // same device bytes, or the file would land under another name. For example, byte 0xC4 is staged
  // as the two UTF-8 bytes C3 84 and has to come back as 0xC4. A "/" would point into a subfolder
  // that the scratch folder does not have.
  if (link::TComQ418::DeviceNameFor(stagedName) != deviceName ||
      stagedName.find('/') != std::string::npos || !link::TComQ418::IsCommandSafeName(deviceName)) {
    return fail(2, "cannot be sent under its exact name " + Shown(deviceName) +
                       " (lower-case letters, \"/\" and control bytes cannot be sent)");
  }
  WarnIfCtrlZ(context, deviceName, *data);
  try {
    // Limited to the try block, so the staged copy is gone before the read-back makes a scratch
    // folder of its own.
    ScratchFolder scratch;
    const std::string staged = scratch.Path() + "/" + stagedName;
    fs::copy_file(localPath, staged);
    context.link.SendFile(staged);
  } catch (const link::EComQ418& e) {
    return fail(e.Code, e.what());
  } catch (const std::exception& e) {
    return fail(0, e.what());
  }
  // At other levels SendFile returning without an error is enough for Sent. Here a difference
  // makes the outcome Failed although the file is already on the device.
  if (verify == VerifyLevel::Contents) {
    if (const auto difference = ReadBackDifference(context, deviceName, *data); !difference.empty())
      return fail(0, difference);
  }
  out.kind = FileOutcome::Kind::Sent;
  return out;
}

}  // namespace q418::archive::detail
