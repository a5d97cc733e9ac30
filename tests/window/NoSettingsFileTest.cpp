// The window's settings where the environment names no home (no HOME, no XDG
// folders) and no settings file lies beside the program: built-in settings,
// nothing written anywhere, the program's folder included.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <cstdlib>
#include <optional>
#include <string>

#include "window/Settings.h"

namespace w = q418::window;

namespace {

// Removes an environment variable until destroyed.
class Unset {
 public:
  explicit Unset(const char* name) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::unsetenv(name);
  }
  ~Unset() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
  }
  Unset(const Unset&) = delete;
  Unset& operator=(const Unset&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(NoSettingsFile, BuiltInSettingsAndNothingWritten) {
  const Unset home("HOME"), config("XDG_CONFIG_HOME"), state("XDG_STATE_HOME");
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
