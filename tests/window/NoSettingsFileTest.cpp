// The window's settings where the environment names no home (no HOME, no XDG
// folders) and no settings file lies beside the program: built-in settings,
// nothing written anywhere, the program's folder included.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <optional>

#include "tests/support/ScopedEnv.h"
#include "window/Settings.h"

namespace w = q418::window;

namespace {

TEST(NoSettingsFile, BuiltInSettingsAndNothingWritten) {
  const q418::test::ScopedEnv home("HOME", std::nullopt), config("XDG_CONFIG_HOME", std::nullopt),
      state("XDG_STATE_HOME", std::nullopt);
  QTemporaryDir exe;
  w::LoadSettings(exe.path().toStdString() + "/");
  EXPECT_FALSE(w::HasSettingsFile());
  EXPECT_EQ(w::SettingsPath(), "");
  EXPECT_EQ(w::LogPath(), "");
  EXPECT_EQ(w::ComNumber, 1);
  EXPECT_EQ(w::Baud, 115200);

  w::ComNumber = 7;
  EXPECT_NO_THROW(w::SaveSettings());
  EXPECT_TRUE(QDir(exe.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty())
      << "nothing beside the program";
  w::ComNumber = 1;
}

}  // namespace
