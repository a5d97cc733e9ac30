// The [Machine NAME] sections of the settings file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "archive/MachineList.h"

namespace fs = std::filesystem;
using namespace q418::archive;

namespace {

// Checks how settings text becomes a list of machines, and which texts are refused. The fixture
// gives a test its own directory and a settings path inside it; a test writes the text, has
// ReadMachineList parse that path, then checks the entries or the EMachineList message. The file
// does not exist until Write is called, which the empty-list test relies on. The last test needs
// no file and calls the port and speed checks directly.
class MachineListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("q418_machines_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ini_ = (dir_ / "Q418File.ini").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Binary mode keeps the "\r\n" endings exactly as given. Each call replaces the earlier text,
  // and the temporary stream closes at the end of the statement, so a read that follows sees the
  // whole file.
  void Write(const std::string& text) { std::ofstream(ini_, std::ios::binary) << text; }

  fs::path dir_;
  std::string ini_;
};

TEST_F(MachineListTest, SectionsInFileOrder) {
  Write("[Serial]\ncom=3\n"
        "[Machine mill-2]\nPort=COM3\n"
        "[Ports]\nCOM3=/dev/ttyUSB0\n"
        "  [ machine Lathe A ]  \r\nport = /dev/ttyUSB1\r\nbaud=38400\r\n"
        "; [Machine commented]\n"
        "[MACHINE router]\nPort=rfc2217://127.0.0.1:4001\n");
  const auto list = ReadMachineList(ini_);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "mill-2");
  // The port stays as written: the [Ports] entry for COM3 is not applied to the list.
  EXPECT_EQ(list[0].port, "COM3");
  EXPECT_FALSE(list[0].baud);
  EXPECT_EQ(list[1].name, "Lathe A");
  EXPECT_EQ(list[1].port, "/dev/ttyUSB1");
  EXPECT_EQ(list[1].baud, 38400);
  EXPECT_EQ(list[2].name, "router");
  EXPECT_EQ(list[2].port, "rfc2217://127.0.0.1:4001");

  // The lookup ignores case but needs the whole name, so "mill" does not find "mill-2".
  EXPECT_EQ(FindMachine(list, "lathe a")->name, "Lathe A");
  EXPECT_FALSE(FindMachine(list, "mill"));
}

TEST_F(MachineListTest, NoFileOrNoMachinesIsAnEmptyList) {
  EXPECT_TRUE(ReadMachineList(ini_).empty());
  Write("[Serial]\ncom=1\n[Machines]\nPort=COM1\n");
  EXPECT_TRUE(ReadMachineList(ini_).empty());
}

// Each bad section fails the whole list, with the file and the section named.
TEST_F(MachineListTest, BadSectionsAreNamed) {
  struct Row {
    std::string text;
    std::string section;
    std::string why;
  };
  // A row pairs a text with two fragments of the message. The 256-byte name is one over the limit,
  // and only its tail "nnn]" is looked for. 0x2580 equals 9600, an accepted speed, so that row
  // shows that hexadecimal notation is refused.
  const Row rows[] = {
      {"[Machine a/b]\nPort=COM1\n", "[Machine a/b]", "cannot hold \"/\""},
      {"[Machine a\\b]\nPort=COM1\n", "[Machine a\\b]", "cannot hold \"\\\""},
      {"[Machine ..]\nPort=COM1\n", "[Machine ..]", "cannot start with \".\""},
      {"[Machine .git]\nPort=COM1\n", "[Machine .git]", "cannot start with \".\""},
      {"[Machine a\x01]\nPort=COM1\n", "[Machine a\x01]", "control character"},
      {"[Machine " + std::string(256, 'n') + "]\nPort=COM1\n", "nnn]", "at most 255 bytes"},
      {"[Machine ]\nPort=COM1\n", "[Machine]", "has no name"},
      {"[Machine m]\nBaud=9600\n", "[Machine m]", "no Port="},
      {"[Machine m]\nPort=ttyS0\n", "[Machine m]", "Port=ttyS0 is not COMn"},
      {"[Machine m]\nPort=COM0\n", "[Machine m]", "Port=COM0 is not COMn"},
      {"[Machine m]\nPort=tcp://127.0.0.1\n", "[Machine m]", "is not COMn"},
      {"[Machine m]\nPort=COM1\nBaud=12345\n", "[Machine m]", "Baud=12345 is not a line speed"},
      {"[Machine m]\nPort=COM1\nBaud=0x2580\n", "[Machine m]", "is not a line speed"},
      {"[Machine m]\nPort=COM1\nProt=COM2\n", "[Machine m]", "unknown key Prot"},
      {"[Machine m]\nPort=COM1\n[Machine M]\nPort=COM2\n", "[Machine M]", "second section"},
      {"[Machine a]b]\nPort=COM1\n", "[Machine a]b]", "text after the section's \"]\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    Write(r.text);
    try {
      ReadMachineList(ini_);
      ADD_FAILURE() << "accepted";
    } catch (const EMachineList& e) {
      const std::string what = e.what();
      // rfind from position 0 can match only at the start, so the message must begin with the
      // file's path.
      EXPECT_EQ(what.rfind(ini_ + ": ", 0), 0u) << what;
      EXPECT_NE(what.find(r.section), std::string::npos) << what;
      EXPECT_NE(what.find(r.why), std::string::npos) << what;
    }
  }
}

TEST(MachinePorts, PortTextAndSpeeds) {
  for (const char* ok : {"COM1", "com12", "/dev/ttyS0", "./pty", "rfc2217://127.0.0.1:7000",
                         "tcp://[::1]:7000"})
    EXPECT_TRUE(IsPortText(ok)) << ok;
  for (const char* bad : {"", "COM", "COM0", "COMx", "ttyS0", "tcp://127.0.0.1", "ftp://a:1"})
    EXPECT_FALSE(IsPortText(bad)) << bad;
  EXPECT_EQ(ComNumberOf("Com7"), 7);
  for (const int ok : {300, 9600, 115200, 230400}) EXPECT_TRUE(IsLineSpeed(ok)) << ok;
  // Speeds come from a set, not a range: 12345 lies between 9600 and 115200 and is still refused.
  for (const int bad : {0, -9600, 12345, 460800}) EXPECT_FALSE(IsLineSpeed(bad)) << bad;
}

}  // namespace
