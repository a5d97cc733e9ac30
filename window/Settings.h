// The program-wide settings of the file manager and the communication state.
//
// The variables live from start-up to exit and are touched only on the GUI
// thread. LoadSettings fills them once from Q418File.ini (beside the
// executable when one lies there, else in the user's configuration folder); SaveSettings writes the seven stored keys back (at exit and
// after the settings dialog was confirmed). Other sections of the file, such
// as [Ports], and foreign keys are kept. Writing throws
// platform::EIniWrite("Impossible d'écrire dans <path>") at the first key that
// cannot be written; the keys after it are not written.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace q418::window {

// Stored in [Serial] / [User] of Q418File.ini.
extern std::int32_t ComNumber;       // [Serial] com, default 1
extern std::int32_t BaudIndex;       // [Serial] speed, default 4
extern std::int32_t Baud;            // derived from BaudIndex, not stored
extern std::int32_t FilterIndex;     // [User] filter, default 5 ("All")
extern std::int32_t SortColumn;      // [User] sort: 0 Name, 1 Ext., 2 Content
extern std::int32_t SortDescending;  // [User] sup: 0 ascending, 1 descending
extern bool EndAnswerTimeout;        // [User] ftpto, default true
extern bool LogTransferErrors;       // [User] ftplog, default false
// Folder of the executable, with the trailing separator.
extern std::string ExeDir;

// Communication state: 0 after a successful initialisation; above 0 the
// device commands only answer "Please init communication".
extern std::int32_t ComState;

// Line speeds selectable by index; any index outside the table means 115200.
inline constexpr std::array<std::int32_t, 5> BaudTable{9600, 19200, 38400, 57600, 115200};
std::int32_t BaudForIndex(std::int32_t index);

inline constexpr const char* SettingsFileName = "Q418File.ini";
inline constexpr const char* LogFileName = "Q418File.log";

// The running executable's folder, ending with '/'.
std::string ExecutableDir();

// Sets ExeDir (to exeDir when given, which must end with '/', else to the
// executable's folder), reads the settings file and derives Baud. Never fails.
void LoadSettings();
void LoadSettings(const std::string& exeDir);
// Writes the seven stored variables to SettingsPath(), creating its folder;
// does nothing without a settings file.
void SaveSettings();

// Full paths of the settings file and the trace log: beside the executable
// when a settings file lies there, else in the user's folders
// (platform/UserFolders.h); empty when there is no home for them.
std::string SettingsPath();
std::string LogPath();
// False when neither XDG_CONFIG_HOME nor HOME tells where settings go.
bool HasSettingsFile();

}  // namespace q418::window
