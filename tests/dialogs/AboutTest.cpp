// The About box's version text, read back from executables that carry the
// build's version stamp, one that carries none, and damaged files.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "QtPrinters.h"
#include "dialogs/About.h"
#include "platform/version/FileVersion.h"
#include "platform/version/VersionStamp.h"
#include "window/Prompts.h"

namespace q418::dialogs {
namespace {
using namespace q418::version;

// Binary mode keeps each byte as stored, which the later search for the stamp depends on. A file
// that cannot be opened gives an empty vector, so callers have to check for that.
std::vector<char> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string WriteFile(const QTemporaryDir& dir, const char* name, const std::vector<char>& bytes) {
  const std::string path = dir.filePath(name).toStdString();
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the file
  // is complete before its path is handed to a reader.
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

TEST(AboutVersion, ShownFromTheExecutablesStamp) {
  struct Case {
    const char* what;
    std::string exePath;  // empty: the running test binary, which has no stamp
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"stamp 2.10.0.15, parts in plain decimal", Q418_VERSION_FIXTURE, "2.10.0.15"},
      {"no stamp in the running executable", "", "undef"},
#ifdef Q418FILE_EXE
      {"the program as built", Q418FILE_EXE, "1.0.9.0"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The path is passed at construction, so each case needs a form of its own.
    TAboutForm form(nullptr, c.exePath);
    EXPECT_EQ(form.VerLabel->text().toStdString(), c.shown);
    EXPECT_EQ(form.Label1->text(), "Ver : ");
  }
}

TEST(AboutVersion, RunningExecutableReadsItsOwnStamp) {
  // Runs the stamped fixture as a child process and reads what it prints, so here the stamp is
  // looked up from inside the executable that carries it.
  FILE* out = ::popen(Q418_VERSION_FIXTURE, "r");
  ASSERT_NE(out, nullptr);
  char line[64] = {};
  const bool got = std::fgets(line, sizeof line, out) != nullptr;
  // Closed before the assertion on `got`, so the child is reaped even when it printed nothing.
  // Zero means that it also exited normally.
  EXPECT_EQ(::pclose(out), 0);
  ASSERT_TRUE(got);
  EXPECT_STREQ(line, "2.10.0.15\n");
}

TEST(AboutVersion, DamagedOrForeignFilesHaveNoVersion) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::vector<char> good = ReadAll(Q418_VERSION_FIXTURE);
  ASSERT_FALSE(good.empty());

  // The stamp's bytes (the magic alone also sits in the reader's code).
  const VersionStamp stamp{kVersionMagic, {2, 10, 0, 15}};
  // The search needs the whole struct as raw bytes, magic and the four parts together, so that it
  // stops at the stamp itself.
  char pattern[sizeof stamp];
  std::memcpy(pattern, &stamp, sizeof stamp);
  std::vector<char> badMagic = good;
  const auto at =
      std::search(badMagic.begin(), badMagic.end(), std::begin(pattern), std::end(pattern));
  ASSERT_NE(at, badMagic.end());
  // One byte inside the magic changes and the rest of the copy equals the good file, so a
  // rejection can only come from this byte.
  at[7] = 'X';

  const std::vector<char> cut(good.begin(), good.begin() + 64);  // header only
  const std::vector<char> text = {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'};

  // The damaged files are written while this table is built. They live in `dir`, which removes
  // them when the test ends.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"stamp with a wrong magic", WriteFile(dir, "badmagic", badMagic)},
      {"executable cut after its header", WriteFile(dir, "cut", cut)},
      {"not an executable", WriteFile(dir, "script", text)},
      {"missing file", dir.filePath("absent").toStdString()},
  };
  for (const auto& [what, path] : cases) {
    SCOPED_TRACE(what);
    // Both levels are checked: the reader reports no value, and the text function turns that into
    // the word the About box shows.
    EXPECT_EQ(ReadFileVersion(path), std::nullopt);
    EXPECT_EQ(GetVersionText(path), "undef");
  }
}

TEST(AboutVersion, EachPartIsPlainDecimal) {
  // 65535 is the largest 16-bit value; it has to come out in full, with no sign, padding or digit
  // grouping.
  EXPECT_EQ(FormatFileVersion({65535, 0, 0, 1}), "65535.0.0.1");
  EXPECT_EQ(FormatFileVersion({1, 0, 9, 0}), "1.0.9.0");
}

TEST(AboutForm, CaptionsAndOk) {
  TAboutForm form(nullptr, Q418_VERSION_FIXTURE);
  EXPECT_EQ(form.windowTitle(), "About  Q418 File Manager");
  EXPECT_EQ(form.size(), QSize(284, 371));
  EXPECT_EQ(form.ISLabel->text(), "Q418 File Manager");
  EXPECT_EQ(form.ForWinLabel->text(), "For Windows");
  EXPECT_EQ(form.ExitCmd->text(), "OK");
  for (QLabel* line : form.MakerLines) EXPECT_FALSE(line->text().isEmpty());

  form.show();
  // click() runs the connected handler before it returns, so visibility and result can be checked
  // at once without an event loop.
  form.ExitCmd->click();
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(form.result(), window::mrOk);
}

}  // namespace
}  // namespace q418::dialogs
