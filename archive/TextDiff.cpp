#include "archive/TextDiff.h"

#include <dtl/dtl.hpp>

#include <sstream>
#include <vector>

namespace q418::archive {

namespace {

// Lines without their LF; a last line without one is a line too.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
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
  dtl::Diff<std::string, std::vector<std::string>> diff(Lines(before), Lines(after));
  diff.compose();
  diff.composeUnifiedHunks();
  std::ostringstream out;
  out << "--- " << beforeLabel << '\n' << "+++ " << afterLabel << '\n';
  diff.printUnifiedFormat(out);
  return out.str();
}

}  // namespace q418::archive
