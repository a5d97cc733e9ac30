#include "archive/TextDiff.h"

#include <dtl/dtl.hpp>

#include <array>
#include <sstream>
#include <vector>

namespace q418::archive {

namespace {

enum class Ending { CrLf, Lf, None };

// Lines with their endings: the diff compares them whole, so a line whose
// ending alone changed is a changed line. A last line without LF is a line too.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.emplace_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

Ending EndingOf(std::string_view line) {
  if (!line.ends_with('\n')) return Ending::None;
  return line.ends_with("\r\n") ? Ending::CrLf : Ending::Lf;
}

std::string_view TextOf(std::string_view line) {
  switch (EndingOf(line)) {
    case Ending::CrLf: return line.substr(0, line.size() - 2);
    case Ending::Lf: return line.substr(0, line.size() - 1);
    case Ending::None: return line;
  }
  return line;
}

const char* Mark(Ending ending) {
  switch (ending) {
    case Ending::CrLf: return " <CR LF>";
    case Ending::Lf: return " <LF>";
    case Ending::None: return " <no line end>";
  }
  return "";
}

// The ending most of a version's lines have; none when CR LF and LF tie.
std::optional<Ending> UsualEnding(const std::vector<std::string>& lines) {
  std::size_t crlf = 0, lf = 0;
  for (const auto& line : lines) {
    const Ending e = EndingOf(line);
    if (e == Ending::CrLf) ++crlf;
    if (e == Ending::Lf) ++lf;
  }
  if (crlf == lf) return std::nullopt;
  return crlf > lf ? Ending::CrLf : Ending::Lf;
}

using LineDiff = dtl::Diff<std::string, std::vector<std::string>>;
using SesElem = std::pair<std::string, dtl::elemInfo>;

// Writes one hunk's change lines. A run of removed lines followed by a run of
// added ones is a replacement: its i-th removed line stands against its i-th
// added line, and both show their endings when those differ. A line with no
// counterpart shows its ending when it differs from the other version's usual
// one. Every other line shows its text alone, so that CR LF programs read as
// text and only a real difference of line ends is marked.
void PrintChange(std::ostream& out, const std::vector<SesElem>& change,
                 const std::array<std::optional<Ending>, 2>& usual) {
  const auto line = [&out](char sign, const std::string& l, bool marked) {
    out << sign << TextOf(l);
    if (marked) out << Mark(EndingOf(l));
    out << '\n';
  };
  std::size_t i = 0;
  while (i < change.size()) {
    if (change[i].second.type == dtl::SES_COMMON) {
      line(' ', change[i].first, false);
      ++i;
      continue;
    }
    std::size_t removedEnd = i;
    while (removedEnd < change.size() && change[removedEnd].second.type == dtl::SES_DELETE)
      ++removedEnd;
    std::size_t addedEnd = removedEnd;
    while (addedEnd < change.size() && change[addedEnd].second.type == dtl::SES_ADD) ++addedEnd;
    const std::size_t removed = removedEnd - i, added = addedEnd - removedEnd;
    // The ending a side's line k stands against: its counterpart's, else the
    // other version's usual one.
    const auto differs = [&](std::size_t k, std::size_t counterparts, std::size_t counterpartStart,
                             const std::optional<Ending>& otherUsual, const std::string& l) {
      if (k < counterparts) return EndingOf(change[counterpartStart + k].first) != EndingOf(l);
      return otherUsual.has_value() && *otherUsual != EndingOf(l);
    };
    for (std::size_t k = 0; k < removed; ++k) {
      const std::string& l = change[i + k].first;
      line('-', l, differs(k, added, removedEnd, usual[1], l));
    }
    for (std::size_t k = 0; k < added; ++k) {
      const std::string& l = change[removedEnd + k].first;
      line('+', l, differs(k, removed, i, usual[0], l));
    }
    i = addedEnd;
  }
}

}  // namespace

bool IsText(std::string_view contents) {
  for (const char c : contents) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t' && byte != '\r' && byte != '\n' && byte != '\f') ||
        byte == 0x7F)
      return false;
  }
  return true;
}

std::string UnifiedDiff(std::string_view before, std::string_view after,
                        const std::string& beforeLabel, const std::string& afterLabel) {
  if (before == after) return {};
  const std::vector<std::string> beforeLines = Lines(before), afterLines = Lines(after);
  LineDiff diff(beforeLines, afterLines);
  diff.compose();
  diff.composeUnifiedHunks();
  const std::array<std::optional<Ending>, 2> usual{UsualEnding(beforeLines),
                                                   UsualEnding(afterLines)};
  std::ostringstream out;
  out << "--- " << beforeLabel << '\n' << "+++ " << afterLabel << '\n';
  for (const auto& hunk : diff.getUniHunks()) {
    out << "@@ -" << hunk.a << ',' << hunk.b << " +" << hunk.c << ',' << hunk.d << " @@\n";
    for (const auto& common : hunk.common[0]) out << ' ' << TextOf(common.first) << '\n';
    PrintChange(out, hunk.change, usual);
    for (const auto& common : hunk.common[1]) out << ' ' << TextOf(common.first) << '\n';
  }
  return out.str();
}

}  // namespace q418::archive
