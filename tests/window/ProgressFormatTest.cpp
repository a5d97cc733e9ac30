// The "Protocol Status" figures and the window's show / refresh / hide cycle.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMainWindow>
#include <QPushButton>

#include "window/ProgressFormat.h"
#include "window/ProtocolStatus.h"

#include <chrono>
#include <optional>

namespace w = q418::window;
using q418::platform::ProgressPhase;
using q418::platform::TransferSnapshot;

namespace {

// The figures agree with each other, so the expected texts can be worked out by hand: 3072 bytes
// are three blocks of 1024, and 3072 + 6928 = 10000. The time fields are independent of these and
// serve to check the formatting alone.
TransferSnapshot MidTransfer() {
  TransferSnapshot s;
  s.protocolName = "Xmodem1K";
  s.blockCheckName = "Crc16";
  s.fileName = "/home/op/programs/LONGPROGRAMNAME123.Q4I";
  s.fileBytes = 10000;
  s.blockSize = 1024;
  s.bytesDone = 3072;
  s.bytesLeft = 6928;
  s.blockErrors = 1;
  s.totalErrors = 4;
  s.estimatedSeconds = 65;
  // Ticks run at 18.2 a second, so 182 / 18.2 = 10.
  s.elapsedTicks = 182;  // 10 s
  s.remainingSeconds = 605;
  s.initialPosition = 0;
  s.lineBps = 115200;
  s.statusText = "Transfer ok";
  return s;
}

// Finds a text by its caption, as captions and texts are parallel lists. A caption that is not in
// the list gives a marker text, so a misspelt one fails with a readable difference; value() gives
// an empty string if the texts are too few.
QString Value(const w::ProgressValues& v, const char* caption) {
  const qsizetype i = w::ProgressCaptions().indexOf(caption);
  return i < 0 ? QString("<no caption>") : v.texts.value(i);
}

}  // namespace

TEST(ProgressFormat, FiguresOfARunningTransfer) {
  const w::ProgressValues v = w::FormatProgress(MidTransfer());
  ASSERT_EQ(v.texts.size(), w::ProgressCaptions().size());
  // Total Blocks drops the part block, 10000 / 1024 = 9.77 giving 9, while the remaining 6928 /
  // 1024 = 6.77 counts as 7. The line carries 115200 / 10 = 11520 characters a second, so 307.2 of
  // them is 2.67 percent, shown as 3.
  const std::pair<const char*, const char*> expected[] = {
      {"Protocol:", "Xmodem1K"},
      {"Block check:", "Crc16"},
      {"File name:", "LONGPROGRAMNAME123..."},
      {"File size:", "10000"},
      {"Block size:", "1024"},
      {"Total Blocks:", "9"},
      {"Bytes transferred:", "3072"},
      {"Bytes remaining:", "6928"},
      {"Blocks transferred:", "3"},
      {"Blocks remaining:", "7"},
      {"Block errors:", "1"},
      {"Total errors:", "4"},
      {"Estimated time:", "  1:05"},
      {"Elapsed time:", "  0:10"},
      {"Remaining time:", " 10:05"},
      {"Throughput:", "  307 CPS"},  // 3072 bytes in 10 s
      {"Efficiency:", "  3%"},       // 307.2 of 11520 cps
      {"Kermit windows:", "0"},
      {"Status:", "Transfer ok"},
  };
  for (const auto& [caption, text] : expected) {
    SCOPED_TRACE(caption);
    EXPECT_EQ(Value(v, caption), QString(text));
  }
  EXPECT_EQ(v.percent, 31);  // 30.72 rounded
}

TEST(ProgressFormat, ZeroGuardsAtTheStart) {
  // Without a block size, an elapsed time or a line speed, the figures that divide by them must
  // come out as 0.
  TransferSnapshot s;  // nothing known yet
  s.fileName = "SHORT.Q4I";
  const w::ProgressValues v = w::FormatProgress(s);
  EXPECT_EQ(Value(v, "File name:"), "SHORT.Q4I");
  EXPECT_EQ(Value(v, "Total Blocks:"), "0");
  EXPECT_EQ(Value(v, "Blocks transferred:"), "0");
  EXPECT_EQ(Value(v, "Blocks remaining:"), "0");
  EXPECT_EQ(Value(v, "Throughput:"), "    0 CPS");
  EXPECT_EQ(Value(v, "Efficiency:"), "  0%");
  EXPECT_EQ(Value(v, "Elapsed time:"), "  0:00");
  EXPECT_EQ(v.percent, 0);
}

