// The page's files: which paths are served from the web root, with which
// type, and which are refused however they are spelled.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "service/api/StaticFiles.h"

namespace fs = std::filesystem;
using q418::service::api::StaticFiles;

namespace {

// Builds a small web root in a temporary folder and asks StaticFiles::Serve for paths in and
// around it, comparing status, content type and body. The fixture makes the tree afresh for each
// of its tests and removes it afterwards, so they share no files. Next to the root lies
// outside.js, the file that the links and dot-dot paths try to reach. A test without the fixture
// checks which folder DefaultWebRoot picks for a program folder.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The unnamed stream closes at the end of this statement, so the text is on file before the
  // function returns.
  std::ofstream(p, std::ios::binary) << text;
}

class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X, so this must be a writable array.
    char pattern[] = "/tmp/q418-static-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    root_ = base_ / "web";
    WriteFile(root_ / "index.html", "<!doctype html>");
    WriteFile(root_ / "js" / "app.js", "export {};");
    WriteFile(root_ / "css" / "site.css", "body{}");
    WriteFile(root_ / "icon.png", "PNG");
    WriteFile(root_ / "notes.txt", "text");
    WriteFile(root_ / ".secret.js", "hidden");
    WriteFile(base_ / "outside.js", "outside");
    // The target exists, so a 404 for link.js cannot come from a dangling link.
    fs::create_symlink(base_ / "outside.js", root_ / "link.js");
    // This leads to the root's own parent: /up/outside.js names a real file without any dots in
    // the path.
    fs::create_directory_symlink(base_, root_ / "up");
    WriteFile(root_ / "inner" / "x.js", "inner");
    fs::create_symlink(root_ / "inner" / "x.js", root_ / "same.js");
  }
  // remove_all deletes links without following them, so "up", which points back to base_, causes
  // no loop.
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_;
  fs::path root_;
};

TEST_F(StaticFilesTest, ServesPlainNamesUnderTheRootOnly) {
  const StaticFiles files(root_);
  struct Case {
    const char* path;
    int status;
    const char* type;  // prefix, for 200
    const char* body;
  };
  const Case cases[] = {
      {"/", 200, "text/html", "<!doctype html>"},
      {"/index.html", 200, "text/html", "<!doctype html>"},
      {"/js/app.js", 200, "text/javascript", "export {};"},
      {"/css/site.css", 200, "text/css", "body{}"},
      {"/icon.png", 200, "image/png", "PNG"},
      {"/same.js", 200, "text/javascript", "inner"},  // a link that stays inside
      {"/notes.txt", 404, nullptr, nullptr},          // no type for .txt
      {"/.secret.js", 404, nullptr, nullptr},
      {"/js/../index.html", 404, nullptr, nullptr},
      {"/../outside.js", 404, nullptr, nullptr},
      {"/link.js", 404, nullptr, nullptr},        // a link out of the root
      {"/up/outside.js", 404, nullptr, nullptr},  // a folder link out of the root
      {"/js/", 404, nullptr, nullptr},
      {"/js", 404, nullptr, nullptr},  // a folder
      {"//index.html", 404, nullptr, nullptr},
      {"/index.html%00", 404, nullptr, nullptr},
      {"/in dex.html", 404, nullptr, nullptr},
      {"/missing.js", 404, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = files.Serve("GET", c.path);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      // rfind from position 0 tests for a prefix: "text/html; charset=utf-8" would pass for
      // "text/html".
      EXPECT_EQ(r.contentType.rfind(c.type, 0), 0u) << r.contentType;
      EXPECT_EQ(r.body, c.body);
    } else {
      EXPECT_EQ(r.contentType, "application/problem+json");
    }
  }
}

TEST_F(StaticFilesTest, OtherMethodsAreRefusedAndTheApiIsNotOwned) {
  const StaticFiles files(root_);
  EXPECT_EQ(files.Serve("HEAD", "/").status, 200);
  EXPECT_EQ(files.Serve("PUT", "/index.html").status, 405);
  EXPECT_EQ(files.Serve("DELETE", "/index.html").status, 405);
  EXPECT_TRUE(StaticFiles::Owns("/"));
  // The name starts with the letters of /api but is a page, so a bare prefix test would get it
  // wrong.
  EXPECT_TRUE(StaticFiles::Owns("/apiary.html"));
  EXPECT_FALSE(StaticFiles::Owns("/api/v1/machines"));
  EXPECT_FALSE(StaticFiles::Owns("/metrics"));
}

TEST(StaticFilesRootTest, AnInstalledRootWinsOverTheSourceTree) {
  char pattern[] = "/tmp/q418-root-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path base = pattern;
  fs::create_directories(base / "bin");
  // Nothing is installed yet. The same call after index.html is written below must give the other
  // folder.
  EXPECT_EQ(q418::service::api::DefaultWebRoot(base / "bin"), fs::path(Q418_SOURCE_WEB_DIR));
  WriteFile(base / "share" / "q418" / "web" / "index.html", "x");
  EXPECT_EQ(q418::service::api::DefaultWebRoot(base / "bin"), base / "share" / "q418" / "web");
  fs::remove_all(base);
}

}  // namespace
