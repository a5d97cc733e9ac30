/*
 * Builds the list of machines from the settings file and checks the texts in it. The file is read
 * in two ways: a plain scan yields the section headers in file order, and IniFile yields the keys
 * of each machine section. Each machine section passes the duplicate check, then the name check,
 * then the key checks. The first failure throws, so a caller gets a complete list or none. The
 * checks for names, ports and speeds keep no state and also serve callers outside the reading.
 */
#include "archive/MachineList.h"

#include <algorithm>
#include <array>
#include <fstream>

#include "platform/files/IniFile.h"
#include "platform/network/NetworkPortName.h"

namespace q418::archive {

namespace {

// "\r" counts as a blank because getline leaves it at the end of a line in a CRLF file.
constexpr std::string_view kBlanks = " \t\r";
// The closing blank is part of the prefix, so "[Machinery]" is not a machine section;
// Trim(kPrefix) gives the bare word where that is wanted.
constexpr std::string_view kPrefix = "machine ";
constexpr std::size_t kMaxNameBytes = 255;  // a folder name's limit

// The result is a view into the caller's text, valid only as long as that text lives.
std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// Folds ASCII letters only, whatever the locale; bytes of other characters must match exactly.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal is given no end for b and would read past a shorter
  // one.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

// The header text of every section, as IniFile reads headers ("[text]",
// blanks around allowed), in file order. A machine header with more after
// its first "]" ("[Machine a]b]") is refused: the reader would take it for
// another machine ("a") than the one written.
std::vector<std::string> SectionHeaders(const std::string& path) {
  std::vector<std::string> out;
  // A file that cannot be opened ends the loop at once and gives no headers, with no exception
  // from here.
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    const auto t = Trim(line);
    if (t.size() < 2 || t.front() != '[') continue;
    const auto close = t.find(']');
    if (close == std::string_view::npos) continue;
    const auto header = Trim(t.substr(1, close - 1));
    // Even a comment after the "]" of a machine header, as in "[Machine a] ; old", is refused; a
    // section such as "[Window] ; old" is let through.
    if (!Trim(t.substr(close + 1)).empty() && header.size() >= Trim(kPrefix).size() &&
        SameIgnoringCase(header.substr(0, Trim(kPrefix).size()), Trim(kPrefix))) {
      throw EMachineList(path + ": " + std::string(t) +
                         ": text after the section's \"]\" (a machine's name cannot hold \"]\")");
    }
    out.emplace_back(header);
  }
  return out;
}

// Decimal digits only: a speed is never written in hexadecimal.
std::optional<int> Decimal(std::string_view s) {
  // Nine digits at most keep the sum within an int: 999999999 still fits, so the loop needs no
  // overflow test.
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

Machine ReadOne(const platform::IniFile& ini, const std::string& header, std::string name) {
  // Only builds the exception, so that each place that refuses something shows its own throw.
  const auto fail = [&](const std::string& why) {
    return EMachineList(ini.Path() + ": [" + header + "]: " + why);
  };
  if (const auto problem = MachineNameProblem(name)) throw fail(*problem);
  Machine m;
  m.name = std::move(name);
  bool hasPort = false;
  for (const auto& [key, value] : ini.ReadSection(header)) {
    if (SameIgnoringCase(key, "Port")) {
      if (!IsPortText(value)) {
        throw fail("Port=" + value +
                   " is not COMn, a device path or a network port URL (rfc2217://HOST:PORT, "
                   "tcp://HOST:PORT)");
      }
      m.port = value;
      hasPort = true;
    } else if (SameIgnoringCase(key, "Baud")) {
      const auto baud = Decimal(value);
      if (!baud || !IsLineSpeed(*baud)) throw fail("Baud=" + value + " is not a line speed");
      m.baud = *baud;
    } else if (SameIgnoringCase(key, "Backup")) {
      // Schedules are stored unchecked; a malformed one is not noticed here.
      m.backupSchedule = value;
    } else if (SameIgnoringCase(key, "Compare")) {
      m.compareSchedule = value;
    } else if (SameIgnoringCase(key, "Operators")) {
      m.operators = SplitList(value);
      // An empty list in Machine means that every operator may act, so a value such as "," must be
      // refused rather than stored, or it would open the machine to all.
      if (m.operators.empty()) throw fail("Operators= names nobody (leave it out to allow every operator)");
    } else {
      // Refusing unknown keys makes a misspelt "Buad=" an error instead of a silently used default
      // speed.
      throw fail("unknown key " + key +
                 " (a machine has Port=, Baud=, and for the service Backup=, Compare= and Operators=)");
    }
  }
  if (!hasPort) throw fail("no Port=");
  return m;
}

}  // namespace

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> names;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto name = Trim(text.substr(0, comma));
    if (!name.empty()) names.emplace_back(name);
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return names;
}

