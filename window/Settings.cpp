/*
 * Holds the program-wide settings in global variables and moves them between memory and the ini
 * file. LoadSettings must run first: it fixes ExeDir, lets LocateSettingsFiles choose the two
 * paths, reads the stored values and derives Baud. SettingsPath and LogPath answer from that
 * choice afterwards, and SaveSettings writes to the same file.
 */
#include "window/Settings.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/files/IniFile.h"
#include "platform/files/UserFolders.h"

namespace q418::window {

std::int32_t ComNumber = 1;
std::int32_t BaudIndex = 4;
std::int32_t Baud = 115200;
std::int32_t FilterIndex = 5;
std::int32_t SortColumn = 0;
std::int32_t SortDescending = 0;
bool EndAnswerTimeout = true;
bool LogTransferErrors = false;
std::string ExeDir;
namespace {
platform::SettingsFiles g_files;  // chosen by LoadSettings
bool g_located = false;           // LoadSettings has chosen them
}
std::int32_t ComState = 0;

std::int32_t BaudForIndex(std::int32_t index) {
  // An index of -1 or 5 from a hand-edited file gives the last entry, 115200, instead of reading
  // outside the table.
  if (index < 0 || index >= static_cast<std::int32_t>(BaudTable.size())) return BaudTable.back();
  return BaudTable[static_cast<std::size_t>(index)];
}

std::string ExecutableDir() {
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return "./";
    }
    // readlink cuts a long path silently and adds no terminating zero. A result that fills the
    // buffer may be cut, so the buffer doubles and the call repeats.
    if (static_cast<std::size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<std::size_t>(n));
      const auto slash = path.rfind('/');
      // The slash is kept: /opt/q418/Q418File gives /opt/q418/.
      return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
    }
    buf.resize(buf.size() * 2);
  }
}

std::string SettingsPath() {
  // Once the files are located, an empty path is returned as it is; HasSettingsFile reads it as no
  // place for settings.
  return g_located ? g_files.ini : ExeDir + SettingsFileName;
}
std::string LogPath() {
  return g_located ? g_files.log : ExeDir + LogFileName;
}
bool HasSettingsFile() {
  return !SettingsPath().empty();
}

void LoadSettings() {
  LoadSettings(ExecutableDir());
}

void LoadSettings(const std::string& exeDir) {
  ExeDir = exeDir;
  // File names are appended to ExeDir without a separator, so the slash has to be there.
  if (!ExeDir.empty() && ExeDir.back() != '/') ExeDir += '/';
  g_files = platform::LocateSettingsFiles(ExeDir);
  g_located = true;
  const platform::IniFile ini(SettingsPath());
  ComNumber = ini.ReadInteger("Serial", "com", 1);
  BaudIndex = ini.ReadInteger("Serial", "speed", 4);
  FilterIndex = ini.ReadInteger("User", "filter", 5);
  SortColumn = ini.ReadInteger("User", "sort", 0);
  SortDescending = ini.ReadInteger("User", "sup", 0);
  EndAnswerTimeout = ini.ReadBool("User", "ftpto", true);
  LogTransferErrors = ini.ReadBool("User", "ftplog", false);
  Baud = BaudForIndex(BaudIndex);
}

void SaveSettings() {
  if (!HasSettingsFile()) return;  // nowhere to keep them; said at start-up
  // The folder missing and not creatable reads like any other failed write.
  if (!platform::EnsureParentFolder(SettingsPath()))
    throw platform::EIniWrite("Impossible d'écrire dans " + SettingsPath());
  platform::IniFile ini(SettingsPath());
  ini.WriteInteger("Serial", "com", ComNumber);
  ini.WriteInteger("Serial", "speed", BaudIndex);
  ini.WriteInteger("User", "filter", FilterIndex);
  ini.WriteInteger("User", "sort", SortColumn);
  ini.WriteInteger("User", "sup", SortDescending);
  ini.WriteBool("User", "ftpto", EndAnswerTimeout);
  ini.WriteBool("User", "ftplog", LogTransferErrors);
}

}  // namespace q418::window
