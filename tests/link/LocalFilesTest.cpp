// What a transfer does to local files, end to end against the simulated
// Q418: a file that appears at the target during a get is never replaced
// unasked, a put sends exactly the file named, long paths are taken whole,
// and the progress display names the file being fetched, not the hidden one.
#include <algorithm>
#include <vector>

#include "LinkFixture.h"

namespace q418::link::test {
namespace {

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Records the file names shown; at the first report it runs a step of the
// operator's own (an editor saving a file, say) while the transfer runs.
class WatchingDisplay : public platform::ProgressDisplay {
 public:
  explicit WatchingDisplay(std::function<void()> atFirst = {}) : atFirst_(std::move(atFirst)) {}
  void UpdateDisplay(const platform::TransferSnapshot& s, platform::ProgressPhase phase) override {
    shown->push_back(s.fileName);
    if (phase == platform::ProgressPhase::First && atFirst_) atFirst_();
  }
  std::shared_ptr<std::vector<std::string>> shown = std::make_shared<std::vector<std::string>>();

 private:
  std::function<void()> atFirst_;
};

using LocalFilesTest = LinkTest;

TEST_F(LocalFilesTest, FileAppearingDuringAGetIsKept) {
  const std::string data = "G1 X1\r\n" + std::string(20000, 'd');
  sim_->PutFile("BIG.Q4I", data);
  const std::string target = Path("BIG.Q4I");
  auto display = std::make_unique<WatchingDisplay>([&] { WriteAll(target, "editor's file"); });
  const auto shown = display->shown;
  link_->SetStatusDisplay(std::move(display));

  const auto e = Raised([&] { link_->GetFile("BIG.Q4I", target, false); });
  EXPECT_EQ(e.Code, 10);
  EXPECT_EQ(std::string(e.what()),
            "Destination file is existing; the received data is kept in " + target + ".part");
  EXPECT_EQ(ReadAll(target), "editor's file");
  EXPECT_EQ(ReadAll(target + ".part"), data) << "the whole file, kept beside";
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"BIG.Q4I", "BIG.Q4I.part"}));
  EXPECT_EQ(link_->ReceivedFiles, 1u);

  ASSERT_FALSE(shown->empty());
  for (const auto& name : *shown) EXPECT_EQ(name, target) << "the target, not the hidden file";

  // Asked to replace, the next get does; the file keeps its mode.
  fs::permissions(target, fs::perms(0640));
  link_->GetFile("BIG.Q4I", target, true);
  EXPECT_EQ(ReadAll(target), data);
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
}

// When "<target>.part" cannot take the data of a get whose target appeared
// meanwhile, the next free ".part.N" does, or the hidden file stays under a
// name later gets leave alone. Nothing that was there is replaced, and the
// message says where the data is.
TEST_F(LocalFilesTest, ReceivedDataIsKeptWherePartIsTaken) {
  const std::string data = "G1 X2\r\n" + std::string(20000, 'e');
  sim_->PutFile("BIG.Q4I", data);
  const std::string tooLong = std::string(251, 'L');  // its ".part" exceeds 255 bytes
  struct Case {
    std::string what;
    std::string name;                                   // of the target
    std::function<void(const std::string& target)> setUp;
    std::string keptStart, keptEnd;  // of the kept file's name
  } const cases[] = {
      {".part is a folder", "A.Q4I", [](const std::string& t) { fs::create_directory(t + ".part"); },
       "A.Q4I.part.1", ""},
      {".part holds earlier data", "B.Q4I",
       [](const std::string& t) { WriteAll(t + ".part", "earlier"); }, "B.Q4I.part.1", ""},
      {".part and .part.1 taken", "C.Q4I",
       [](const std::string& t) {
         WriteAll(t + ".part", "earlier");
         fs::create_directory(t + ".part.1");
       },
       "C.Q4I.part.2", ""},
      {"no .part name fits", tooLong, [](const std::string&) {}, "." + tooLong.substr(0, 200) + ".",
       ".kept"},
  };
  std::vector<std::string> kept;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = Path(c.name);
    c.setUp(target);
    const auto before = Names(dir_);
    link_->SetStatusDisplay(
        std::make_unique<WatchingDisplay>([&] { WriteAll(target, "editor's file"); }));

    const auto e = Raised([&] { link_->GetFile("BIG.Q4I", target, false); });

    EXPECT_EQ(e.Code, 10);
    EXPECT_EQ(ReadAll(target), "editor's file");
    std::vector<std::string> added;
    for (const auto& name : Names(dir_)) {
      if (name != c.name && std::find(before.begin(), before.end(), name) == before.end())
        added.push_back(name);
    }
    ASSERT_EQ(added.size(), 1u) << "the kept data, nothing else";
    const std::string keptName = added.front();
    EXPECT_TRUE(keptName.starts_with(c.keptStart) && keptName.ends_with(c.keptEnd)) << keptName;
    EXPECT_EQ(ReadAll(Path(keptName)), data);
    EXPECT_EQ(std::string(e.what()),
              "Destination file is existing; the received data is kept in " + Path(keptName));
    std::error_code noName;  // the long name's ".part" is no name at all
    if (fs::is_regular_file(target + ".part", noName)) {
      EXPECT_EQ(ReadAll(target + ".part"), "earlier");
    }
    kept.push_back(Path(keptName));
  }
  // A later get into the folder leaves all of them.
  link_->SetStatusDisplay(nullptr);
  link_->GetFile("PROG1.Q4I", Path("PROG1.Q4I"), false);
  for (const auto& path : kept) EXPECT_EQ(ReadAll(path), data) << path;
}

