// INI reading rules (defaults, hexadecimal, garbage) and writes that keep
// everything the writer does not own.
#include "platform/files/IniFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using q418::platform::EIniWrite;
using q418::platform::IniFile;

namespace {

// Gives each test an empty folder and the path of a settings file in it. The file itself is not
// created, so a test that skips WriteFile starts with a missing one.
class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("q418_ini_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "Q418File.ini").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode keeps carriage returns and zero bytes as given. The temporary stream is closed at
  // the end of the statement, so an IniFile opened next finds the whole text on disk.
  void WriteFile(const std::string& text) const { std::ofstream(path_, std::ios::binary) << text; }
  std::string ReadFile() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::string path_;
};

// An empty optional means the text is no integer. Hexadecimal takes the full 32 bits, so $FFFFFFFF
// wraps to -1, while decimal 2147483648 is one too many and is refused. Blanks around the number
// are accepted, blanks inside it are not, and neither is a sign before a hexadecimal prefix.
TEST(IniParseInteger, Table) {
  struct Row {
    const char* text;
    std::optional<int> want;
  };
  // The smallest int is spelled -2147483647 - 1 because the literal 2147483648 does not fit an
  // int, so negating it would give a wider type.
  const Row rows[] = {
      {"0", 0},          {"42", 42},         {"-7", -7},          {"+7", 7},
      {" 12 ", 12},      {"0x0A", 10},       {"0X1f", 31},        {"$400", 1024},
      {"$FFFFFFFF", -1}, {"2147483647", 2147483647},              {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt},          {"$100000000", std::nullopt},
      {"", std::nullopt},                    {"abc", std::nullopt}, {"12a", std::nullopt},
      {"0x", std::nullopt},                  {"$", std::nullopt},   {"-", std::nullopt},
      {"-$10", std::nullopt},                {"1 2", std::nullopt}, {"x10", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(IniFile::ParseInteger(r.text), r.want);
  }
}

TEST_F(IniFileTest, MissingFileGivesDefaults) {
  // Opening a missing file must not throw; the reads then return whatever default the caller
  // passes, true as well as false.
  IniFile ini(path_);
  EXPECT_EQ(ini.ReadInteger("Serial", "com", 1), 1);
  EXPECT_EQ(ini.ReadInteger("Serial", "speed", 4), 4);
  EXPECT_TRUE(ini.ReadBool("User", "ftpto", true));
  EXPECT_FALSE(ini.ReadBool("User", "ftplog", false));
  EXPECT_EQ(ini.ReadString("User", "x", "dflt"), "dflt");
  EXPECT_FALSE(fs::exists(path_)) << "reading must not create the file";
}

// The sample mixes both line endings, blanks around the equals sign and section and key names
// whose case differs from the one asked for.
TEST_F(IniFileTest, ReadsValuesHexGarbageAndCase) {
  WriteFile(
      "; comment\r\n"
      "[Serial]\r\n"
      "com = 0x0A\r\n"
      "speed=9\r\n"
      "[user]\n"
      "FILTER=$3\n"
      "sort=abc\n"
      "ftpto=abc\n"
      "ftplog=2\n"
      ";sup=1\n"
      "sup\n"
      "[Other]\n"
      "sup=1\n");
  IniFile ini(path_);
  EXPECT_EQ(ini.ReadInteger("Serial", "com", 1), 10);
  EXPECT_EQ(ini.ReadInteger("serial", "SPEED", 4), 9);
  EXPECT_EQ(ini.ReadInteger("User", "filter", 5), 3);
  EXPECT_EQ(ini.ReadInteger("User", "sort", 0), 0) << "garbage gives the default";
  // The default is true so that garbage taken for zero, and thus false, would be noticed.
  EXPECT_TRUE(ini.ReadBool("User", "ftpto", true)) << "garbage gives the default";
  EXPECT_TRUE(ini.ReadBool("User", "ftplog", false)) << "any non-zero is true";
  EXPECT_EQ(ini.ReadInteger("User", "sup", 0), 0)
      << "a commented key, a line without '=' and another section's key do not count";
  // The raw text comes back before any number conversion, which shows that the blanks and the
  // carriage return are already stripped.
  EXPECT_EQ(ini.ReadRaw("Serial", "com"), "0x0A");
  const auto keys = ini.ReadSection("Serial");
  // An assertion rather than an expectation, since the lines below index the vector. The pairs
  // come in file order.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], (std::pair<std::string, std::string>{"com", "0x0A"}));
  EXPECT_EQ(keys[1], (std::pair<std::string, std::string>{"speed", "9"}));
}

TEST_F(IniFileTest, GarbageFileGivesDefaults) {
  // The length is passed because a string built from the literal alone would end at the first zero
  // byte.
  WriteFile(std::string("\x01\xff\xfe garbage [[[ ==== \n\0\0\0 ]]\n=5\n", 31));
  IniFile ini(path_);
  EXPECT_EQ(ini.ReadInteger("Serial", "com", 1), 1);
  EXPECT_EQ(ini.ReadInteger("User", "filter", 5), 5);
}

TEST_F(IniFileTest, WriteKeepsForeignSectionsKeysAndComments) {
  WriteFile(
      "; top comment\n"
      "[Ports]\n"
      "COM5=/dev/ttyUSB0\n"
      "\n"
      "[User]\n"
      "; user comment\n"
      "filter=2\n"
      "colour=blue\n"
      "\n"
      "[Tail]\n"
      "k=v\n");
  IniFile ini(path_);
  // The line keeps its place but takes the writer's spelling of the key: filter=2 becomes
  // FILTER=4.
  ini.WriteInteger("User", "FILTER", 4);  // existing key, other case: replaced in place
  // The end of a section is after its last key, before the blank line that separates it from
  // [Tail].
  ini.WriteInteger("User", "sort", 1);    // new key: added at the end of its section
  // A blank line is put before the new section, and true is stored as 1.
  ini.WriteBool("Serial", "ftplog", true);  // new section: added at the end
  // Comparing the whole text also catches lines that were reordered, doubled or lost.
  EXPECT_EQ(ReadFile(),
            "; top comment\n"
            "[Ports]\n"
            "COM5=/dev/ttyUSB0\n"
            "\n"
            "[User]\n"
            "; user comment\n"
            "FILTER=4\n"
            "colour=blue\n"
            "sort=1\n"
            "\n"
            "[Tail]\n"
            "k=v\n"
            "\n"
            "[Serial]\n"
            "ftplog=1\n");
  IniFile again(path_);
  EXPECT_EQ(again.ReadInteger("User", "filter", 0), 4);
  EXPECT_EQ(again.ReadString("Ports", "COM5", ""), "/dev/ttyUSB0");
}

TEST_F(IniFileTest, EachWriteReachesTheFileAndSeesOtherWriters) {
  IniFile a(path_);
  // Both objects are opened before either writes, so b has not seen a's key when it was opened.
  // Its write has to start from what the file holds by then, or com would vanish.
  IniFile b(path_);
  a.WriteInteger("Serial", "com", 3);
  b.WriteInteger("Serial", "speed", 1);  // must not lose a's key
  // A third object reads the result from disk, independent of what a and b hold in memory.
  IniFile c(path_);
  EXPECT_EQ(c.ReadInteger("Serial", "com", 0), 3);
  EXPECT_EQ(c.ReadInteger("Serial", "speed", 0), 1);
}

// A failed write must reach the caller as EIniWrite, whose message ends with the path, so the user
// can tell which file is meant. A missing parent folder is not created.
TEST_F(IniFileTest, WriteFailureNamesTheFile) {
  const std::string paths[] = {
      (dir_ / "missing-folder" / "Q418File.ini").string(),  // folder cannot be written
      dir_.string(),                                         // a folder, not a file
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    IniFile ini(p);
    try {
      ini.WriteInteger("Serial", "com", 1);
      // Reached only if the write returns normally. An exception of another type is not caught
      // here and fails the test through the framework.
      ADD_FAILURE() << "no exception";
    } catch (const EIniWrite& e) {
      EXPECT_EQ(std::string(e.what()), "Impossible d'écrire dans " + p);
    }
  }
}

}  // namespace
