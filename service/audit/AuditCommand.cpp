// q418d audit: the records for an auditor, as readable lines or CSV. Reads
// the database read-only, so it runs beside the service while it writes.
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include "service/audit/AuditText.h"
#include "service/audit/AuditTrail.h"

namespace q418::service::audit {
namespace {

constexpr int kExitUsage = 64;
constexpr int kExitCannotRead = 74;
constexpr std::size_t kMaxLimit = 1000;

constexpr const char* kUsage =
    "usage: q418d audit [--machine M] [--user U] [--act A] [--since TIME] [--until TIME]\n"
    "                   [--limit N] [--before ID] [--csv]\n"
    "Prints the audit trail's records, newest first: at most N (100 unless given, 1000 at most),\n"
    "older than record ID with --before (the next page), as CSV with --csv.\n"
    "TIME is UTC, as much of 2024-05-31T14:30:05.123Z as needed: --since 2024-05 starts with May,\n"
    "--until 2024-05-31 takes the whole of that day.\n";

// A bound must be the start of an ISO time, at least its year: compared as
// text, "yesterday" would silently select nothing or everything.
bool IsTimeBound(std::string_view text) {
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (text.size() < 4 || text.size() > shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

bool ParsePositive(std::string_view text, std::int64_t& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value > 0;
}

// The length of the valid UTF-8 sequence at text[i] and its code point, or
// 0 for a byte that starts none (stray, overlong, surrogate, past U+10FFFF).
std::size_t Utf8Sequence(std::string_view text, std::size_t i, char32_t& point) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length;
  char32_t min;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, min = 0x80, point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, min = 0x800, point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, min = 0x10000, point = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    point = (point << 6) | (byte(i + k) & 0x3F);
  }
  if (point < min || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
  return length;
}

// Characters that steer a terminal or reorder what it shows: the C1
// controls (some terminals obey them even in UTF-8) and the bidirectional
// overrides and isolates (a name could make a line read as another).
bool SteersTheTerminal(char32_t point) {
  return (point >= 0x80 && point <= 0x9F) || point == 0x061C || point == 0x200E ||
         point == 0x200F || (point >= 0x202A && point <= 0x202E) ||
         (point >= 0x2066 && point <= 0x2069);
}

void AppendEscapedByte(std::string& out, unsigned char c) {
  constexpr char hex[] = "0123456789abcdef";
  out += "\\x";
  out += hex[c >> 4];
  out += hex[c & 0x0F];
}

// Text from devices and clients, safe to print: control bytes, invalid
// UTF-8 and the characters above as \xNN per byte, a backslash doubled so
// that an escape cannot be forged.
std::string ForTerminal(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      AppendEscapedByte(out, c);
      ++i;
    } else if (c == '\\') {
      out += "\\\\";
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      char32_t point = 0;
      const std::size_t length = Utf8Sequence(text, i, point);
      if (length == 0) {
        AppendEscapedByte(out, c);
        ++i;
        continue;
      }
      for (std::size_t k = 0; k < length; ++k) {
        if (SteersTheTerminal(point)) {
          AppendEscapedByte(out, static_cast<unsigned char>(text[i + k]));
        } else {
          out += text[i + k];
        }
      }
      i += length;
    }
  }
  return out;
}

std::string ReadableLine(const AuditRecord& r) {
  const auto field = [](const std::string& text) {
    return text.empty() ? std::string("-") : ForTerminal(text);
  };
  std::string line = std::to_string(r.id) + "  " + field(r.time) + "  " + field(r.user) + "  " +
                     field(r.address) + "  " + field(r.machine) + "  " + field(r.act) +
                     (r.subject.empty() ? "" : " " + ForTerminal(r.subject)) + "  " + field(r.result);
  if (!r.files.empty()) line += "  files: " + ForTerminal(FilesText(r.files));
  if (!r.commit.empty()) line += "  commit " + ForTerminal(r.commit);
  if (!r.error.empty()) line += "  error: " + ForTerminal(r.error);
  return line + "\n";
}

struct Options {
  AuditQuery query;
  bool csv = false;
  bool help = false;
};

// Empty on success, else what is wrong.
std::string ParseOptions(const std::vector<std::string>& args, Options& options) {
  AuditQuery& q = options.query;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "--csv" || name == "--help" || name == "-h") {
      if (value) return name + " takes no value";
      (name == "--csv" ? options.csv : options.help) = true;
      continue;
    }
    std::string* text = name == "--machine" ? &q.machine
                        : name == "--user"  ? &q.user
                        : name == "--act"   ? &q.act
                        : name == "--since" ? &q.since
                        : name == "--until" ? &q.until
                                            : nullptr;
    if (text == nullptr && name != "--limit" && name != "--before")
      return "unknown option " + ForTerminal(name);
    if (!value) {
      if (i + 1 >= args.size()) return name + " needs a value";
      value = args[++i];
    }
    if (text != nullptr) {
      if (value->empty()) return name + " needs a value";
      if ((name == "--since" || name == "--until") && !IsTimeBound(*value)) {
        return name + " takes a UTC time such as 2024-05-31 or 2024-05-31T14:30, not " +
               ForTerminal(*value);
      }
      *text = *value;
      continue;
    }
    std::int64_t number = 0;
    if (!ParsePositive(*value, number))
      return name + " takes a positive number, not " + ForTerminal(*value);
    if (name == "--limit") {
      if (static_cast<std::uint64_t>(number) > kMaxLimit) {
        return "--limit is at most " + std::to_string(kMaxLimit) +
               " (use --before for the next page)";
      }
      q.limit = static_cast<std::size_t>(number);
    } else {
      q.before = number;
    }
  }
  return {};
}

}  // namespace

int RunAuditCommand(const std::vector<std::string>& args, const std::filesystem::path& file,
                    std::ostream& out, std::ostream& err) {
  Options options;
  if (const std::string problem = ParseOptions(args, options); !problem.empty()) {
    err << "q418d audit: " << problem << "\n" << kUsage;
    return kExitUsage;
  }
  if (options.help) {
    out << kUsage;
    return 0;
  }
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) {
    err << "no audit trail at " << file.string() << "\n";
    return kExitCannotRead;
  }
  std::vector<AuditRecord> records;
  try {
    const AuditTrail trail(file, AuditTrail::Mode::ReadOnly);
    records = trail.Query(options.query);
  } catch (const EAudit& e) {
    err << e.what() << "\n";
    return kExitCannotRead;
  }
  if (options.csv) {
    out << CsvHeader();
    for (const AuditRecord& r : records) out << CsvLine(r);
  } else {
    for (const AuditRecord& r : records) out << ReadableLine(r);
  }
  return out.good() ? 0 : kExitCannotRead;
}

}  // namespace q418::service::audit
