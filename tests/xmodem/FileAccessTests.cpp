// The 8192-byte file window: reads with fill, writes in window-sized pieces,
// the existing-file policy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Rig.h"
#include "xmodem/FileAccess.h"

namespace q418::xmodem::test {
namespace {

// Stands in for the owner of a TransferFile and keeps what it reports. ClearError does nothing, so
// errors holds the whole history of a test.
struct FileHost : FileAccessHost {
  std::vector<int> errors;
  int statusNotes = 0;
  bool skipped = false;
  void RecordError(int code) override { errors.push_back(code); }
  void ClearError() override {}
  void NotifyFileStatus() override { ++statusNotes; }
  void FileSkipped() override { skipped = true; }
};

// Asks the file system, so bytes still held in the window are not counted; a missing file gives
// -1.
std::int64_t SizeOnDisk(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

struct ReadCase {
  std::size_t fileSize;
  std::vector<std::int64_t> sizes;  // returned size of each read, the last one flagged
};

TEST(FileAccess, ReadsBlocksThroughTheWindowAndFillsTheLast) {
  // A file of exactly 8192 bytes takes a ninth read that returns 0 with the last flag, while 1024
  // bytes are flagged on the first read. For 9300 bytes, nine whole blocks make 9216 and leave 84.
  const ReadCase cases[] = {
      {0, {0}},
      {100, {100}},
      {1024, {1024}},
      {8192, {1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 0}},
      {8193, {1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1}},
      {9300, {1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 84}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.fileSize);
    TempDir dir;
    const Bytes data = RandomBytes(c.fileSize, 11);
    WriteFile(dir / "f", data);
    FileHost host;
    TransferFile file(host);
    file.path = (dir / "f").string();
    file.OpenSource();
    ASSERT_TRUE(host.errors.empty());
    EXPECT_EQ(file.fileLength, static_cast<std::int64_t>(c.fileSize));
    Bytes got;
    std::vector<std::int64_t> sizes;
    bool last = false;
    // The bound of 50 ends the loop if the last flag never comes; the comparison of sizes then
    // fails instead of the test hanging.
    while (!last && sizes.size() < 50) {
      Bytes block(1024, 0);
      std::int64_t size = 1024;
      // size goes in as the block length and comes back as the number of file bytes in the block.
      last = file.ReadSourceBlock(block.data(), size);
      sizes.push_back(size);
      if (size > 0) {
        // Past the file's end the block holds 0x1A.
        for (std::size_t i = static_cast<std::size_t>(size); i < 1024; ++i) ASSERT_EQ(block[i], FillByte);
        got.insert(got.end(), block.begin(), block.begin() + size);
      }
      // Reading does not move the offset, so the caller steps it, here by a whole block even after
      // a short read.
      file.fileOffset += 1024;
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(got, data);
    file.CloseSource();
    EXPECT_FALSE(file.IsOpen());
  }
}

TEST(FileAccess, ReadsOnInSmallerBlocksAfterABlockWasReadWhole) {
  // The transmitter's fallback: a 1024-byte read, then 128-byte reads from
  // the same offset on.
  TempDir dir;
  const Bytes data = RandomBytes(3000, 12);
  WriteFile(dir / "f", data);
  FileHost host;
  TransferFile file(host);
  file.path = (dir / "f").string();
  file.OpenSource();
  Bytes block(1024);
  std::int64_t size = 1024;
  // fileOffset stays 0 after this read, so the 128-byte reads start again at the first byte. They
  // take 23 full blocks, 2944 bytes, and a last one of 56.
  ASSERT_FALSE(file.ReadSourceBlock(block.data(), size));
  Bytes got;
  bool last = false;
  while (!last) {
    size = 128;
    last = file.ReadSourceBlock(block.data(), size);
    got.insert(got.end(), block.begin(), block.begin() + size);
    file.fileOffset += 128;
  }
  EXPECT_EQ(got, data);
}

TEST(FileAccess, OpenSourceFailureGivesTheNegatedErrno) {
  FileHost host;
  TransferFile file(host);
  file.path = "/nonexistent-q418/x";
  file.OpenSource();
  // On Linux, errno 2 is ENOENT; an empty path is expected to give the same code.
  EXPECT_EQ(host.errors, std::vector<int>{-2});
  file.path.clear();
  file.OpenSource();
  EXPECT_EQ(host.errors.back(), -2);
  EXPECT_FALSE(file.IsOpen());
}

TEST(FileAccess, WritesTheWindowWhenItCannotTakeTheNextBlock) {
  TempDir dir;
  FileHost host;
  TransferFile file(host);
  file.path = (dir / "OUT").string();
  file.OpenTarget();
  ASSERT_TRUE(file.IsOpen());
  const Bytes block = RandomBytes(1024, 13);
  std::vector<std::int64_t> sizes;
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(file.WriteTargetBlock(block.data(), 1024));
    file.fileOffset += 1024;
    // Eight blocks fill the window without touching the disk. The ninth finds no room, so 8192
    // bytes go out before it is stored, and the seventeenth does the same. The last four blocks,
    // 4096 bytes, reach the disk only through CloseTarget.
    sizes.push_back(SizeOnDisk(dir / "OUT"));
  }
  // Written at the 9th and 17th blocks.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(sizes[i], i < 8 ? 0 : i < 16 ? 8192 : 16384) << i;
  file.CloseTarget();
  EXPECT_EQ(SizeOnDisk(dir / "OUT"), 20 * 1024);
  EXPECT_EQ(file.fileLength, 20 * 1024);
  EXPECT_TRUE(host.errors.empty());
  // After the close a write returns true, the value that means stop, and reports the error through
  // the host.
  EXPECT_TRUE(file.WriteTargetBlock(block.data(), 1024));
  EXPECT_EQ(host.errors, std::vector<int>{-103});
}

TEST(FileAccess, ExistingTargetGoesToTheDollarName) {
  TempDir dir;
  WriteFile(dir / "PROG.Q4I", Bytes{'o', 'l', 'd'});
  // The old content is longer than the 3 bytes written later, so a file that was not truncated
  // would show a leftover tail.
  WriteFile(dir / "$ROG.Q4I", Bytes{'s', 't', 'a', 'l', 'e'});
  FileHost host;
  TransferFile file(host);
  file.path = (dir / "PROG.Q4I").string();
  file.OpenTarget();
  // The first character of the name gives way to the dollar sign, and path is updated, so the
  // owner can read from it where the data really went.
  EXPECT_EQ(file.path, (dir / "$ROG.Q4I").string());
  const Bytes data{1, 2, 3};
  file.WriteTargetBlock(data.data(), 3);
  file.fileOffset += 3;
  file.CloseTarget();
  EXPECT_EQ(ReadFile(dir / "PROG.Q4I"), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(ReadFile(dir / "$ROG.Q4I"), data);
}

TEST(FileAccess, ExistingTargetWithWriteFailIsSkipped) {
  TempDir dir;
  WriteFile(dir / "A", Bytes{1});
  FileHost host;
  TransferFile file(host);
  file.path = (dir / "A").string();
  // Has to be set before OpenTarget, which decides there what to do with an existing file.
  file.writeFailAction = TWriteFailAction::wfWriteFail;
  file.OpenTarget();
  EXPECT_TRUE(host.skipped);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(ReadFile(dir / "A"), Bytes{1});
}

}  // namespace
}  // namespace q418::xmodem::test
