// The link's rules that need no port: whole numbers, the answer filter, the
// listing line cut and state machine, the orderings, device-name safety and
// the file steps of a get.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "link/ComQ418.h"
#include "link/Exchange.h"
#include "link/ReceivedFile.h"

namespace fs = std::filesystem;
using q418::link::DirEntry;
using q418::link::Exchange;
using q418::link::TComQ418;

namespace {

TEST(WholeNumber, Table) {
  struct Row {
    std::string text;
    std::optional<std::int32_t> want;
  };
  // Decimal text must fit the signed 32-bit range, so 2147483648 is refused. Hexadecimal text is
  // taken as a 32-bit pattern, so $FFFFFFFF is -1 and $80000000 is the smallest number. The limit
  // counts significant digits: $000000001 has nine digits and passes, $100000000 does not. A sign
  // is accepted before decimal digits, but "-$400" is refused.
  const Row rows[] = {
      {"1024", 1024},
      {"  1024", 1024},
      {"1024 ", std::nullopt},  // trailing space
      {"", std::nullopt},
      {"-0", 0},
      {"+12", 12},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"$400", 1024},
      {"-$400", std::nullopt},
      {"x1f", 31},
      {"X1F", 31},
      {"0x10", 16},
      {"0X10", 16},
      {"$FFFFFFFF", -1},
      {"$80000000", INT32_MIN},
      {"$000000001", 1},  // leading zeros are not significant
      {"$100000000", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {" -5", -5},
      {"\t5", std::nullopt},  // only spaces lead
      {"5a", std::nullopt},
      {"$G", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE("'" + r.text + "'");
    // The optional keeps "no number" apart from zero: "-0" gives 0, while "" and "-" give nullopt.
    EXPECT_EQ(TComQ418::ParseWholeNumber(r.text), r.want);
  }
}

// Feeds bytes as the data handler does: stops reading at the Ctrl-Z.
std::size_t FeedAnswer(Exchange& ex, std::string_view bytes) {
  std::size_t taken = 0;
  for (char c : bytes) {
    // Tested before a byte is taken, so the Ctrl-Z itself is still fed and counted:
    // "OK\x1arest\x1a" gives 3, and "rest" is left for whoever reads next.
    if (ex.AnswerComplete) break;
    // Where char is signed, the bytes 0x80 to 0xFF are negative; the cast hands them on as 128 to
    // 255.
    q418::link::TakeAnswerByte(ex, static_cast<std::uint8_t>(c));
    ++taken;
  }
  return taken;
}

TEST(AnswerFilter, Table) {
  struct Row {
    std::string bytes;
    std::string answer;
    bool complete;
    std::size_t taken;
  };
  // NUL, tab, LF, CR, 0x11 and 0x12 disappear from the answer, while 0x13, 0x14, 0x7F, 0x80 and
  // 0xFF stay. Dropped bytes still count as taken: the two-line row has 5 + 2 + 5 + 2 + 1 = 15.
  // The row with a NUL gives its length, 8, because a plain literal would end at that byte.
  const Row rows[] = {
      {"\x1a", "", true, 1},
      {"OK\r\n\x1a", "OK", true, 5},
      {"line1\r\nline2\r\n\x1a", "line1line2", true, 15},
      {std::string("a\x13\x12\x11\x00\tb\x1a", 8), "a\x13" "b", true, 8},
      {"\x14\x7f\x80\xff\x1a", "\x14\x7f\x80\xff", true, 5},
      {"OK\x1arest\x1a", "OK", true, 3},  // bytes after the Ctrl-Z stay unread
      {"no end", "no end", false, 6},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.bytes));
    // A new Exchange for each row, since the answer and the completion flag build up in it.
    Exchange ex;
    EXPECT_EQ(FeedAnswer(ex, r.bytes), r.taken);
    EXPECT_EQ(ex.Answer, r.answer);
    EXPECT_EQ(ex.AnswerComplete, r.complete);
  }
}

