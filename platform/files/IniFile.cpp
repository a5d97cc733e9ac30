// INI reader/writer. The file is kept as its lines so that a write changes
// only the one line of its key (or adds it) and everything else survives.
#include "platform/files/IniFile.h"

#include "platform/files/CarefulFile.h"

#include "platform/NumberText.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <fstream>

namespace q418::platform {

namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// "[name]" (blanks around allowed) -> name; nullopt for any other line.
std::optional<std::string_view> SectionOf(std::string_view line) {
  const auto t = Trim(line);
  if (t.size() < 2 || t.front() != '[') return std::nullopt;
  const auto close = t.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return Trim(t.substr(1, close - 1));
}

bool IsComment(std::string_view line) {
  const auto t = Trim(line);
  return !t.empty() && (t.front() == ';' || t.front() == '#');
}

// "key=value" -> key (trimmed); nullopt for comments and lines without "=".
std::optional<std::string_view> KeyOf(std::string_view line) {
  if (IsComment(line) || SectionOf(line)) return std::nullopt;
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const auto key = Trim(line.substr(0, eq));
  if (key.empty()) return std::nullopt;
  return key;
}

std::string_view ValueOf(std::string_view line) { return Trim(line.substr(line.find('=') + 1)); }

}  // namespace

IniFile::IniFile(std::string path) : path_(std::move(path)) { Reload(); }

void IniFile::Reload() {
  lines_.clear();
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines_.push_back(std::move(line));
  }
}

std::optional<std::string> IniFile::ReadRaw(std::string_view section, std::string_view key) const {
  for (auto& [k, value] : ReadSection(section)) {
    if (SameName(k, key)) return std::move(value);
  }
  return std::nullopt;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                const std::string& def) const {
  return ReadRaw(section, key).value_or(def);
}

int IniFile::ReadInteger(std::string_view section, std::string_view key, int def) const {
  const auto raw = ReadRaw(section, key);
  if (!raw) return def;
  return ParseInteger(*raw).value_or(def);
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

std::vector<std::pair<std::string, std::string>> IniFile::ReadSection(
    std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> out;
  bool inSection = false;
  for (const auto& line : lines_) {
    if (const auto name = SectionOf(line)) {
      inSection = SameName(*name, section);
      continue;
    }
    if (!inSection) continue;
    if (const auto k = KeyOf(line)) out.emplace_back(std::string(*k), std::string(ValueOf(line)));
  }
  return out;
}

void IniFile::WriteString(std::string_view section, std::string_view key,
                          const std::string& value) {
  // Another writer may have changed the file since it was read.
  Reload();
  const std::string entry = std::string(key) + "=" + value;

  std::optional<std::size_t> sectionLine;
  std::size_t insertAt = 0;  // after the last non-blank line of the section
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (const auto name = SectionOf(lines_[i])) {
      if (sectionLine) break;  // the next section ends ours
      if (SameName(*name, section)) {
        sectionLine = i;
        insertAt = i + 1;
      }
      continue;
    }
    if (!sectionLine) continue;
    if (const auto k = KeyOf(lines_[i]); k && SameName(*k, key)) {
      lines_[i] = entry;
      Store();
      return;
    }
    if (!Trim(lines_[i]).empty()) insertAt = i + 1;
  }

  if (sectionLine) {
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insertAt), entry);
  } else {
    if (!lines_.empty() && !Trim(lines_.back()).empty()) lines_.emplace_back();
    std::string header = "[";  // appended: GCC 12 warns falsely (-Wrestrict) on "[" + s + "]"
    header.append(section).append("]");
    lines_.push_back(std::move(header));
    lines_.push_back(entry);
  }
  Store();
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, int value) {
  WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

// The new contents replace the old ones in one step, once wholly on disk: a
// full disk, a quota or a power cut never leaves a settings file cut short.
void IniFile::Store() const {
  const EIniWrite failure("Impossible d'écrire dans " + path_);
  // A settings file that may not be written stays as it is.
  if (::access(path_.c_str(), F_OK) == 0 && ::access(path_.c_str(), W_OK) != 0) throw failure;
  std::string text;
  for (const auto& line : lines_) text += line + '\n';
  if (ReplaceFileContents(path_, text) != 0) throw failure;
}

std::optional<int> IniFile::ParseInteger(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return std::nullopt;

  std::string_view digits;
  bool hex = false;
  if (text.front() == '$') {
    hex = true;
    digits = text.substr(1);
  } else if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    hex = true;
    digits = text.substr(2);
  }

  if (hex) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
      const int d = HexDigitValue(c);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(d);
      if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    // Eight hex digits cover the 32 bits; "$FFFFFFFF" is -1.
    return static_cast<int>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
  }

  return ParseSignedDecimal32(text);
}

}  // namespace q418::platform
