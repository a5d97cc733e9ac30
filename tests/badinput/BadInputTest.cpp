// Bad input end to end: the link on a pty against the in-process simulator.
// Each case must end in a clear error and lose nothing: neither the device's
// file, nor an older local file of the same name, nor the settings already
// stored; and the link must work again afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/ComQ418.h"
#include "platform/files/IniFile.h"
#include "sim/Simulator.h"

namespace q418::link::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Device data with neither 0x1A nor anything a cut would change.
std::string Program(std::size_t bytes) {
  std::string s;
  for (int line = 1; s.size() < bytes; ++line)
    s += "N" + std::to_string(line) + " G1 X10.5 Y-3\r\n";
  s.resize(bytes);
  return s;
}

// Runs fn and returns the exception's code (EComQ418; -1 for any other) and
// message; fails the test when nothing was raised.
struct Raised {
  int code = 0;
  std::string message;
};
Raised Catch(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const EComQ418& e) {
    return {e.Code, e.what()};
  } catch (const std::exception& e) {
    return {-1, e.what()};
  }
  ADD_FAILURE() << "no error raised";
  return {};
}

// A file size limit for the whole process while it lives (regular files
// only), with SIGXFSZ ignored so that a write fails with EFBIG instead.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit r = old_;
    r.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &r), 0);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = SIG_DFL;
};

// True when this process cannot create a file in dir (false for root with
// its file-mode override still in force).
bool CannotCreateIn(const fs::path& dir) {
  const fs::path probe = dir / ".probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return true;
  ::close(fd);
  fs::remove(probe);
  return false;
}

// After a cancelled transfer the device drops what it hears until the line
// has been quiet for a moment (200 ms on the simulator); a command sent at
// once is lost and times out. The tests leave it that moment.
void LetTheDeviceSettle() {
  std::this_thread::sleep_for(400ms);
}

void ExpectTransferError(const Raised& e) {
  EXPECT_EQ(e.code, 3) << e.message;
  const std::string prefix = "Transmission ended : ";
  EXPECT_EQ(e.message.rfind(prefix, 0), 0u) << e.message;
  EXPECT_GT(e.message.size(), prefix.size()) << "names the cause";
}

class BadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("q418_bad_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    sim_ = std::make_unique<sim::Simulator>();
    link_ = std::make_unique<TComQ418>(nullptr, QCoreApplication::instance());
    link_->SetDevicePath(sim_->Start());
    link_->OpenPort(1, 115200);
  }
  void TearDown() override {
    link_.reset();
    sim_.reset();
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      if (e.is_directory()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }

  // A folder (made read-only when asked) under the test folder.
  fs::path Folder(const std::string& name, bool readOnly,
                  const std::vector<std::pair<std::string, std::string>>& files = {}) {
    const fs::path p = dir_ / name;
    fs::create_directories(p);
    for (const auto& [n, data] : files) WriteAll(p / n, data);
    if (readOnly) {
      for (const auto& [n, data] : files) fs::permissions(p / n, fs::perms(0444));
      fs::permissions(p, fs::perms(0555));
    }
    return p;
  }

  // The link still works: a query answers and a small get arrives whole.
  void ExpectLinkWorks() {
    EXPECT_NO_THROW(link_->GetFileCount());
    sim_->PutFile("CHECK.Q4I", "G0 X0\r\n");
    const fs::path to = Folder("after", false) / "CHECK.Q4I";
    fs::remove(to);
    EXPECT_NO_THROW(link_->GetFile("CHECK.Q4I", to.string(), false));
    EXPECT_EQ(ReadAll(to), "G0 X0\r\n");
  }

  fs::path dir_;
  std::unique_ptr<sim::Simulator> sim_;
  std::unique_ptr<TComQ418> link_;
};

// The disk fills up while the received data is being written: the get fails
// with the transfer's error, an older local file stays as it was, the part
// received is kept beside it, no temporary file is left, the device keeps its
// file, and the same get succeeds once there is room.
TEST_F(BadInput, DiskFullDuringGet) {
  const std::string data = Program(96 * 1024);
  sim_->PutFile("BIG.Q4I", data);
  struct Row {
    const char* what;
    rlim_t limit;
    std::optional<std::string> old;  // an older local file, replaced on success
  } const rows[] = {
      {"room for some blocks, new file", 40 * 1024, std::nullopt},
      {"room for some blocks, older file", 40 * 1024, "operator's older version\n"},
      {"no room at all, older file", 0, "operator's older version\n"},
  };
  int i = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const fs::path folder = Folder("get" + std::to_string(i++), false);
    const fs::path target = folder / "BIG.Q4I";
    if (r.old) WriteAll(target, *r.old);
    {
      FileSizeLimit limit(r.limit);
      const Raised e =
          Catch([&] { link_->GetFile("BIG.Q4I", target.string(), r.old.has_value()); });
      ExpectTransferError(e);
    }
    LetTheDeviceSettle();
    if (r.old) {
      EXPECT_EQ(ReadAll(target), *r.old);
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
    for (const std::string& n : Names(folder)) {
      EXPECT_TRUE(n == "BIG.Q4I" || n == "BIG.Q4I.part") << "left behind: " << n;
    }
    if (fs::exists(folder / "BIG.Q4I.part")) {
      const std::string part = ReadAll(folder / "BIG.Q4I.part");
      EXPECT_LE(part.size(), r.limit);
      EXPECT_EQ(part, data.substr(0, part.size())) << "the part holds the file's beginning";
    }
    EXPECT_EQ(sim_->ReadFile("BIG.Q4I"), data);

    link_->GetFile("BIG.Q4I", target.string(), true);
    EXPECT_EQ(ReadAll(target), data);
  }
  ExpectLinkWorks();
}

