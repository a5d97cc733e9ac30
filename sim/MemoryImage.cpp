/*
 * Keeps files by name and derives the listing and size figures from them. files_ holds the
 * contents; listed_ has an entry just for names whose content column is fixed, and the methods
 * that change files update both maps so that no column outlives its file. ListingLines walks
 * files_, filters by extension and takes the column from listed_ or, failing that, from
 * ContentColumn. The loaders go through Put or PutListedAs, so they add to the memory and replace
 * files of the same name.
 */
#include "sim/MemoryImage.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "sim/HostileFiles.h"
#include "sim/SampleFiles.h"
#include "sim/Simulator.h"

namespace q418::sim {

namespace {

constexpr std::size_t kNameColumn = 16;
constexpr std::size_t kContentWidth = 30;

// The extension starts after the first dot, so "A.B.Q4I" gives "B.Q4I" and matches no filter but
// All. A name without a dot gives an empty one.
std::string UpperExtension(std::string_view name) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return ext;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Lines are split at "\n", so the "\r" of a CRLF file is still at the end and has to go here.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::uint64_t Kb(std::size_t bytes) {
  // Rounds up: 0 bytes give 0, 1 and 1024 give 1, 1025 gives 2.
  return (bytes + 1023) / 1024;
}

}  // namespace

std::optional<ListFilter> FilterFromNumber(long number) {
  // The range is checked before the cast, so the result is one of the named filters.
  if (number < 0 || number > 5) return std::nullopt;
  return static_cast<ListFilter>(number);
}

bool MatchesFilter(std::string_view name, ListFilter filter) {
  const std::string ext = UpperExtension(name);
  switch (filter) {
    case ListFilter::Iso:
      return ext == "Q4I";
    case ListFilter::MultiStep:
      return ext == "Q4U";
    case ListFilter::IsoAndMultiStep:
      return ext == "Q4I" || ext == "Q4U";
    case ListFilter::System:
      return ext == "Q4M";
    case ListFilter::Config:
      return ext == "INI";
    case ListFilter::All:
      return true;
    default:
      return false;
  }
}

// The first line that begins with "(" or ";" supplies the text, even after code lines: "G0 X1",
// then "(PART A) M5", gives "PART A". Without such a line the first non-blank line is used, and
// blank contents give an empty column. An empty comment "()" still ends the search and leaves the
// column empty.
std::string ContentColumn(std::string_view contents) {
  std::string_view chosen;
  bool found = false;
  std::string_view firstLine;
  bool haveFirst = false;
  std::size_t pos = 0;
  while (pos < contents.size() && !found) {
    auto end = contents.find('\n', pos);
    if (end == std::string_view::npos) end = contents.size();
    const std::string_view line = Trim(contents.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    if (!haveFirst) {
      firstLine = line;
      haveFirst = true;
    }
    if (line.front() == '(') {
      auto text = line.substr(1);
      const auto close = text.find(')');
      if (close != std::string_view::npos) text = text.substr(0, close);
      chosen = Trim(text);
      found = true;
    } else if (line.front() == ';') {
      chosen = Trim(line.substr(1));
      found = true;
    }
  }
  if (!found) chosen = firstLine;
  std::string out(chosen.substr(0, kContentWidth));
  // The column is one line of text: control bytes would end or break it.
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return out;
}

// Accepts 1 to 12 characters, a dot and exactly 3 more: in "PART_1.Q4I" the dot is at 6 and the
// size is 10. A second dot fails the character test. Bytes are read as ISO 8859-1, where 0xD7 and
// 0xF7 are the multiplication and division signs among the letters.
bool ValidDeviceName(std::string_view name) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 12) return false;
  if (name.size() != dot + 4) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i == dot) continue;
    const auto c = static_cast<unsigned char>(name[i]);
    const bool latin1Letter = c >= 0xC0 && c != 0xD7 && c != 0xF7;
    const bool ok = (c < 0x80 && std::isalnum(c)) || (i < dot && (c == '_' || c == '-' || latin1Letter));
    if (!ok) return false;
  }
  return true;
}

std::string ListingLine(std::string_view name, std::string_view contents) {
  std::string line(name);
  // "PART.Q4I" gets 8 blanks. A name of 16 or more characters is not cut, and its content follows
  // without a blank.
  if (line.size() < kNameColumn) line.resize(kNameColumn, ' ');
  line += ContentColumn(contents);
  return line;
}

void MemoryImage::Put(const std::string& name, std::string contents) {
  files_[name] = std::move(contents);
  // A column left from PutListedAs would otherwise hide the new contents.
  listed_.erase(name);
}

void MemoryImage::PutListedAs(const std::string& name, std::string contents, std::string listed) {
  files_[name] = std::move(contents);
  listed_[name] = std::move(listed);
}

bool MemoryImage::Remove(const std::string& name) {
  listed_.erase(name);
  return files_.erase(name) > 0;
}

void MemoryImage::Clear() {
  files_.clear();
  listed_.clear();
}

std::optional<std::string> MemoryImage::Read(const std::string& name) const {
  const auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> MemoryImage::Names() const {
  std::vector<std::string> names;
  names.reserve(files_.size());
  for (const auto& [name, contents] : files_) names.push_back(name);
  return names;
}

std::uint64_t MemoryImage::UsedKb() const {
  return UsedKbWithout({});
}

std::uint64_t MemoryImage::UsedKbWithout(const std::string& name) const {
  std::uint64_t kb = 0;
  for (const auto& [n, contents] : files_) {
    // Files are rounded one by one before adding, so two of 100 bytes take 2 kb. A name that is
    // not stored leaves the full sum.
    if (n != name) kb += Kb(contents.size());
  }
  return kb;
}

std::vector<std::string> MemoryImage::ListingLines(ListFilter filter) const {
  std::vector<std::string> lines;
  for (const auto& [name, contents] : files_) {
    if (!MatchesFilter(name, filter)) continue;
    const auto listed = listed_.find(name);
    if (listed == listed_.end()) {
      lines.push_back(ListingLine(name, contents));
    } else {
      // Empty contents make ListingLine return just the padded name, to which the stored column is
      // added unchanged.
      lines.push_back(ListingLine(name, {}) + listed->second);
    }
  }
  return lines;
}

void MemoryImage::LoadSamples() {
  for (const auto& sample : SampleFiles()) Put(std::string(sample.name), sample.contents);
}

void MemoryImage::LoadHostile() {
  for (const auto& file : HostileFiles()) {
    if (file.listed) {
      PutListedAs(file.name, file.contents, *file.listed);
    } else {
      Put(file.name, file.contents);
    }
  }
}

std::size_t MemoryImage::LoadFolder(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The error_code form keeps the constructor from throwing its own error, so the message can name
  // the folder.
  fs::directory_iterator it(folder, ec);
  if (ec) throw std::runtime_error("cannot read folder " + folder + ": " + ec.message());
  std::size_t loaded = 0;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    // Subfolders and files with other names are skipped without an error and are not counted.
    if (!entry.is_regular_file() || !ValidDeviceName(name)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // Files loaded before this one stay in the memory when it throws.
    if (!in) throw std::runtime_error("cannot read " + entry.path().string());
    Put(name, std::string(std::istreambuf_iterator<char>(in), {}));
    ++loaded;
  }
  return loaded;
}

}  // namespace q418::sim
