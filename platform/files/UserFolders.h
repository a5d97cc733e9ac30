// Where the settings file and the trace log of the window and of the CLI live.
//
// A Q418File.ini beside the executable wins: a portable copy, the build tree
// and `make run` keep both files in the program's folder. Otherwise the
// program is an installed one, whose folder the user cannot write: the
// settings go to $XDG_CONFIG_HOME/q418/ (default ~/.config/q418/) and the
// trace log to $XDG_STATE_HOME/q418/ (default ~/.local/state/q418/). Those
// folders are not created here, only by EnsureParentFolder when a file is
// first written. With neither the variable nor HOME there is no such folder:
// the path stays empty and the program runs without that file (never
// writing beside an installed executable, in a system folder).
#pragma once

#include <string>

namespace q418::platform {

inline constexpr const char* kSettingsFileName = "Q418File.ini";
inline constexpr const char* kTraceLogFileName = "Q418File.log";

struct SettingsFiles {
  std::string ini;  // full path of Q418File.ini; empty: no settings file
  std::string log;  // full path of Q418File.log; empty: no trace log
};

// What the window and q418 tell the user when SettingsFiles::ini is empty.
inline constexpr const char* kNoSettingsFileNote =
    "no settings file: neither XDG_CONFIG_HOME nor HOME is set, so the built-in settings are "
    "used and changes are not kept";

// exeDir: the executable's folder, with or without its trailing '/'.
SettingsFiles LocateSettingsFiles(const std::string& exeDir);

// Creates the missing folders above `path` (new ones private to the user).
// False, with the reason in *error, when one cannot be created.
bool EnsureParentFolder(const std::string& path, std::string* error = nullptr);

}  // namespace q418::platform