TEST(ListingLine, Cut) {
  struct Row {
    std::string line;
    DirEntry want;
  };
  const std::string forty = "PROG1.Q4I      (forty characters line..)";
  const std::string sixty(60, 'c');
  // The name is what stands before the first dot, at most 20 bytes, and the extension is the next
  // three bytes, whatever they are: "AB.CD.EF" gives "CD.". The content begins at offset 16
  // regardless of the dot and holds at most 30 bytes, so with 25 letters before the dot it starts
  // inside the name. Without a dot the name is empty and the extension comes from the start of the
  // line. Short lines give short or empty fields.
  const Row rows[] = {
      // first "." at position 6, 40 characters long
      {forty, {"PROG1", "Q4I", forty.substr(16)}},
      // 20 characters without "."
      {"ABCDEFGHIJKLMNOPQRST", {"", "ABC", "QRST"}},
      // 25 characters before the first "."
      {std::string(25, 'N') + ".EXT", {std::string(20, 'N'), "EXT", std::string(9, 'N') + ".EXT"}},
      {sixty, {"", "ccc", sixty.substr(16, 30)}},
      {"A.B", {"A", "B", ""}},
      {".Q4I", {"", "Q4I", ""}},
      {"", {"", "", ""}},
      {"AB.CD.EF", {"AB", "CD.", ""}},
      {std::string("N\x01\x80.x\xff", 6) + std::string(12, ' ') + "\x1b", {"N\x01\x80", "x\xff ", "  \x1b"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.line));
    const DirEntry e = TComQ418::CutListingLine(r.line);
    EXPECT_EQ(e.Name, r.want.Name);
    EXPECT_EQ(e.Ext, r.want.Ext);
    EXPECT_EQ(e.Content, r.want.Content);
  }
}

// A copy of what the parser left in its Exchange, so that it can be checked after the Exchange is
// gone.
struct ListingOutcome {
  std::vector<std::string> names;
  bool headerBad;
  bool complete;
  std::int32_t linesParsed;
};

ListingOutcome FeedListing(std::string_view bytes) {
  Exchange ex;
  // Unlike FeedAnswer this does not stop at the Ctrl-Z, because the row with bytes after it needs
  // them to reach the parser.
  for (char c : bytes) q418::link::TakeListingByte(ex, static_cast<std::uint8_t>(c));
  // The flags and the line count are read after the last byte has been fed; the names start empty
  // and are copied in below.
  ListingOutcome out{{}, ex.HeaderBad, ex.AnswerComplete, ex.LinesParsed};
  for (const auto& e : ex.Entries) out.names.push_back(e->Name);
  return out;
}