std::vector<Machine> ReadMachineList(const std::string& iniPath) {
  const platform::IniFile ini(iniPath);
  std::vector<Machine> machines;
  std::vector<std::string> headers;
  for (const auto& header : SectionHeaders(iniPath)) {
    // "[Machine]" alone is a machine without a name, refused below.
    const bool bare = SameIgnoringCase(header, Trim(kPrefix));
    // The bare word needs its own test because a trimmed header cannot end in the prefix's blank.
    // For "[Machinery]" the first eight characters, "Machiner", differ from "machine ", so it is
    // skipped.
    if (!bare && (header.size() < kPrefix.size() ||
                  !SameIgnoringCase(std::string_view(header).substr(0, kPrefix.size()), kPrefix))) {
      continue;
    }
    for (const auto& seen : headers) {
      if (SameIgnoringCase(seen, header)) {
        throw EMachineList(iniPath + ": [" + header + "]: a second section of this name (letter " +
                           "case aside) beside [" + seen + "]");
      }
    }
    headers.push_back(header);
    // substr makes a temporary string that Trim only views; the copy into a std::string happens
    // before that temporary is gone.
    const std::string name = bare ? "" : std::string(Trim(header.substr(kPrefix.size())));
    machines.push_back(ReadOne(ini, header, name));
  }
  return machines;
}

std::optional<Machine> FindMachine(const std::vector<Machine>& machines, std::string_view name) {
  // The exact pass runs over the whole list first, so an exact match near the end wins over an
  // earlier one that differs in case.
  for (const auto& m : machines)
    if (m.name == name) return m;
  for (const auto& m : machines)
    if (SameIgnoringCase(m.name, name)) return m;
  return std::nullopt;
}

std::optional<std::string> MachineNameProblem(std::string_view name) {
  if (name.empty()) return "the machine has no name";
  if (name.front() == '.') return "a machine's name cannot start with \".\" (it names a folder)";
  if (name.size() > kMaxNameBytes) return "a machine's name is at most 255 bytes (it names a folder)";
  for (const char c : name) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test below; the cast
    // lets UTF-8 names through.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\') {
      return std::string("a machine's name cannot hold \"") + c + "\" (it names a folder)";
    }
    if (u < 0x20 || u == 0x7F) return "a machine's name cannot hold a control character";
  }
  return std::nullopt;
}

std::optional<int> ComNumberOf(std::string_view text) {
  if (text.size() < 4 || !SameIgnoringCase(text.substr(0, 3), "com")) return std::nullopt;
  const auto n = Decimal(text.substr(3));
  // "COM0" is refused, while leading zeros are accepted: "COM007" gives 7.
  if (!n || *n == 0) return std::nullopt;
  return n;
}

bool IsPortText(std::string_view text) {
  if (ComNumberOf(text)) return true;
  // Must come before the "/" test: a malformed URL holds slashes too and would otherwise pass as a
  // device path.
  if (platform::LooksLikeUrl(text)) return platform::ParseNetworkPortName(text).has_value();
  return text.find('/') != std::string_view::npos;
}

bool IsLineSpeed(int baud) {
  // Keep the count equal to the list: if it is larger, the spare elements are 0 and a speed of 0
  // would be accepted.
  constexpr std::array<int, 11> kSpeeds = {300,   600,   1200,  2400,   4800,  9600,
                                           19200, 38400, 57600, 115200, 230400};
  return std::find(kSpeeds.begin(), kSpeeds.end(), baud) != kSpeeds.end();
}

}  // namespace q418::archive
