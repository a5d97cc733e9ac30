// Where the figures of a backup or compare go while it runs: to the
// terminal as one self-overwriting line (file i of n, bytes, rate, time
// left), or -- for one machine of an --all -- as records on the parent's
// pipe, which draws every machine's line. Neither shows anything on a
// redirected stderr. At most a few updates a second: the job reports every
// transfer snapshot, and the line needs no more.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>

#include "archive/JobObserver.h"
#include "cli/ProgressRecord.h"

namespace q418::cli {

ProgressFigures FiguresOf(const archive::JobProgress& progress);

class JobProgressOutput {
 public:
  // A terminal line on stream (nullptr: none), or records on reportFd (>= 0).
  JobProgressOutput(std::FILE* terminal, int reportFd) : terminal_(terminal), reportFd_(reportFd) {}
  ~JobProgressOutput();  // takes the terminal line away
  JobProgressOutput(const JobProgressOutput&) = delete;
  JobProgressOutput& operator=(const JobProgressOutput&) = delete;

  bool Wanted() const { return terminal_ != nullptr || reportFd_ >= 0; }
  void Show(const archive::JobProgress& progress);
  // Takes the line away so that a message can be printed (it comes back
  // with the next figures).
  void Clear();

 private:
  std::FILE* terminal_;
  int reportFd_;
  bool drawn_ = false;
  std::size_t lastFile_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace q418::cli
