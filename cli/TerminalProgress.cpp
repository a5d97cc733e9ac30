/*
 * Shows a running transfer on one terminal row: UpdateDisplay keeps the start time and passes the
 * elapsed seconds to Line, which builds the text from the snapshot alone.
 */
#include "cli/TerminalProgress.h"

#include "cli/DeviceText.h"

namespace q418::cli {

std::string TerminalProgress::Line(const platform::TransferSnapshot& s, double seconds) {
  const auto slash = s.fileName.rfind('/');
  const std::string name = slash == std::string::npos ? s.fileName : s.fileName.substr(slash + 1);
  char text[512];
  // The name and the status may hold any byte: none may act on the terminal.
  std::string line = ShownLocalText(name);
  if (s.fileBytes > 0) {
    // Multiplied first, since integer division drops the fraction: 1500 of 4000 bytes gives 150000
    // / 4000 = 37.
    const auto percent = static_cast<int>(s.bytesDone * 100 / s.fileBytes);
    std::snprintf(text, sizeof text, "  %lld/%lld bytes  %d%%", static_cast<long long>(s.bytesDone),
                  static_cast<long long>(s.fileBytes), percent);
  } else {
    std::snprintf(text, sizeof text, "  %lld bytes", static_cast<long long>(s.bytesDone));
  }
  line += text;
  if (seconds >= 0.5 && s.bytesDone > 0) {
    std::snprintf(text, sizeof text, "  %.1f kB/s", static_cast<double>(s.bytesDone) / seconds / 1000.0);
    line += text;
  }
  std::snprintf(text, sizeof text, "  errors %u  ", s.totalErrors);
  return line + text + ShownLocalText(s.statusText);
}

void TerminalProgress::UpdateDisplay(const platform::TransferSnapshot& s,
                                     platform::ProgressPhase phase) {
  const auto now = std::chrono::steady_clock::now();
  // A First restarts the clock, so a display used for several transfers does not count the earlier
  // ones into the rate.
  if (phase == platform::ProgressPhase::First) start_ = now;
  if (phase == platform::ProgressPhase::Last) {
    std::fputs("\r\033[K", out_);  // clear the line
    std::fflush(out_);
    return;
  }
  const double seconds = std::chrono::duration<double>(now - start_).count();
  // Back to column 0 and erase: a shorter line leaves no tail of a longer one.
  std::fprintf(out_, "\r\033[K%s", Line(s, seconds).c_str());
  std::fflush(out_);
}

}  // namespace q418::cli