// Linux names may hold "?", "*" and "[": a put sends that very file, never
// another one the name would match as a pattern.
TEST_F(LocalFilesTest, PutSendsExactlyTheNamedFile) {
  sim_->ClearFiles();
  SetSimOption([](sim::SimulatorOptions& o) { o.anyName = true; });
  WriteAll(Path("AB.Q4I"), "AB's contents");
  WriteAll(Path("AC.Q4I"), "AC's contents");
  struct Row {
    std::string name;
    std::string data;
  } const rows[] = {
      {"A?.Q4I", "question mark's own"},
      {"A*.Q4I", "star's own"},
      {"A[B].Q4I", "brackets' own"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    WriteAll(Path(r.name), r.data);
    link_->SendFile(Path(r.name));
    EXPECT_EQ(sim_->ReadFile(r.name), r.data);
  }
  // A pattern-looking name with no file of its own sends nothing at all.
  const auto e = Raised([&] { link_->SendFile(Path("A?.Q4U")); });
  EXPECT_EQ(e.Code, 11);
  EXPECT_FALSE(sim_->ReadFile("A?.Q4U").has_value());
}

// Paths longer than 255 bytes are used whole; a name the file system refuses
// is reported by name before the device is asked, and nothing stays behind.
TEST_F(LocalFilesTest, LongPathsAreTakenWhole) {
  sim_->PutFile("PROG1.Q4I", "G0 X0\r\n");
  fs::path deep = dir_;
  for (int i = 0; i < 3; ++i) deep /= std::string(90, static_cast<char>('a' + i));
  fs::create_directories(deep);
  const std::string target = (deep / "PROG1.Q4I").string();
  ASSERT_GT(target.size(), 300u);
  link_->GetFile("PROG1.Q4I", target, false);
  EXPECT_EQ(ReadAll(target), "G0 X0\r\n");
  EXPECT_EQ(Names(deep), std::vector<std::string>{"PROG1.Q4I"});

  sim_->ClearFiles();
  link_->SendFile(target);
  EXPECT_EQ(sim_->ReadFile("PROG1.Q4I"), "G0 X0\r\n");

  sim_->PutFile("PROG1.Q4I", "G0 X0\r\n");
  const std::string refused = (deep / (std::string(300, 'n') + ".Q4I")).string();
  const std::size_t commands = sim_->ReceivedCommands().size();
  try {
    link_->GetFile("PROG1.Q4I", refused, false);
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()).find("cannot receive into " + refused), 0u) << e.what();
    EXPECT_EQ(e.code(), std::errc::filename_too_long);
  }
  EXPECT_EQ(sim_->ReceivedCommands().size(), commands) << "the device was not asked";
  EXPECT_EQ(Names(deep), std::vector<std::string>{"PROG1.Q4I"});
}

// A device name with bytes 0x80-0xFF goes to the device exactly as given.
TEST_F(LocalFilesTest, DeviceNameBytesArePassedUnchanged) {
  sim_->PutFile("CAF\xC9.Q4I", "G1 Y2\r\n");
  link_->GetFile("CAF\xC9.Q4I", Path("cafe.q4i"), false);
  EXPECT_EQ(ReadAll(Path("cafe.q4i")), "G1 Y2\r\n");
  EXPECT_EQ(sim_->ReceivedCommands().back(), "FILE CAF\xC9.Q4I R");
}

}  // namespace
}  // namespace q418::link::test