TEST(ListingParser, Table) {
  struct Row {
    const char* what;
    std::string bytes;
    std::vector<std::string> names;
    bool headerBad;
    bool complete;
    std::int32_t linesParsed;
  };
  // linesParsed counts the complete lines after the "OK", including the one the Ctrl-Z then drops:
  // three files and a closing line make 4 with three names left. A line without its CR is not
  // parsed, so in the interrupted row the Ctrl-Z removes B.Q4I and just A remains. In the last row
  // "end" is dropped at the Ctrl-Z and Z.Q4I is added after it, which makes 3 lines and the names
  // A and Z.
  const Row rows[] = {
      {"three files and a closing line", "OK\r\nA.Q4I\r\nB.Q4I\r\nC.Q4I\r\n12 files\r\n\x1a",
       {"A", "B", "C"}, false, true, 4},
      {"Ctrl-Z right after one file line eats it", "OK\r\nA.Q4I\r\n\x1a", {}, false, true, 1},
      {"OK and Ctrl-Z", "OK\r\n\x1a", {}, false, true, 0},
      {"only Ctrl-Z", "\x1a", {}, false, true, 0},
      {"error text without CR", "ERR 12\x1a", {}, false, true, 0},
      {"bad first line, many lines", "NO\r\nA.Q4I\r\nOK\r\nB.Q4I\r\n\x1a", {}, true, true, 0},
      {"empty first line, then OK", "\r\nOK\r\nA.Q4I\r\nB.Q4I\r\nend\r\n\x1a", {"A", "B"}, true,
       true, 3},
      {"LF ignored anywhere", "O\nK\r\nA\n.Q4I\r\nend\r\n\x1a", {"A"}, false, true, 2},
      {"interrupted line is not parsed", "OK\r\nA.Q4I\r\nB.Q4I\r\nhalf\x1a", {"A"}, false, true,
       2},
      {"no Ctrl-Z yet", "OK\r\nA.Q4I\r\nB.Q4I\r\n", {"A", "B"}, false, false, 2},
      {"names with / .. and control bytes as they come",
       "OK\r\na/b.Q4I\r\n...Q4I\r\n\x01\x7f.Q4I\r\nend\r\n\x1a", {"a/b", "", "\x01\x7f"}, false,
       true, 4},
      {"bytes after Ctrl-Z still taken", "OK\r\nA.Q4I\r\nend\r\n\x1aZ.Q4I\r\n", {"A", "Z"},
       false, true, 3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto out = FeedListing(r.bytes);
    EXPECT_EQ(out.names, r.names);
    EXPECT_EQ(out.headerBad, r.headerBad);
    EXPECT_EQ(out.complete, r.complete);
    EXPECT_EQ(out.linesParsed, r.linesParsed);
  }
}

TEST(ListingParser, TenKilobyteLinesAndHighBytes) {
  std::string line(10 * 1024, '\xe9');
  // The dot at index 3 leaves a name of three 0xE9 bytes, however long the line is.
  line[3] = '.';
  const auto out = FeedListing("OK\r\n" + line + "\r\n" + line + "\r\n\x1a");
  // Two equal lines go in and one entry comes out, since the Ctrl-Z drops the second.
  ASSERT_EQ(out.names.size(), 1u);
  EXPECT_EQ(out.names[0], "\xe9\xe9\xe9");
}

TEST(Comparators, Table) {
  using Cmp = int (*)(const DirEntry*, const DirEntry*);
  struct Row {
    const char* what;
    Cmp cmp;
    DirEntry a, b;
    int want;
  };
  // Name order falls back to the extension, and extension order to the name. Content order falls
  // back to the name and ignores the extension, so two entries that differ there alone compare as
  // 0. Bytes compare as unsigned, which puts 0xE9 after "z". The descending forms reverse the
  // tie-break as well: A.B against A.C gives 1.
  const Row rows[] = {
      {"name decides", &TComQ418::CompareByName, {"A", "Z", ""}, {"B", "A", ""}, -1},
      {"name tie, ext decides", &TComQ418::CompareByName, {"A", "Z", ""}, {"A", "B", ""}, 1},
      {"equal", &TComQ418::CompareByName, {"A", "B", "x"}, {"A", "B", "y"}, 0},
      {"upper before lower", &TComQ418::CompareByName, {"Z", "", ""}, {"a", "", ""}, -1},
      {"digits before letters", &TComQ418::CompareByName, {"9", "", ""}, {"A", "", ""}, -1},
      {"prefix is smaller", &TComQ418::CompareByName, {"AB", "", ""}, {"ABC", "", ""}, -1},
      {"bytes unsigned", &TComQ418::CompareByName, {"\xe9", "", ""}, {"z", "", ""}, 1},
      {"space before visible", &TComQ418::CompareByContent, {"A", "", " x"}, {"A", "", "!x"}, -1},
      {"ext decides", &TComQ418::CompareByExt, {"Z", "A", ""}, {"A", "B", ""}, -1},
      {"ext tie, name decides", &TComQ418::CompareByExt, {"Z", "A", ""}, {"A", "A", ""}, 1},
      {"content tie ignores ext", &TComQ418::CompareByContent, {"N", "A", "c"}, {"N", "B", "c"}, 0},
      {"content tie, name decides", &TComQ418::CompareByContent, {"M", "", "c"}, {"N", "", "c"}, -1},
      {"desc name", &TComQ418::CompareByNameDesc, {"A", "", ""}, {"B", "", ""}, 1},
      {"desc name tie ext", &TComQ418::CompareByNameDesc, {"A", "B", ""}, {"A", "C", ""}, 1},
      {"desc ext", &TComQ418::CompareByExtDesc, {"A", "X", ""}, {"A", "Y", ""}, 1},
      {"desc ext tie name", &TComQ418::CompareByExtDesc, {"B", "X", ""}, {"A", "X", ""}, -1},
      {"desc content", &TComQ418::CompareByContentDesc, {"A", "", "b"}, {"A", "", "a"}, -1},
      {"desc equal", &TComQ418::CompareByContentDesc, {"A", "", "a"}, {"A", "", "a"}, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.cmp(&r.a, &r.b), r.want);
    // Swapping the arguments must flip the sign. A sort relies on that, and every row is tested in
    // both directions this way.
    EXPECT_EQ(r.cmp(&r.b, &r.a), -r.want);
  }
  const DirEntry e{"A", "B", "C"};
  // A null entry on either side counts as equal and is not read.
  EXPECT_EQ(TComQ418::CompareByName(nullptr, &e), 0);
  EXPECT_EQ(TComQ418::CompareByExtDesc(&e, nullptr), 0);
}

// Safe for a local path and for a command line: no control byte, which in a
// "FILE" or "DEL" line could end it and start another command.
TEST(DeviceName, SafeForALocalPath) {
  // A slash, a control byte, an empty name and the two folder names "." and ".." are refused. Dots
  // at the start of a longer name, spaces and bytes above 0x7F are allowed. The name with a NUL
  // gives its length, or the string would be just "A" and pass.
  const std::pair<std::string, bool> rows[] = {
      {"PROG1.Q4I", true},  {"prog1.q4i", true}, {"..X", true},   {"\xe9T\xe9.Q4I", true},
      {"a/b.Q4I", false},   {"/etc", false},     {".", false},    {"..", false},
      {"", false},          {std::string("A\0B", 3), false},     {"\x01" "A", false},
      {"A\rDEL B.Q4I", false}, {"A.Q4I\n", false}, {"A\x1f.Q4I", false}, {"A\x7f.Q4I", false},
      {"A B.Q4I", true},
  };
  for (const auto& [name, safe] : rows) {
    SCOPED_TRACE(::testing::PrintToString(name));
    EXPECT_EQ(TComQ418::IsSafeDeviceName(name), safe);
  }
}

TEST(LocalPath, NameAndFolderParts) {
  EXPECT_EQ(q418::link::FileNamePart("/a/b/Prog1.q4i"), "Prog1.q4i");
  EXPECT_EQ(q418::link::FileNamePart("Prog1.q4i"), "Prog1.q4i");
  EXPECT_EQ(q418::link::FileNamePart("C:x\\y.q4i"), "C:x\\y.q4i");  // only "/" separates
  // The folder part keeps its final slash, so that folder and name joined give back the path:
  // "/a/b/" and "Prog1.q4i". A bare name has an empty folder part, and joining still works.
  EXPECT_EQ(q418::link::FolderPart("/a/b/Prog1.q4i"), "/a/b/");
  EXPECT_EQ(q418::link::FolderPart("Prog1.q4i"), "");
}

// Gives each test an empty folder named after it, so files from one test do not show up in the
// listings of another.
class ReceivedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("q418_recv_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // A run that was broken off before TearDown may have left files here, and the tests compare
    // the complete folder listing.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static void Write(const std::string& p, const std::string& data) {
    // The stream is a temporary that closes at the end of this statement, so the data is in the
    // file when Write returns. Existing contents are replaced.
    std::ofstream(p, std::ios::binary) << data;
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(ReceivedFileTest, CutAtFirstCtrlZ) {
  std::string big(2048, 'a');
  // The second Ctrl-Z at index 1800 shows that the cut is made at the first one, leaving the 1499
  // bytes before it.
  big[1499] = '\x1a';  // byte 1500 counted from 1
  big[1800] = '\x1a';
  std::string spanning(200000, 'b');  // first 0x1A beyond the first read chunk
  spanning[150000] = '\x1a';
  struct Row {
    const char* what;
    std::string data;
    std::string want;
  };
  // The fill row is one 1024-byte block, 4 bytes of data and 1020 of fill, and shrinks to "DATA".
  // Files that are empty or hold no 0x1A keep their contents. The literal "\x1a" "abc" is split
  // because "a", "b" and "c" are hex digits and would extend the escape.
  const Row rows[] = {
      {"2048 bytes, first 0x1A at 1500", big, big.substr(0, 1499)},
      {"no 0x1A", std::string(3000, 'x'), std::string(3000, 'x')},
      {"empty", "", ""},
      {"0x1A first", "\x1a" "abc", ""},
      {"fill of a last block", "DATA" + std::string(1020, '\x1a'), "DATA"},
      {"beyond the first chunk", spanning, spanning.substr(0, 150000)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto p = Path("f");
    Write(p, r.data);
    q418::link::CutAtFirstCtrlZ(p);
    EXPECT_EQ(Read(p), r.want);
  }
  // A file that cannot be opened is an error, not an empty result.
  EXPECT_THROW(q418::link::CutAtFirstCtrlZ(Path("missing")), std::system_error);
}

// Names in the test folder, sorted; "" marks the hidden file being received.
std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    // The middle of a hidden name differs from file to file, so these names are reduced to "" to
    // make listings comparable; when sorted, "" comes first.
    out.push_back(n.ends_with(".receiving") ? "" : n);
  }
  // A directory iterator gives no particular order.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ReceivedFileTest, IncomingFileIsHiddenBesideTheTargetAndGoesAway) {
  const auto target = Path("PROG.Q4I");
  std::string hidden;
  {
    // Two files for one target exist at the same time, so the name cannot depend on the target
    // alone.
    q418::link::IncomingFile a(target), b(target);
    hidden = a.Path();
    EXPECT_EQ(q418::link::FolderPart(hidden), q418::link::FolderPart(target));
    EXPECT_TRUE(q418::link::FileNamePart(hidden).starts_with(".PROG.Q4I."));
    EXPECT_NE(a.Path(), b.Path());
    EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"", ""}));
  }
  // Both objects have gone out of scope by now, and their destructors removed the hidden files.
  EXPECT_TRUE(Listing(dir_).empty()) << "dropped without install: nothing left";
}

