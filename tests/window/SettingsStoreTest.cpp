// The settings store: reading with defaults, hexadecimal values and the speed
// table; writing back the seven keys while keeping everything else.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <fstream>
#include <sstream>

#include "platform/files/IniFile.h"
#include "tests/support/ScopedEnv.h"
#include "window/Settings.h"

namespace w = q418::window;

namespace {

// The trailing slash lets file names be appended directly, and it is the form ExeDir is expected
// to take.
std::string Dir(const QTemporaryDir& tmp) {
  return tmp.path().toStdString() + "/";
}

// The stream is a temporary, so the file is flushed and closed before the function returns and can
// be loaded at once. Binary mode keeps line ends as given.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Without a settings file beside the program the user's folders are used:
// here temporary ones, never the home of the user running the tests.
class UserFolders {
 public:
  UserFolders()
      : config_("XDG_CONFIG_HOME", Dir(tmp_) + "config"),
        state_("XDG_STATE_HOME", Dir(tmp_) + "state") {}
  // The q418 folder is not created here; SaveSettings has to make it.
  std::string Config() const { return Dir(tmp_) + "config/q418/"; }

 private:
  // `tmp_` must stay declared before the two variables: members are built in declaration order,
  // and both initialisers read its path. On the way out the variables go first, while the folder
  // still exists.
  QTemporaryDir tmp_;
  q418::test::ScopedEnv config_, state_;
};

struct LoadCase {
  const char* name;
  const char* ini;  // nullptr: no file at all
  // The index and the speed are checked apart because an index outside the table is kept as read
  // while the speed falls back: speed=9 gives baudIndex 9 with baud 115200.
  int com, baudIndex, baud, filter, sort, sup;
  bool ftpto, ftplog;
};

}  // namespace

TEST(SettingsStore, ReadsValuesDefaultsAndSpeedTable) {
  const UserFolders user;
  // The valid indexes tried here are 0 for 9600, 2 for 38400, 3 for 57600 and the default 4 for
  // 115200. Hexadecimal is read with 0x, 0X or $, so com=0x0A is 10. Text that is no number, such
  // as com=COM2, gives the default 1.
  const LoadCase cases[] = {
      {"no file", nullptr, 1, 4, 115200, 5, 0, 0, true, false},
      {"empty sections", "[Serial]\n[User]\n", 1, 4, 115200, 5, 0, 0, true, false},
      {"plain values",
       "[Serial]\ncom=3\nspeed=0\n[User]\nfilter=2\nsort=2\nsup=1\nftpto=0\nftplog=1\n", 3, 0, 9600,
       2, 2, 1, false, true},
      {"hex forms", "[Serial]\ncom=0x0A\nspeed=$3\n[User]\nfilter=0X01\n", 10, 3, 57600, 1, 0, 0,
       true, false},
      {"speed 9", "[Serial]\nspeed=9\n", 1, 9, 115200, 5, 0, 0, true, false},
      {"speed -1", "[Serial]\nspeed=-1\n", 1, -1, 115200, 5, 0, 0, true, false},
      {"speed 2", "[Serial]\nspeed=2\n", 1, 2, 38400, 5, 0, 0, true, false},
      {"not numbers", "[Serial]\ncom=COM2\n[User]\nftpto=abc\nftplog=yes\n", 1, 4, 115200, 5, 0, 0,
       true, false},
      {"ftplog 2 is true", "[User]\nftplog=2\nftpto=0x0\n", 1, 4, 115200, 5, 0, 0, false, true},
      {"letter case of names", "[SERIAL]\nCOM=7\n", 7, 4, 115200, 5, 0, 0, true, false},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir tmp;
    // A null `ini` leaves the folder without a file, which sends the load to the user's folders
    // set up above. Each case has its own folder, so none sees another's file.
    if (c.ini) WriteFile(Dir(tmp) + "Q418File.ini", c.ini);
    // None of the cases expects -99, so an integer that LoadSettings failed to set would show.
    w::ComNumber = w::BaudIndex = w::Baud = w::FilterIndex = w::SortColumn = w::SortDescending =
        -99;
    w::LoadSettings(Dir(tmp));
    EXPECT_EQ(w::ExeDir, Dir(tmp));
    EXPECT_EQ(w::ComNumber, c.com);
    EXPECT_EQ(w::BaudIndex, c.baudIndex);
    EXPECT_EQ(w::Baud, c.baud);
    EXPECT_EQ(w::FilterIndex, c.filter);
    EXPECT_EQ(w::SortColumn, c.sort);
    EXPECT_EQ(w::SortDescending, c.sup);
    EXPECT_EQ(w::EndAnswerTimeout, c.ftpto);
    EXPECT_EQ(w::LogTransferErrors, c.ftplog);
  }
}

