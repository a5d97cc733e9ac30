#include "link/Exchange.h"

namespace q418::link {

void TakeAnswerByte(Exchange& ex, std::uint8_t b) {
  if (b < 0x13) return;  // NUL, TAB, CR, LF and the other low controls
  if (b == kCtrlZ) {
    ex.AnswerComplete = true;
    return;
  }
  ex.Answer.push_back(static_cast<char>(b));
}

void TakeListingByte(Exchange& ex, std::uint8_t b) {
  switch (b) {
    case '\n':
      return;
    case '\r':
      if (!ex.HeaderSeen) {
        if (BeginsWith(ex.Answer, "OK")) {
          ex.HeaderSeen = true;
          ex.Answer.clear();
        } else {
          // The rejected text stays, so later lines pile up behind it and
          // each CR tests the same first two characters again.
          ex.HeaderBad = true;
        }
        return;
      }
      ex.Entries.push_back(std::make_unique<DirEntry>(TComQ418::CutListingLine(ex.Answer)));
      ++ex.LinesParsed;
      ex.Answer.clear();
      return;
    case kCtrlZ:
      // The closing line describes no file.
      if (!ex.Entries.empty()) ex.Entries.pop_back();
      ex.AnswerComplete = true;
      return;
    default:
      ex.Answer.push_back(static_cast<char>(b));
      return;
  }
}

bool BeginsWith(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace q418::link