// Install cuts the fill, then either replaces the target (keeping its
// permission bits) or, without overwrite, leaves a file found there alone and
// keeps the data as "<target>.part".
TEST_F(ReceivedFileTest, InstallReplacesOnlyWhenAsked) {
  using Outcome = q418::link::IncomingFile::Outcome;
  // Each row gives what stands at the target when Install runs, whether it may be replaced, the
  // expected outcome and the names left in the folder.
  struct Row {
    const char* what;
    std::optional<std::string> atTarget;
    bool overwrite;
    Outcome want;
    std::vector<std::string> left;
  } const rows[] = {
      {"new file", std::nullopt, false, Outcome::Installed, {"T.Q4I"}},
      {"a file appeared meanwhile", "editor's file", false, Outcome::TargetAppeared,
       {"T.Q4I", "T.Q4I.part"}},
      {"replacing an older file", "older", true, Outcome::Installed, {"T.Q4I"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const auto target = Path("T.Q4I");
    // Created before the target is written below, so that in the second row the file really
    // appears while the data is being received.
    q418::link::IncomingFile in(target);
    // The 100 bytes of 0x1A stand for the fill of the last block; seven bytes, "G1 X1" with CR LF,
    // must remain after the cut.
    Write(in.Path(), "G1 X1\r\n" + std::string(100, '\x1a'));
    if (r.atTarget) {
      Write(target, *r.atTarget);
      // These permission bits are looked for again after a replacement, which must not give the
      // target those of the received file.
      fs::permissions(target, fs::perms(0640));
    }
    EXPECT_EQ(in.Install(r.overwrite), r.want);
    // The object is still alive here, so a missing "" entry shows that Install itself used up the
    // hidden name, without help from the destructor.
    EXPECT_EQ(Listing(dir_), r.left);
    if (r.want == Outcome::TargetAppeared) {
      EXPECT_EQ(Read(target), *r.atTarget);
      EXPECT_EQ(Read(target + ".part"), "G1 X1\r\n");
    } else {
      EXPECT_EQ(Read(target), "G1 X1\r\n");
    }
    if (r.overwrite) {
      EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
    }
  }
}

// The data received so far is kept under the first free ".part" name and
// KeepPartial says which; an older ".part" is never replaced, and an empty
// file is not kept at all.
TEST_F(ReceivedFileTest, KeepPartialNeverReplacesAnOlderPart) {
  struct Row {
    const char* what;
    std::string received;
    std::optional<std::string> olderPart;
    std::string keptAs;  // "" when nothing is kept
  } const rows[] = {
      {"data, no older part", "partial", std::nullopt, "T.Q4I.part"},
      {"data beside an older part", "newer", "older", "T.Q4I.part.1"},
      {"nothing received, older part", "", "older", ""},
      {"nothing received, no part", "", std::nullopt, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const auto target = Path("T.Q4I");
    if (r.olderPart) Write(target + ".part", *r.olderPart);
    // Declared outside the block because the path is needed after the IncomingFile has been
    // destroyed.
    std::string kept;
    {
      q418::link::IncomingFile in(target);
      Write(in.Path(), r.received);
      kept = in.KeepPartial();
    }
    // KeepPartial returns the full path of the kept file, or an empty string when nothing had been
    // received. With an older "T.Q4I.part" in place, the new data goes to "T.Q4I.part.1".
    EXPECT_EQ(kept, r.keptAs.empty() ? "" : Path(r.keptAs));
    if (!r.keptAs.empty()) {
      EXPECT_EQ(Read(kept), r.received);
    }
    if (r.olderPart) {
      EXPECT_EQ(Read(target + ".part"), *r.olderPart);
    }
    // Checked after the block, so it covers both ways out: data moved to a ".part" name, and an
    // empty file dropped by KeepPartial or the destructor.
    for (const std::string& n : Listing(dir_)) EXPECT_NE(n, "") << "hidden file left";
  }
}

// The file system refuses the target: a clear error naming it, nothing left.
TEST_F(ReceivedFileTest, RefusedTargetIsNamedAndLeavesNothing) {
  // The last part has 304 bytes, more than the 255 that Linux file systems commonly allow for one
  // name.
  const std::string tooLong = Path(std::string(300, 'L') + ".Q4I");
  // The folder does not exist, and the constructor reports that instead of creating it.
  const std::string noFolder = Path("missing/T.Q4I");
  for (const std::string& target : {tooLong, noFolder}) {
    try {
      // The refusal must come from the constructor, before there is any data to lose.
      q418::link::IncomingFile in(target);
      ADD_FAILURE() << "accepted " << target;
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find(target), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(Listing(dir_).empty());
}

// The hidden name was made to lead elsewhere while the data came in: that
// other file is never installed.
TEST_F(ReceivedFileTest, SwappedHiddenFileIsNotInstalled) {
  const auto target = Path("T.Q4I");
  q418::link::IncomingFile in(target);
  // The object keeps its path while another file takes its place there, so Install meets a link
  // where its own file had been.
  fs::remove(in.Path());
  fs::create_symlink("/etc/passwd", in.Path());
  EXPECT_THROW(in.Install(false), std::system_error);
  // symlink_status looks at the name itself and does not follow a link, so a link installed at the
  // target would be noticed too, even one that leads nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  // Removes the link, not the file it points to.
  fs::remove(in.Path());
}

}  // namespace
