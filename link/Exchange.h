// The byte rules of the command exchange, free of any port: how an ordinary
// answer is collected and how a listing is cut into entries. The link feeds
// them the bytes its data-available handlers read; tests feed them directly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link/ComQ418.h"

namespace q418::link {

// What one exchange has collected so far.
struct Exchange {
  bool AnswerComplete = false;  // the closing Ctrl-Z has arrived
  std::string Answer;           // answer so far; for a listing, the line being assembled
  bool HeaderSeen = false;      // listing: the "OK" first line has arrived
  bool HeaderBad = false;       // listing: a first line other than "OK" has arrived
  std::int32_t LinesParsed = 0;  // listing lines turned into entries
  std::vector<std::unique_ptr<DirEntry>> Entries;

  // Starts a new answer (the listing state is left alone).
  void StartAnswer() {
    AnswerComplete = false;
    Answer.clear();
  }
};

constexpr std::uint8_t kCtrlZ = 0x1A;

// One byte of an ordinary answer. Bytes below 0x13 are dropped, the Ctrl-Z
// completes the answer, everything else is appended. Must not be called once
// the answer is complete (the caller stops reading there).
void TakeAnswerByte(Exchange& ex, std::uint8_t b);

// One byte of a listing: lines end with CR, LF is ignored, the first line must
// begin with "OK", every later line becomes an entry, and the Ctrl-Z removes the
// entry made from the closing line. Bytes after the Ctrl-Z are still taken.
void TakeListingByte(Exchange& ex, std::uint8_t b);

// True when text begins with prefix, byte for byte.
bool BeginsWith(const std::string& text, std::string_view prefix);

}  // namespace q418::link
