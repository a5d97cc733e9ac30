// Unified diffs of text programs, for a compare's changed files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace q418::archive {

// True for contents a diff can show as lines: no NUL and no control byte
// other than tab, CR, LF and form feed.
bool IsText(std::string_view contents);

// The unified diff (three lines of context, "---"/"+++" headers with the two
// labels) that turns before into after; empty when they are equal. Lines
// compare with their endings (CR LF, LF, or none for a last line) but show
// without them, so that a CR LF program reads as text. A changed line whose
// ending differs from its counterpart's (or, without one, from the other
// version's usual ending) ends in a mark: " <CR LF>", " <LF>" or
// " <no line end>".
std::string UnifiedDiff(std::string_view before, std::string_view after,
                        const std::string& beforeLabel, const std::string& afterLabel);

}  // namespace q418::archive