TEST(ProgressFormat, TimeTextAndShortNames) {
  // Minutes are padded to three places and never carried into hours, so 3600 seconds reads 60:00.
  // Larger values widen the text instead of being cut: 6000000 / 60 = 100000 minutes.
  const std::pair<std::int64_t, const char*> times[] = {
      {0, "  0:00"}, {59, "  0:59"}, {61, "  1:01"}, {3600, " 60:00"}, {6000000, "100000:00"}};
  for (const auto& [seconds, text] : times) EXPECT_EQ(w::TimeText(seconds), QString(text));
  EXPECT_EQ(w::ShortFileName("EIGHTEENCHARS1.Q4I"), "EIGHTEENCHARS1.Q4I");  // exactly 18
  // The folder is removed before the length is judged. The 19 characters left are one too many, so
  // the first 18 stay and three dots follow, 21 in all.
  EXPECT_EQ(w::ShortFileName("/a/b/NINETEENCHARS12.Q4I"), "NINETEENCHARS12.Q4...");
}

TEST(ProtocolStatusWindow, ShownCentredRefreshedHiddenAndCancels) {
  QMainWindow owner;
  owner.setGeometry(100, 100, 600, 400);
  owner.show();
  w::TProtocolStatus status(&owner);
  int cancels = 0;
  status.onCancel = [&cancels] { ++cancels; };
  EXPECT_EQ(status.windowTitle(), "Protocol Status");
  EXPECT_FALSE(status.isVisible());

  TransferSnapshot s = MidTransfer();
  status.UpdateDisplay(s, ProgressPhase::First);
  EXPECT_TRUE(status.isVisible());
  EXPECT_FALSE(status.isModal());
  // A few pixels are allowed, since centring halves odd sizes.
  EXPECT_LE((status.frameGeometry().center() - owner.frameGeometry().center()).manhattanLength(),
            4);
  EXPECT_EQ(status.ValueText("Bytes transferred:"), "3072");

  // Ten full blocks are 10 * 1024 = 10240 bytes for a file of 10000. The byte count shows what was
  // transferred, but the bar stops at 100 instead of 102.
  s.bytesDone = 10240;
  s.bytesLeft = 0;
  status.UpdateDisplay(s, ProgressPhase::Update);
  EXPECT_EQ(status.ValueText("Bytes transferred:"), "10240");
  EXPECT_EQ(status.ProgressPercent(), 100);  // the filled last block is past the size

  status.CancelButton()->click();
  EXPECT_EQ(cancels, 1);
  // The last phase hides the window, where the first one showed it.
  status.UpdateDisplay(s, ProgressPhase::Last);
  EXPECT_FALSE(status.isVisible());
}

