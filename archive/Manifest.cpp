// The manifest file, Q418-backup.manifest, beside the files of a backup.
//
// Format (version 1): ASCII text, one record per line, LF (a CR before it is
// tolerated), fields separated by one blank. Every value is escaped: bytes
// 0x00-0x20, 0x7F-0xFF and "%" are written "%XX" (two hex digits), so values
// hold no blank and device bytes survive exactly. The lines, in this order:
//
//   Q418-BACKUP 1                    the format and its version
//   version <text>                   the device's VER answer
//   memory-size-kb <decimal>
//   memory-free-kb <decimal>
//   port <text>                      as the operator named it
//   machine <text>                   the machine's name
// (a text value may be empty: the key alone)
//   date <YYYY-MM-DDTHH:MM:SSZ>      UTC
//   file <device> <local> <size> <sha256> [<content>]   one per file, listing order
//   kept <device> <local> <size> <sha256> [<content>]   a file whose fetch failed:
//                                    the folder keeps the previous backup's
//                                    version, which this entry describes
//   end <number of file and kept lines>
//
// <device> is the name's bytes as the device listed them, <local> the file's
// name in the folder: a plain name (not empty, no "/", no NUL, not starting
// with "."), <size> the bytes of the file, <sha256> 64 lower-case hex
// digits, <content> the listing's content text. Device and local names are
// unique. Anything else (an unknown record, a missing or repeated one, a
// missing "end", text after it) makes the whole manifest damaged.
#include "archive/Manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "archive/LocalNames.h"
#include "platform/UtcTimeText.h"
#include "platform/files/CarefulFile.h"

namespace q418::archive {

namespace {

constexpr std::string_view kHeader = "Q418-BACKUP 1";
constexpr std::size_t kMaxManifestBytes = 64u << 20;
constexpr std::int64_t kMaxNumber = std::int64_t{1} << 40;

std::string Escape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || byte == '%') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  [[noreturn]] void Fail(const std::string& why) const {
    throw ManifestError("line " + std::to_string(line_) + ": " + why);
  }

  // The next line's fields, or false at the end of the text.
  bool Next(std::vector<std::string_view>& fields) {
    if (pos_ >= text_.size()) return false;
    ++line_;
    auto end = text_.find('\n', pos_);
    if (end == std::string_view::npos) Fail("the last line is not complete");
    std::string_view line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fields.clear();
    std::size_t start = 0;
    for (;;) {
      const auto blank = line.find(' ', start);
      fields.push_back(line.substr(start, blank - start));
      if (blank == std::string_view::npos) break;
      start = blank + 1;
    }
    return true;
  }

  std::string Unescape(std::string_view value, const char* what) const {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      const auto byte = static_cast<unsigned char>(value[i]);
      if (byte <= 0x20 || byte >= 0x7F) Fail(std::string("a raw control or non-ASCII byte in the ") + what);
      if (byte != '%') {
        out += value[i];
        continue;
      }
      if (i + 2 >= value.size() || Hex(value[i + 1]) < 0 || Hex(value[i + 2]) < 0)
        Fail(std::string("a bad %-escape in the ") + what);
      out += static_cast<char>(Hex(value[i + 1]) * 16 + Hex(value[i + 2]));
      i += 2;
    }
    return out;
  }

  std::int64_t Number(std::string_view value, const char* what) const {
    if (value.empty() || value.size() > 13) Fail(std::string("no valid number for ") + what);
    std::int64_t n = 0;
    for (const char c : value) {
      if (c < '0' || c > '9') Fail(std::string("no valid number for ") + what);
      n = n * 10 + (c - '0');
    }
    if (n > kMaxNumber) Fail(std::string("a number too large for ") + what);
    return n;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 0;
};

bool IsSha256(std::string_view s) {
  if (s.size() != 64) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsDate(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SSZ
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (s.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  }
  return true;
}

// The rules both sides keep: what the writer would refuse, the reader rejects.
std::string EntryProblem(const ManifestEntry& e, std::set<std::string>& devices,
                         std::set<std::string>& locals) {
  if (e.deviceName.empty()) return "an empty device name";
  if (!IsPlainLocalName(e.localName)) return "a file name that is not a plain name in the folder";
  if (e.localName == kManifestName) return "the manifest's own name as a file";
  // A backup names every file after its device name; an entry naming
  // another file would make the next backup replace or remove that file.
  if (e.localName != LocalFileName(e.deviceName))
    return "the file name " + e.localName + " is not the one a backup gives this device name (" +
           LocalFileName(e.deviceName) + ")";
  if (e.size < 0 || e.size > kMaxNumber) return "a size out of range";
  if (!IsSha256(e.sha256)) return "a SHA-256 that is not 64 lower-case hex digits";
  if (!devices.insert(e.deviceName).second) return "a device name listed twice";
  if (!locals.insert(e.localName).second) return "a file name listed twice";
  return {};
}

}  // namespace

const ManifestEntry* Manifest::FindDevice(std::string_view deviceName) const {
  for (const auto& e : files) {
    if (e.deviceName == deviceName) return &e;
  }
  return nullptr;
}

const ManifestEntry* Manifest::FindLocal(std::string_view localName) const {
  for (const auto& e : files) {
    if (e.localName == localName) return &e;
  }
  return nullptr;
}