TEST(SettingsStore, LoadGivesTheFolderATrailingSeparator) {
  QTemporaryDir tmp;
  // Even an empty file beside the program is enough to keep the settings and the log in that
  // folder.
  WriteFile(Dir(tmp) + "Q418File.ini", "");
  w::LoadSettings(tmp.path().toStdString());
  EXPECT_EQ(w::ExeDir, Dir(tmp));
  EXPECT_EQ(w::SettingsPath(), Dir(tmp) + "Q418File.ini");
  EXPECT_EQ(w::LogPath(), Dir(tmp) + "Q418File.log");
}

TEST(SettingsStore, WritesAllSevenKeysAndKeepsForeignContent) {
  QTemporaryDir tmp;
  const std::string path = Dir(tmp) + "Q418File.ini";
  WriteFile(path,
            "; hand-written notes\n"
            "[Ports]\nCOM3=/dev/ttyUSB7\n\n"
            "[Serial]\ncom=3\nspeed=9\nparity=none\n"
            "[User]\nftplog=2\nftpto=abc\nfilter=0x02\n");
  w::LoadSettings(Dir(tmp));
  // SaveSettings writes the current globals, so assigning them here stands for a change made in
  // the window.
  w::SortColumn = 2;  // changed during the run
  w::SortDescending = 1;
  w::SaveSettings();

  const std::string text = ReadFile(path);
  // The note is searched in the raw text, because a comment line is not a key that ReadRaw could
  // return.
  EXPECT_NE(text.find("; hand-written notes"), std::string::npos);
  // Opened after the save, so the values come from the file and not from memory.
  const q418::platform::IniFile ini(path);
  EXPECT_EQ(ini.ReadRaw("Ports", "COM3"), "/dev/ttyUSB7");
  EXPECT_EQ(ini.ReadRaw("Serial", "parity"), "none");
  EXPECT_EQ(ini.ReadRaw("Serial", "com"), "3");
  EXPECT_EQ(ini.ReadRaw("Serial", "speed"), "9");  // unchanged, although 115200 is used
  EXPECT_EQ(ini.ReadRaw("User", "filter"), "2");   // written back in decimal
  EXPECT_EQ(ini.ReadRaw("User", "sort"), "2");
  EXPECT_EQ(ini.ReadRaw("User", "sup"), "1");
  EXPECT_EQ(ini.ReadRaw("User", "ftpto"), "1");   // abc read as the default
  EXPECT_EQ(ini.ReadRaw("User", "ftplog"), "1");  // 2 is true, stored as 1
}

TEST(SettingsStore, CreatesTheFileAndItsFolderWhenMissing) {
  const UserFolders user;
  QTemporaryDir tmp;
  w::LoadSettings(Dir(tmp));
  EXPECT_EQ(w::SettingsPath(), user.Config() + "Q418File.ini");
  w::SaveSettings();
  // Saving must follow the path chosen at load time and leave nothing beside the program.
  EXPECT_FALSE(QFile::exists(QString::fromStdString(Dir(tmp) + "Q418File.ini")));
  const q418::platform::IniFile ini(user.Config() + "Q418File.ini");
  // These are the defaults of the seven keys. Speed is stored as the table index 4, not as 115200.
  const std::tuple<const char*, const char*, const char*> keys[] = {
      {"Serial", "com", "1"}, {"Serial", "speed", "4"}, {"User", "filter", "5"},
      {"User", "sort", "0"},  {"User", "sup", "0"},     {"User", "ftpto", "1"},
      {"User", "ftplog", "0"}};
  for (const auto& [section, key, value] : keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(ini.ReadRaw(section, key), value);
  }
}

TEST(SettingsStore, UnwritableFolderRaisesWithThePath) {
  QTemporaryDir tmp;
  // A plain file where the folder should be: no write can succeed there,
  // whatever the user's rights.
  const std::string blocker = Dir(tmp) + "notafolder";
  WriteFile(blocker, "x");
  // The settings path now runs through a plain file, so its q418 folder cannot be created. Loading
  // still succeeds, as a missing file only means defaults.
  const q418::test::ScopedEnv config("XDG_CONFIG_HOME", blocker);
  w::LoadSettings(Dir(tmp));
  try {
    w::SaveSettings();
    // Reached only if SaveSettings returned normally.
    FAIL() << "no error raised";
  } catch (const q418::platform::EIniWrite& e) {
    // The message ends with the bare path; the window adds the full stop when it shows it.
    EXPECT_EQ(std::string(e.what()), "Impossible d'écrire dans " + blocker + "/q418/Q418File.ini");
  }
}
