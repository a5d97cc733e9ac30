// The directory listing against the simulated Q418: the sample memory, raw
// listings with the odd cases, orderings and the 20-second entry deadline.
#include <algorithm>

#include "LinkFixture.h"

namespace q418::link::test {
namespace {

// The vector is sized from ListingCount first, and GetListingItem then fills each slot through its
// reference parameter. Indices run from 0 to ListingCount() - 1; the link answers any other index
// with std::out_of_range.
std::vector<TQ418FileInfo> Items(const TComQ418& link) {
  std::vector<TQ418FileInfo> out(static_cast<std::size_t>(link.ListingCount()));
  for (std::int32_t i = 0; i < link.ListingCount(); ++i) link.GetListingItem(i, out[static_cast<std::size_t>(i)]);
  return out;
}

// Joins name and extension with a dot even when the name is empty. An entry with Name "" and Ext
// "..Q" therefore becomes "...Q", the form the raw table below expects.
std::vector<std::string> Names(const TComQ418& link) {
  std::vector<std::string> out;
  for (const auto& i : Items(link)) out.push_back(i.Name + "." + i.Ext);
  return out;
}

TEST_F(LinkTest, SampleListingInOrderSentThenSorted) {
  link_->ReadListing(5);
  EXPECT_EQ(sim_->ReceivedCommands().back(), "DIR 5");
  // Before any sort the entries stand in the order the device sent them, which the simulator
  // reports as FileNames().
  EXPECT_EQ(Names(*link_), sim_->FileNames());
  const auto first = Items(*link_).front();
  const auto contents = sim_->ReadFile(first.Name + "." + first.Ext);
  ASSERT_TRUE(contents);
  EXPECT_EQ(first.Content, sim::ContentColumn(*contents));

  struct Row {
    int column, direction;
    int (*cmp)(const DirEntry*, const DirEntry*);
  };
  const Row rows[] = {
      {0, 0, &TComQ418::CompareByName},    {0, 1, &TComQ418::CompareByNameDesc},
      {1, 0, &TComQ418::CompareByExt},     {1, 1, &TComQ418::CompareByExtDesc},
      {2, 0, &TComQ418::CompareByContent}, {2, 1, &TComQ418::CompareByContentDesc},
      {7, 5, &TComQ418::CompareByName},  // other values: name, ascending
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.column) + "/" + std::to_string(r.direction));
    link_->SortListing(r.column, r.direction);
    const auto items = Items(*link_);
    // The loop below compares neighbours and would not notice a lost entry, so the size is checked
    // first.
    ASSERT_EQ(items.size(), sim_->FileNames().size());
    for (std::size_t i = 1; i < items.size(); ++i) {
      const DirEntry a{items[i - 1].Name, items[i - 1].Ext, items[i - 1].Content};
      const DirEntry b{items[i].Name, items[i].Ext, items[i].Content};
      // Neighbours may compare as 0, since equal entries can stand in either order. A positive
      // result means the pair is out of order for this column and direction.
      EXPECT_LE(r.cmp(&a, &b), 0) << a.Name << " before " << b.Name;
    }
  }

  link_->ReadListing(4);  // configuration files only
  EXPECT_EQ(sim_->ReceivedCommands().back(), "DIR 4");
  for (const auto& i : Items(*link_)) EXPECT_EQ(i.Ext, "INI");

  // These are the two nearest indices outside the valid range, one on each side.
  for (std::int32_t bad : {-1, link_->ListingCount()}) {
    TQ418FileInfo info;
    try {
      link_->GetListingItem(bad, info);
      ADD_FAILURE() << "no range error for " << bad;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "DirItem out of range");
    }
  }
  link_->ClearListing();
  EXPECT_EQ(link_->ListingCount(), 0);
}