std::string FormatManifest(const Manifest& m) {
  std::string out(kHeader);
  out += '\n';
  auto line = [&](const char* key, const std::string& value) {
    out += key;
    if (!value.empty()) out += ' ' + value;
    out += '\n';
  };
  line("version", Escape(m.version));
  line("memory-size-kb", std::to_string(m.memorySizeKb));
  line("memory-free-kb", std::to_string(m.memoryFreeKb));
  line("port", Escape(m.port));
  line("machine", Escape(m.machine));
  if (!IsDate(m.date)) throw ManifestError("a date that is not YYYY-MM-DDTHH:MM:SSZ: " + m.date);
  line("date", m.date);
  std::set<std::string> devices, locals;
  for (const auto& e : m.files) {
    if (const auto problem = EntryProblem(e, devices, locals); !problem.empty())
      throw ManifestError(problem + ": " + Escape(e.deviceName));
    out += e.verified ? "file " : "kept ";
    out += Escape(e.deviceName) + ' ' + Escape(e.localName) + ' ' + std::to_string(e.size) + ' ' +
           e.sha256;
    if (!e.content.empty()) out += ' ' + Escape(e.content);
    out += '\n';
  }
  line("end", std::to_string(m.files.size()));
  return out;
}

Manifest ParseManifest(std::string_view text) {
  if (text.size() > kMaxManifestBytes) throw ManifestError("larger than any manifest");
  Reader r(text);
  Manifest m;
  std::vector<std::string_view> f;
  auto expect = [&](std::string_view key, std::size_t maxFields) -> std::string_view {
    if (!r.Next(f)) r.Fail("ends before its \"" + std::string(key) + "\" line");
    if (f[0] != key) r.Fail("\"" + std::string(key) + "\" expected");
    if (f.size() > maxFields) r.Fail("too many fields");
    return f.size() > 1 ? f[1] : std::string_view();
  };
  if (!r.Next(f) || f.size() != 2 || f[0] != "Q418-BACKUP") r.Fail("not a Q418 backup manifest");
  if (f[1] != "1") r.Fail("a manifest version this program does not know: " + std::string(f[1]));
  m.version = r.Unescape(expect("version", 2), "version");
  m.memorySizeKb = r.Number(expect("memory-size-kb", 2), "memory-size-kb");
  m.memoryFreeKb = r.Number(expect("memory-free-kb", 2), "memory-free-kb");
  m.port = r.Unescape(expect("port", 2), "port");
  m.machine = r.Unescape(expect("machine", 2), "machine");
  const auto date = expect("date", 2);
  if (!IsDate(date)) r.Fail("a date that is not YYYY-MM-DDTHH:MM:SSZ");
  m.date = std::string(date);

  std::set<std::string> devices, locals;
  for (;;) {
    if (!r.Next(f)) r.Fail("no \"end\" line: the manifest is cut short");
    if (f[0] == "end") {
      if (f.size() != 2) r.Fail("\"end\" takes one number");
      if (r.Number(f[1], "end") != static_cast<std::int64_t>(m.files.size()))
        r.Fail("\"end\" counts a different number of files: the manifest is damaged");
      break;
    }
    if (f[0] != "file" && f[0] != "kept") r.Fail("an unknown record \"" + r.Unescape(f[0], "record") + "\"");
    if (f.size() < 5 || f.size() > 6) r.Fail("a file record takes 4 or 5 fields");
    ManifestEntry e;
    e.verified = f[0] == "file";
    e.deviceName = r.Unescape(f[1], "device name");
    e.localName = r.Unescape(f[2], "file name");
    e.size = r.Number(f[3], "size");
    e.sha256 = std::string(f[4]);
    if (f.size() == 6) e.content = r.Unescape(f[5], "content");
    if (const auto problem = EntryProblem(e, devices, locals); !problem.empty()) r.Fail(problem);
    m.files.push_back(std::move(e));
  }
  if (r.Next(f)) r.Fail("text after the \"end\" line");
  return m;
}

std::optional<Manifest> ReadManifest(const std::string& folder) {
  const std::string path = folder + "/" + kManifestName;
  // Never through a symbolic link: the manifest is ours, in this folder.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw ManifestError(path + ": cannot be read: " + std::generic_category().message(errno));
  }
  std::string text;
  const int err = platform::ReadToEnd(fd, text, kMaxManifestBytes);
  ::close(fd);
  if (err == EFBIG) throw ManifestError(path + ": larger than any manifest");
  if (err != 0) throw ManifestError(path + ": cannot be read: " + std::generic_category().message(err));
  try {
    return ParseManifest(text);
  } catch (const ManifestError& e) {
    throw ManifestError(path + " is damaged: " + e.what() +
                        " (repair it, or move it away to treat the folder as not a backup)");
  }
}

void WriteManifest(const std::string& folder, const Manifest& manifest) {
  const std::string path = folder + "/" + kManifestName;
  // Written under a work name of the archive first, so that what a kill
  // leaves of it is swept by the next job, never taken for an operator's file.
  // (".q418-scratch-" is the prefix of every work name, see JobSupport).
  const std::string temp = folder + "/.q418-scratch-manifest-XXXXXX";
  if (const int err = platform::ReplaceFileContents(path, FormatManifest(manifest), temp); err != 0)
    throw std::system_error(err, std::generic_category(), "cannot write " + path);
}

std::string UtcNow() { return platform::UtcTimeText(); }

}  // namespace q418::archive
