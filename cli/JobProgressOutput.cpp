#include "cli/JobProgressOutput.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace q418::cli {

namespace {

constexpr auto kInterval = std::chrono::milliseconds(200);

}  // namespace

ProgressFigures FiguresOf(const archive::JobProgress& p) {
  ProgressFigures f;
  f.fileIndex = p.fileIndex;
  f.fileCount = p.fileCount;
  f.bytesDone = p.jobBytesDone;
  f.bytesTotal = p.jobBytes.bytes;
  f.totalIsEstimate = p.jobBytes.estimate;
  f.bytesPerSecond = p.bytesPerSecond;
  if (p.timeLeft) f.secondsLeft = p.timeLeft->count();
  return f;
}

JobProgressOutput::~JobProgressOutput() { Clear(); }

void JobProgressOutput::Show(const archive::JobProgress& progress) {
  if (!Wanted()) return;
  const auto now = std::chrono::steady_clock::now();
  // A new file always shows; within one, a few times a second.
  if (progress.fileIndex == lastFile_ && now - last_ < kInterval) return;
  lastFile_ = progress.fileIndex;
  last_ = now;
  const ProgressFigures figures = FiguresOf(progress);
  if (reportFd_ >= 0) {
    const std::string record = EncodeProgress(figures);
    // The parent reads as the records come; a full pipe loses a record,
    // which the next one replaces.
    [[maybe_unused]] const ssize_t n = ::write(reportFd_, record.data(), record.size());
  }
  if (terminal_ != nullptr) {
    std::fprintf(terminal_, "\r\033[K%s", ProgressText(figures).c_str());
    std::fflush(terminal_);
    drawn_ = true;
  }
}

void JobProgressOutput::Clear() {
  if (!drawn_) return;
  std::fputs("\r\033[K", terminal_);
  std::fflush(terminal_);
  drawn_ = false;
}

}  // namespace q418::cli