// A folder the program may not write: the get is refused with a clear error
// naming the target before the device is asked, nothing appears in the
// folder, an older file there stays as it was.
TEST_F(BadInput, ReadOnlyTargetFolder) {
  sim_->PutFile("PROG1.Q4I", Program(5000));
  const fs::path ro = Folder("ro", true, {{"PROG1.Q4I", "older\n"}});
  if (!CannotCreateIn(ro)) GTEST_SKIP() << "this process may write into read-only folders";
  const std::vector<std::string> before = Names(ro);
  struct Row {
    const char* what;
    std::string target;
    bool overwrite;
  } const rows[] = {
      {"new name", (ro / "NEW.Q4I").string(), false},
      {"over an older file", (ro / "PROG1.Q4I").string(), true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::size_t commands = sim_->ReceivedCommands().size();
    const Raised e = Catch([&] { link_->GetFile("PROG1.Q4I", r.target, r.overwrite); });
    EXPECT_EQ(e.code, -1) << "the file layer's error";
    EXPECT_NE(e.message.find(r.target), std::string::npos) << e.message;
    EXPECT_EQ(sim_->ReceivedCommands().size(), commands) << "nothing asked of the device";
    EXPECT_EQ(Names(ro), before);
    EXPECT_EQ(ReadAll(ro / "PROG1.Q4I"), "older\n");
  }
  EXPECT_EQ(sim_->ReadFile("PROG1.Q4I"), Program(5000));
  ExpectLinkWorks();
}

// The settings cannot be written: the first write raises the writer's text
// with the file's path, and the settings already stored stay readable.
TEST_F(BadInput, SettingsThatCannotBeWritten) {
  const std::string stored = "; kept\n[Serial]\ncom=3\nspeed=2\n[User]\nfilter=1\n[Mine]\nx=y\n";
  struct Row {
    const char* what;
    bool readOnly;
    bool withFile;
    std::optional<rlim_t> sizeLimit;
  } const rows[] = {
      {"read-only folder, no file", true, false, std::nullopt},
      {"read-only folder and file", true, true, std::nullopt},
      {"disk full", false, true, 40},
  };
  int i = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const fs::path folder = dir_ / ("settings" + std::to_string(i++));
    fs::create_directories(folder);
    const fs::path file = folder / "Q418File.ini";
    if (r.withFile) WriteAll(file, stored);
    if (r.readOnly) {
      if (r.withFile) fs::permissions(file, fs::perms(0444));
      fs::permissions(folder, fs::perms(0555));
      if (!CannotCreateIn(folder)) GTEST_SKIP() << "this process may write into read-only folders";
    }
    platform::IniFile ini(file.string());
    {
      std::optional<FileSizeLimit> limit;
      if (r.sizeLimit) limit.emplace(*r.sizeLimit);
      try {
        ini.WriteInteger("Serial", "com", 7);
        ADD_FAILURE() << "no error raised";
      } catch (const platform::EIniWrite& e) {
        EXPECT_EQ(std::string(e.what()), "Impossible d'écrire dans " + file.string());
      }
    }
    EXPECT_EQ(fs::exists(file), r.withFile);
    if (r.withFile) {
      EXPECT_EQ(ReadAll(file), stored) << "the stored settings are kept";
      platform::IniFile again(file.string());
      EXPECT_EQ(again.ReadInteger("Serial", "com", 1), 3);
      EXPECT_EQ(again.ReadString("Mine", "x", ""), "y");
    }
  }
}

// The local file is there when the send is asked for and gone by the time
// the device has said it is ready: the send fails with a clear error, the
// device stores nothing under that name, and the link goes on working.
TEST_F(BadInput, LocalFileVanishesDuringTheSend) {
  sim_->SetOptions([this] {
    auto o = sim_->Options();
    o.answerDelay = 600ms;
    return o;
  }());
  const fs::path local = Folder("out", false, {{"GONE.Q4I", "G1 X1\r\n"}}) / "GONE.Q4I";
  // Removed once the device has the FILE command, that is after the link's
  // check and before the device's "OK" (600 ms later).
  std::thread remover([&] {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      const auto commands = sim_->ReceivedCommands();
      if (!commands.empty() && commands.back() == "FILE GONE.Q4I W") break;
      std::this_thread::sleep_for(5ms);
    }
    fs::remove(local);
  });
  const Raised e = Catch([&] { link_->SendFile(local.string()); });
  remover.join();
  ExpectTransferError(e);
  EXPECT_FALSE(sim_->ReadFile("GONE.Q4I").has_value()) << "nothing stored under the name";
  // The engine cancels the accepted transfer, so the device is free again
  // once it has settled (without the cancel it waits for a block for a minute).
  LetTheDeviceSettle();
  ExpectLinkWorks();
}

}  // namespace
}  // namespace q418::link::test
