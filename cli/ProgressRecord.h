// The figures of a long job (a backup, a compare) as the command line shows
// them, and as one text line on a pipe: a process that runs one machine of
// `--all` sends them to its parent, which draws every machine's line.
//
//   record: "P <fileIndex> <fileCount> <bytesDone> <bytesTotal|-> <~|=> <bytesPerSecond|-> <secondsLeft|->"
//   shown:  "file 3 of 12  45.1 kB of ~300 kB  9.8 kB/s  0:26 left"
//
// A total that is not known is never shown as 0 nor as a percentage: the line
// then has the bytes so far and the rate only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace q418::cli {

struct ProgressFigures {
  std::size_t fileIndex = 0;  // 1-based
  std::size_t fileCount = 0;
  std::int64_t bytesDone = 0;
  std::optional<std::int64_t> bytesTotal;  // of the whole job
  bool totalIsEstimate = false;            // taken from the previous backup
  std::optional<double> bytesPerSecond;
  std::optional<std::int64_t> secondsLeft;
};

// One line, with its '\n'.
std::string EncodeProgress(const ProgressFigures& figures);
// nullopt for a line that is not a well-formed record.
std::optional<ProgressFigures> DecodeProgress(std::string_view line);

// The shown text (no line end).
std::string ProgressText(const ProgressFigures& figures);

}  // namespace q418::cli
