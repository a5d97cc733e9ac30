// Compare and restore end to end, and the read-back check of a send.
#include <map>

#include "archive/LocalNames.h"
#include "tests/archive/ArchiveFixture.h"

namespace q418::archive::test {
namespace {

using Status = CompareRow::Status;

// The first comparison runs against an unchanged device. Then one file is changed, one is removed,
// one is added on each side and one is left alone, so that a single comparison yields every status
// checked below.
TEST_F(ArchiveTest, CompareNamesEachDifferenceWithoutWritingIntoTheFolder) {
  sim_->PutFile("A.Q4I", "%\nO1\nG0 X0\nG1 X10\nM30\n");
  sim_->PutFile("B.Q4I", "b");
  sim_->PutFile("C.Q4I", "c");
  // The length is given because the data holds a zero byte; built from the literal alone, the
  // string would end after two bytes.
  sim_->PutFile("BIN.Q4M", std::string("\x01\x02\x00\x03", 4));
  Backup(Context(), folder_);

  CompareResult same = Compare(Context(), folder_);
  EXPECT_TRUE(same.Identical());
  // Files that are the same get a row too, so the count is 4 and not 0.
  EXPECT_EQ(same.rows.size(), 4u);

  sim_->PutFile("A.Q4I", "%\nO1\nG0 X0\nG1 X12\nM30\n");
  sim_->PutFile("BIN.Q4M", std::string("\x01\x02\x00\x04", 4));
  sim_->RemoveFile("B.Q4I");
  sim_->PutFile("D.Q4I", "d");
  WriteAll(fs::path(folder_) / "EXTRA.Q4I", "named as a backup names a device file");
  // Paths are kept with their write times, so that rewriting a file with the same bytes would be
  // noticed as well as a file added or removed.
  std::vector<std::pair<std::string, fs::file_time_type>> before;
  for (const auto& e : fs::directory_iterator(folder_)) before.emplace_back(e.path().string(), e.last_write_time());

  recorder_ = Recorder();
  const CompareResult r = Compare(Context(), folder_, {.diffs = true});
  EXPECT_FALSE(r.Identical());
  // A map makes the check independent of the order in which the rows are reported.
  std::map<std::string, Status> statuses;
  for (const auto& row : recorder_.rows) statuses[row.deviceName] = row.status;
  EXPECT_EQ(statuses, (std::map<std::string, Status>{{"A.Q4I", Status::Changed},
                                                      {"B.Q4I", Status::OnlyInFolder},
                                                      {"BIN.Q4M", Status::Changed},
                                                      {"C.Q4I", Status::Same},
                                                      {"D.Q4I", Status::OnlyOnDevice},
                                                      {"EXTRA.Q4I", Status::OnlyInFolder}}));
  // Two rows with one name would fall together in the map above, so the number of rows is checked
  // separately.
  EXPECT_EQ(recorder_.rows.size(), r.rows.size()) << "each row reported as it is known";
  for (const auto& row : r.rows) {
    if (row.deviceName == "A.Q4I") {
      // The folder is the old side and the device the new one. Both versions have five lines,
      // hence "1,5" twice: three lines before the change, the changed one and one after it.
      EXPECT_EQ(row.unifiedDiff, "--- folder/A.Q4I\n+++ q418/A.Q4I\n@@ -1,5 +1,5 @@\n %\n O1\n G0 X0\n"
                                 "-G1 X10\n+G1 X12\n M30\n");
    }
    if (row.deviceName == "BIN.Q4M") {
      EXPECT_EQ(row.unifiedDiff, "") << "no diff of a binary file";
    }
  }
  std::vector<std::pair<std::string, fs::file_time_type>> after;
  for (const auto& e : fs::directory_iterator(folder_)) after.emplace_back(e.path().string(), e.last_write_time());
  EXPECT_EQ(after, before) << "nothing written into the folder";
}

TEST_F(ArchiveTest, RestoreChecksTheRoomBeforeSendingAnything) {
  sim_->PutFile("A.Q4I", Program("A", 20 * 1024));
  sim_->PutFile("CAF\xC9.Q4I", Program("CAFE", 5 * 1024));
  Backup(Context(), folder_);
  // The lambda runs at once and copies names and contents while the device still holds them;
  // ClearFiles below would leave nothing to compare the restore with.
  const auto wanted = [&] {
    std::map<std::string, std::string> files;
    for (const auto& n : sim_->FileNames()) files[n] = *sim_->ReadFile(n);
    return files;
  }();

  sim_->ClearFiles();
  sim_->PutFile("OTHER.Q4I", "x");
  SetSimOption([](sim::SimulatorOptions& o) { o.memoryFreeKb = 10; });
  // Remembers how many commands the simulator had received, so that the backup's own traffic is
  // left out of the check for sent files.
  const auto commandsBefore = sim_->ReceivedCommands().size();
  const RestorePlan tight = PlanRestore(Context(), folder_);
  // 20 kb and 5 kb are needed, 25 in all, against 10 kb free.
  EXPECT_EQ(tight.neededKb, 25);
  EXPECT_EQ(tight.freeKb, 10);
  EXPECT_FALSE(tight.Fits());
  try {
    // Restore has to refuse the plan by itself, even when the caller did not ask Fits() first.
    Restore(Context(), tight);
    ADD_FAILURE() << "restored without room";
  } catch (const ArchiveError& e) {
    EXPECT_NE(std::string(e.what()).find("need 25 kb; the device has 10 kb free"), std::string::npos)
        << e.what();
  }
  // rfind with position 0 matches only at the start of the command, so "FILE" further along in one
  // does not count.
  for (std::size_t i = commandsBefore; i < sim_->ReceivedCommands().size(); ++i)
    EXPECT_EQ(sim_->ReceivedCommands()[i].rfind("FILE", 0), std::string::npos) << "nothing sent";
  EXPECT_EQ(sim_->FileNames(), std::vector<std::string>{"OTHER.Q4I"});

  SetSimOption([](sim::SimulatorOptions& o) { o.memoryFreeKb.reset(); });
  // The device's only file is all its files: deleting it takes --force.
  const RestorePlan plan = PlanRestore(Context(), folder_, {.deleteExtra = true, .force = true});
  ASSERT_TRUE(plan.Fits());
  // OTHER is on the device but not in the folder, which is what makes it an extra file to delete.
  EXPECT_EQ(plan.deletes, std::vector<std::string>{"OTHER.Q4I"});
  const RestoreResult r = Restore(Context(), plan);
  EXPECT_TRUE(r.failed.empty());
  std::map<std::string, std::string> now;
  for (const auto& n : sim_->FileNames()) now[n] = *sim_->ReadFile(n);
  EXPECT_EQ(now, wanted) << "exact device names, CAF\\xC9 included";

  // Files it replaces give their room back, as the device's copies measure.
  SetSimOption([](sim::SimulatorOptions& o) { o.memoryFreeKb = 1; });
  const RestorePlan over = PlanRestore(Context(), folder_);
  // All the files to send are on the device already, so the 25 kb they occupy count as room: 1 +
  // 25 = 26 kb for the 25 needed.
  EXPECT_EQ(over.releasedKb, 25);
  EXPECT_TRUE(over.Fits()) << over.RoomMessage();
}

TEST_F(ArchiveTest, ReadBackCatchesACopyTheDeviceKeptShorter) {
  fs::create_directories(folder_);
  const std::string data = Program("SHORT", 3000);
  WriteAll(fs::path(folder_) / "S.Q4I", data);
  // The literal is split after \x1A because "def" are hex digits too and would be read as part of
  // the escape. The Ctrl-Z is at offset 3 of 7 bytes.
  WriteAll(fs::path(folder_) / "Z.Q4I", std::string("abc\x1A" "def", 7));
  SetSimOption([](sim::SimulatorOptions& o) { o.keepShortBy = 2; });

  // At this level only the listing is consulted, so a copy that lost two bytes still passes.
  RestoreResult byName = SendFromFolder(Context(), folder_, {"S.Q4I"}, VerifyLevel::Name);
  EXPECT_TRUE(byName.failed.empty()) << "the listing cannot see it";

  const RestoreResult byContents = SendFromFolder(Context(), folder_, {"S.Q4I"}, VerifyLevel::Contents);
  ASSERT_EQ(byContents.files.size(), 1u);
  EXPECT_EQ(byContents.files[0].kind, FileOutcome::Kind::Failed);
  const std::string n = std::to_string(data.size());
  // The kept copy is a true beginning of the file, so the first difference is where the copy ends.
  // Counted from 0, that offset equals the copy's length, and one number serves for both places in
  // the message.
  const std::string m = std::to_string(data.size() - 2);
  EXPECT_EQ(byContents.files[0].message,
            "the device's copy differs from the file sent at byte " + m + " (sent " + n +
                " bytes, read back " + m + " bytes)");

  // A Ctrl-Z: sent and warned about; the read-back matches up to it, which
  // does not confirm the bytes after it.
  SetSimOption([](sim::SimulatorOptions& o) { o.keepShortBy = 0; });
  recorder_ = Recorder();
  const RestoreResult z = SendFromFolder(Context(), folder_, {"Z.Q4I"}, VerifyLevel::Contents);
  // A copy that cannot be confirmed counts as failed, although the bytes that were read back
  // agree. Of 7 bytes, 3 come before the Ctrl-Z and 4 from it on.
  EXPECT_EQ(z.failed, std::vector<std::string>{"Z.Q4I"});
  ASSERT_EQ(z.files.size(), 1u);
  EXPECT_NE(z.files[0].message.find("not confirmed"), std::string::npos) << z.files[0].message;
  EXPECT_NE(z.files[0].message.find("the 4 bytes from it on cannot be read back"), std::string::npos)
      << z.files[0].message;
  ASSERT_EQ(recorder_.warnings.size(), 1u);
  EXPECT_NE(recorder_.warnings[0].find("Ctrl-Z (0x1A) at byte 3"), std::string::npos) << recorder_.warnings[0];
  EXPECT_NE(recorder_.warnings[0].find("a get returns only the 3 bytes before it"), std::string::npos);
}

}  // namespace
}  // namespace q418::archive::test
