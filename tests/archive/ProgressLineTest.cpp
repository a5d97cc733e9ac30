// The terminal's progress line of one transfer: a get does not know its
// file's size, so the line shows bytes and rate, never "/0" or a stuck 0%.
#include <gtest/gtest.h>

#include "cli/TerminalProgress.h"

namespace {

TEST(TerminalProgressLine, ShowsATotalOnlyWhenItIsKnown) {
  q418::platform::TransferSnapshot s;
  s.fileName = "/tmp/x/BIG.Q4I";
  s.bytesDone = 41984;
  s.statusText = "Receiving";
  struct Row {
    std::int64_t fileBytes;
    double seconds;
    std::string line;
  };
  const Row rows[] = {
      {0, 4.0, "BIG.Q4I  41984 bytes  10.5 kB/s  errors 0  Receiving"},
      {-1, 0.2, "BIG.Q4I  41984 bytes  errors 0  Receiving"},  // too early for a rate
      {83968, 4.0, "BIG.Q4I  41984/83968 bytes  50%  10.5 kB/s  errors 0  Receiving"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    s.fileBytes = r.fileBytes;
    EXPECT_EQ(q418::cli::TerminalProgress::Line(s, r.seconds), r.line);
  }
}

// A file name from the device or the operator may hold control bytes; C1
// controls come as UTF-8 from the device's ISO 8859-1 bytes.
TEST(TerminalProgressLine, ShowsControlsInTheNameEscaped) {
  q418::platform::TransferSnapshot s;
  s.fileName = "/tmp/x/\x1b]0;T\x07\xC2\x9B" "2J\x7F.Q4I";
  s.bytesDone = 10;
  s.statusText = "Receiving";
  EXPECT_EQ(q418::cli::TerminalProgress::Line(s, 0.0),
            "\\x1b]0;T\\x07\\x9b2J\\x7f.Q4I  10 bytes  errors 0  Receiving");
}

}  // namespace
