// The text rules of the link that need no port: numbers in answers, cutting a
// listing line, and the orderings of the listing.
#include <algorithm>
#include <cstdint>

#include "link/ComQ418.h"
#include "platform/NumberText.h"

namespace q418::link {

namespace {

// Text functions that work on their arguments alone. The name checks guard what goes into a
// command line, ParseWholeNumber reads a decimal or hexadecimal number, and CutListingLine turns a
// finished listing line into a DirEntry, by the first dot and a fixed column. The orderings that
// SortListing picks from come down to CompareKeys, the descending ones by negating the result.
constexpr std::size_t kNameMax = 20;
constexpr std::size_t kExtLen = 3;
constexpr std::size_t kContentStart = 16;  // the 17th character, counted from 0
constexpr std::size_t kContentMax = 30;

// Bytes compared as unsigned values; a text that begins the other is smaller.
int CompareText(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int CompareKeys(const DirEntry* a, const DirEntry* b, std::string DirEntry::*first,
                std::string DirEntry::*second) {
  // A null entry counts as equal to every other, so no member is read through it.
  if (a == nullptr || b == nullptr) return 0;
  const int r = CompareText(a->*first, b->*first);
  return r != 0 ? r : CompareText(a->*second, b->*second);
}

}  // namespace

bool TComQ418::IsCommandSafeName(std::string_view name) {
  // A CR or LF would end the command line early and start another command.
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

bool TComQ418::IsSafeDeviceName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && IsCommandSafeName(name);
}

std::optional<std::int32_t> TComQ418::ParseWholeNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  text.remove_prefix(i);
  if (text.empty()) return std::nullopt;

  std::string_view hex;
  bool isHex = false;
  if (text[0] == '$' || text[0] == 'x' || text[0] == 'X') {
    isHex = true;
    hex = text.substr(1);
  } else if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    isHex = true;
    hex = text.substr(2);
  }
  if (isHex) {
    if (hex.empty()) return std::nullopt;
    std::uint32_t v = 0;
    int significant = 0;
    for (char c : hex) {
      const int d = platform::HexDigitValue(c);
      if (d < 0) return std::nullopt;
      // Leading zeros are not counted: "$000000001" gives 1, while nine digits with a nonzero
      // first one would not fit 32 bits and are refused.
      if (significant > 0 || d != 0) ++significant;
      if (significant > 8) return std::nullopt;
      v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    // The bits are taken as they are, so "$FFFFFFFF" gives -1.
    return static_cast<std::int32_t>(v);
  }

  return platform::ParseSignedDecimal32(text);
}

DirEntry TComQ418::CutListingLine(std::string_view line) {
  DirEntry e;
  const auto dot = line.find('.');
  if (dot == std::string_view::npos) {
    // Without a dot the name stays empty and the line's first three characters become the
    // extension.
    e.Ext = std::string(line.substr(0, kExtLen));
  } else {
    // "PART1.TXT", seven spaces and "hello" give the name PART1, the extension TXT and, from index
    // 16, the content hello.
    e.Name = std::string(line.substr(0, std::min(dot, kNameMax)));
    e.Ext = std::string(line.substr(dot + 1, kExtLen));
  }
  // The check is needed because substr throws when the start lies past the end; a shorter line
  // leaves Content empty.
  if (line.size() > kContentStart) e.Content = std::string(line.substr(kContentStart, kContentMax));
  return e;
}

int TComQ418::CompareByName(const DirEntry* a, const DirEntry* b) {
  return CompareKeys(a, b, &DirEntry::Name, &DirEntry::Ext);
}
int TComQ418::CompareByExt(const DirEntry* a, const DirEntry* b) {
  return CompareKeys(a, b, &DirEntry::Ext, &DirEntry::Name);
}
int TComQ418::CompareByContent(const DirEntry* a, const DirEntry* b) {
  return CompareKeys(a, b, &DirEntry::Content, &DirEntry::Name);
}
int TComQ418::CompareByNameDesc(const DirEntry* a, const DirEntry* b) {
  // Negation reverses both keys, and equal stays equal.
  return -CompareByName(a, b);
}
int TComQ418::CompareByExtDesc(const DirEntry* a, const DirEntry* b) {
  return -CompareByExt(a, b);
}
int TComQ418::CompareByContentDesc(const DirEntry* a, const DirEntry* b) {
  return -CompareByContent(a, b);
}

}  // namespace q418::link