TEST(ProgressFormat, JobFiguresNeverShowAnUnknownTotal) {
  using q418::archive::ByteCount;
  using q418::archive::JobProgress;
  // The total is a size that may be absent, with a flag that marks it as an estimate. Without a
  // size the text gives the bytes done alone, and a missing time reads as unknown.
  struct Case {
    const char* what;
    ByteCount total;
    std::optional<std::chrono::seconds> left;
    const char* bytes;
    const char* timeLeft;
  };
  const Case cases[] = {
      {"known", {40000, false}, std::chrono::seconds(75), "12000 of 40000", "1:15"},
      {"estimate", {40000, true}, std::chrono::seconds(5), "12000 of about 40000", "0:05"},
      {"unknown", {std::nullopt, false}, std::nullopt, "12000", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JobProgress p;
    p.fileIndex = 3;
    p.fileCount = 12;
    // The name holds one byte per character; C9 must come out as the letter É and not as broken
    // UTF-8.
    p.deviceName = "CAF\xC9.Q4I";
    p.jobBytesDone = 12000;
    p.jobBytes = c.total;
    p.timeLeft = c.left;
    EXPECT_EQ(w::FormatJobProgress(p),
              QStringList({"3 of 12", QString::fromUtf8("CAFÉ.Q4I"), c.bytes, c.timeLeft}));
  }
  EXPECT_EQ(w::FormatJobProgress(JobProgress{}).front(), "");  // no file count yet
}

// The bar of a job: a share of its size, busy (nullopt) where there is none.
TEST(ProgressFormat, JobBarIsTheJobsShareOrBusy) {
  using q418::archive::ByteCount;
  struct Case {
    const char* what;
    std::int64_t done;
    ByteCount total;
    std::optional<int> percent;
  };
  // The share is done / total, 12000 / 40000 = 30 percent. Past its total the two kinds part: a
  // known size stays at 100, since block fill explains the excess, while an estimate has proved
  // too low and the bar turns busy. A total of 0 offers no share either, and must not be divided
  // by.
  const Case cases[] = {
      {"known size", 12000, {40000, false}, 30},
      {"estimate", 12000, {40000, true}, 30},
      {"estimate reached", 40000, {40000, true}, 100},
      {"estimate passed", 40001, {40000, true}, std::nullopt},
      {"known size, fill past it", 40100, {40000, false}, 100},
      {"unknown size", 12000, {std::nullopt, false}, std::nullopt},
      {"unknown size, nothing yet", 0, {std::nullopt, false}, std::nullopt},
      {"only empty files", 0, {0, true}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    q418::archive::JobProgress p;
    p.jobBytesDone = c.done;
    p.jobBytes = c.total;
    EXPECT_EQ(w::JobPercent(p), c.percent);
  }
}

TEST(ProtocolStatusWindow, AJobKeepsTheWindowUpBetweenTransfersAndCancelsBoth) {
  QMainWindow owner;
  owner.setGeometry(100, 100, 600, 400);
  owner.show();
  w::TProtocolStatus status(&owner);
  int transferCancels = 0, jobCancels = 0;
  status.onCancel = [&] { ++transferCancels; };
  // Measured before the job begins, as the reference for the growth now and for the return to the
  // old height after EndJob.
  const QSize plain = status.size();

  status.BeginJob("Back Up to Folder");
  EXPECT_TRUE(status.isVisible());
  EXPECT_EQ(status.windowTitle(), "Back Up to Folder");
  EXPECT_GT(status.height(), plain.height());  // room for the job's lines
  status.onJobCancel = [&] { ++jobCancels; };
  q418::archive::JobProgress p;
  p.fileIndex = 1;
  p.fileCount = 2;
  p.deviceName = "A.Q4I";
  status.UpdateJob(p);
  EXPECT_EQ(status.ValueText("Job file:"), "1 of 2");
  EXPECT_EQ(status.ValueText("Job file name:"), "A.Q4I");
  EXPECT_TRUE(status.ProgressBusy());  // no size known for the job

  // A transfer's own figures leave the job's bar alone.
  p.jobBytesDone = 500;
  // 500 of 2000 is 25 percent, whereas MidTransfer alone would give 31, so the bar shows which of
  // the two drives it.
  p.jobBytes = {2000, true};
  status.UpdateJob(p);
  status.UpdateDisplay(MidTransfer(), ProgressPhase::First);
  EXPECT_FALSE(status.ProgressBusy());
  EXPECT_EQ(status.ProgressPercent(), 25);
  // Outside a job this phase hides the window; during one it must stay up until EndJob.
  status.UpdateDisplay(MidTransfer(), ProgressPhase::Last);
  EXPECT_TRUE(status.isVisible());  // between two files of the job

  // One click has to stop both the running transfer and the job, or the job would go on with its
  // next file.
  status.CancelButton()->click();
  EXPECT_EQ(jobCancels, 1);
  EXPECT_EQ(transferCancels, 1);

  status.EndJob();
  EXPECT_FALSE(status.isVisible());
  EXPECT_FALSE(status.ProgressBusy());
  EXPECT_EQ(status.windowTitle(), "Protocol Status");
  EXPECT_EQ(status.height(), plain.height());
  // The test leaves onJobCancel as it set it, so the unchanged count shows that EndJob cut the job
  // off from the button.
  status.CancelButton()->click();  // a plain transfer again: the job is not told
  EXPECT_EQ(jobCancels, 1);
  EXPECT_EQ(transferCancels, 2);
}