TEST_F(LinkTest, RawListingTable) {
  std::string longLine(10 * 1024, '\xe9');
  // The first six of the 10240 bytes become "LONG.X". The extension is the three bytes after the
  // dot, so it takes "X" and two of the 0xE9 bytes, which gives "LONG.X\xe9\xe9".
  longLine.replace(0, 6, "LONG.X");
  longLine[20] = '\x80';
  struct Row {
    const char* what;
    std::string raw;
    int code;  // 0: no error
    std::vector<std::string> names;
  };
  // The Ctrl-Z drops the last line parsed before it, normally the closing count, so a lone file
  // line vanishes with it. An empty first line raises code 2, yet the "OK" after it still opens
  // the list and the entries stay readable. After a non-empty bad first line a later "OK" no
  // longer does.
  const Row rows[] = {
      {"three files and a closing line",
       "OK\r\nA.Q4I            one\r\nB.Q4U\r\nC.INI\r\n   3 File(s)\r\n\x1a", 0,
       {"A.Q4I", "B.Q4U", "C.INI"}},
      {"Ctrl-Z right after the only file line", "OK\r\nA.Q4I\r\n\x1a", 0, {}},
      {"OK then Ctrl-Z", "OK\r\n\x1a", 0, {}},
      {"only Ctrl-Z", "\x1a", 0, {}},
      {"error text without CR", "ERROR BAD FILTER\x1a", 0, {}},
      {"bad first line", "ERROR\r\nA.Q4I\r\nOK\r\nB.Q4I\r\nend\r\n\x1a", 2, {}},
      {"empty first line, then OK", "\r\nOK\r\nA.Q4I\r\nB.Q4I\r\nend\r\n\x1a", 2,
       {"A.Q4I", "B.Q4I"}},
      {"10 kB lines with high bytes", "OK\r\n" + longLine + "\r\n" + longLine + "\r\nend\r\n\x1a",
       0, {"LONG.X\xe9\xe9", "LONG.X\xe9\xe9"}},
      {"names with /, .. and control bytes as they come",
       "OK\r\na/b.Q4I\r\n...Q4I\r\n..\x01\x7f.Q4I\r\nx\x1b\x13.Q4I\r\nend\r\n\x1a", 0,
       {"a/b.Q4I", "...Q", "..\x01\x7f", "x\x1b\x13.Q4I"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    sim_->SetRawAnswer("DIR 5", r.raw);
    if (r.code == 0) {
      link_->ReadListing(5);
    } else {
      const auto e = Raised([&] { link_->ReadListing(5); });
      EXPECT_EQ(e.Code, r.code);
      EXPECT_STREQ(e.what(), "Dir not ok");
    }
    // Rows that expect no names follow a row that left three, so this also shows that ReadListing
    // starts from an empty list, even when it ends in an error.
    EXPECT_EQ(Names(*link_), r.names);
  }
  // The joined names cannot tell where a line was split: "." with "\x01\x7f" and "" with
  // ".\x01\x7f" both join to "..\x01\x7f". The third entry is therefore checked field by field.
  const auto items = Items(*link_);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[2].Name, "");  // first "." at once: empty name
  EXPECT_EQ(items[2].Ext, ".\x01\x7f");
}

TEST_F(LinkTest, ListingTimesOutWithTheEntriesSoFar) {
  sim_->SetRawAnswer("DIR 5", "OK\r\nA.Q4I\r\nB.Q4I\r\nC.Q4I\r\n");  // never ends
  const auto e = Raised([&] { link_->ReadListing(5); });
  EXPECT_EQ(e.Code, 1);
  EXPECT_STREQ(e.what(), "Time Out");
  // All three entries remain, the last one too, because it is the Ctrl-Z that drops a last line
  // and none came. The exception does not clear the list.
  EXPECT_EQ(link_->ListingCount(), 3);
}

TEST_F(LinkTest, ListingDeadlineRestartsAtEachEntry) {
  // Three pauses of 8 s: 24 s in all, never 20 s without a new entry.
  sim_->ClearFiles();
  sim_->PutFile("A.Q4I", "(first)\n");
  sim_->PutFile("B.Q4I", "(second)\n");
  SetSimOption([](sim::SimulatorOptions& o) { o.listingLineGap = std::chrono::milliseconds(8000); });
  link_->ReadListing(5);
  EXPECT_EQ(Names(*link_), (std::vector<std::string>{"A.Q4I", "B.Q4I"}));
}

}  // namespace
}  // namespace q418::link::test
