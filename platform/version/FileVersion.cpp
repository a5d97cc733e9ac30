#include "platform/version/FileVersion.h"

namespace q418::version {

std::string FormatFileVersion(const FileVersion& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
         std::to_string(v[3]);
}

std::string GetVersionText(const std::string& exePath) {
  const auto v = ReadFileVersion(exePath);
  return v ? FormatFileVersion(*v) : std::string("undef");
}

std::string GetVersionText() {
  return GetVersionText(OwnExecutablePath());
}

}  // namespace q418::version
