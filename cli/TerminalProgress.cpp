#include "cli/TerminalProgress.h"

#include <string>

namespace q418::cli {

void TerminalProgress::UpdateDisplay(const platform::TransferSnapshot& s,
                                     platform::ProgressPhase phase) {
  if (phase == platform::ProgressPhase::Last) {
    std::fputs("\r\033[K", out_);  // clear the line
    std::fflush(out_);
    return;
  }
  const auto slash = s.fileName.rfind('/');
  const std::string name = slash == std::string::npos ? s.fileName : s.fileName.substr(slash + 1);
  const long long total = s.fileBytes > 0 ? s.fileBytes : 0;
  const int percent = total > 0 ? static_cast<int>(s.bytesDone * 100 / total) : 0;
  std::fprintf(out_, "\r\033[K%s  %lld/%lld bytes  %d%%  errors %u  %s", name.c_str(),
               static_cast<long long>(s.bytesDone), total, percent, s.totalErrors,
               s.statusText.c_str());
  std::fflush(out_);
}

}  // namespace q418::cli
