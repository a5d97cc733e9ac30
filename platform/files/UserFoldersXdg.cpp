// The freedesktop.org base-directory rules for the two files.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/files/UserFolders.h"

namespace q418::platform {
namespace {

std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

bool IsFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// $variable when it holds an absolute path (relative ones are to be
// ignored), else $HOME/fallback; empty when neither is known.
std::string BaseFolder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return WithSlash(value);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return WithSlash(home) + fallback;
  return {};
}

}  // namespace

SettingsFiles LocateSettingsFiles(const std::string& exeDir) {
  const std::string beside = WithSlash(exeDir);
  if (IsFile(beside + kSettingsFileName))
    return {beside + kSettingsFileName, beside + kTraceLogFileName};
  const std::string config = BaseFolder("XDG_CONFIG_HOME", ".config/");
  const std::string state = BaseFolder("XDG_STATE_HOME", ".local/state/");
  // Without a home there is no file at all: the executable's folder is a
  // system one for an installed program.
  return {config.empty() ? std::string() : config + "q418/" + kSettingsFileName,
          state.empty() ? std::string() : state + "q418/" + kTraceLogFileName};
}

bool EnsureParentFolder(const std::string& path, std::string* error) {
  const auto last = path.rfind('/');
  if (last == std::string::npos || last == 0) return true;
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos && slash <= last;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) continue;
    if (error != nullptr)
      *error = "Cannot create folder " + folder + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace q418::platform
