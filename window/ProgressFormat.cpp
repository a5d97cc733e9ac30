/*
 * Turns a transfer snapshot or a job report into display strings and bar percentages, without
 * touching a widget. The caption lists and the text lists are matched by position alone, so a line
 * added, removed or moved in one must be changed the same way in the other. Zero sizes, rates and
 * times are caught before they can become divisors.
 */
#include "window/ProgressFormat.h"

#include "window/DeviceText.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace q418::window {

QStringList ProgressCaptions() {
  return {"Protocol:",
          "Block check:",
          "File name:",
          "File size:",
          "Block size:",
          "Total Blocks:",
          "Bytes transferred:",
          "Bytes remaining:",
          "Blocks transferred:",
          "Blocks remaining:",
          "Block errors:",
          "Total errors:",
          "Estimated time:",
          "Elapsed time:",
          "Remaining time:",
          "Throughput:",
          "Efficiency:",
          "Kermit windows:",
          "Status:"};
}

QStringList JobCaptions() {
  return {"Job file:", "Job file name:", "Job bytes:", "Job time left:"};
}

namespace {

// "N", "N of T" or "N of about T": a size the job does not know is not shown
// as 0, and one taken from the previous backup is marked as an estimate.
QString BytesOf(std::int64_t done, const archive::ByteCount& total) {
  QString text = QString::number(done);
  if (total.Known())
    text += (total.estimate ? " of about " : " of ") + QString::number(*total.bytes);
  return text;
}

}  // namespace

QStringList FormatJobProgress(const archive::JobProgress& p) {
  const QString file =
      p.fileCount == 0 ? QString()
                       : QString::number(p.fileIndex) + " of " + QString::number(p.fileCount);
  const QString left = p.timeLeft ? TimeText(p.timeLeft->count()).trimmed() : QString("unknown");
  return {file, FromDevice(p.deviceName), BytesOf(p.jobBytesDone, p.jobBytes), left};
}

std::optional<int> JobPercent(const archive::JobProgress& p) {
  const auto& total = p.jobBytes.bytes;
  if (!total || *total <= 0) return std::nullopt;
  // A job 1500 bytes in against 1200 gives no percentage if 1200 was an estimate, and 100 if it
  // was the real size.
  if (p.jobBytesDone > *total) {
    if (p.jobBytes.estimate) return std::nullopt;
    return 100;
  }
  // Multiplying first keeps the integer division from yielding 0 for a part of the total; the
  // result rounds down, so 999 of 1000 is 99.
  return static_cast<int>(std::max<std::int64_t>(0, p.jobBytesDone) * 100 / *total);
}

QString TimeText(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  // Minutes do not roll over into hours: 125 seconds give 2:05 and 3600 give 60:00. From 1000
  // minutes on, the text grows past six characters.
  const QString text =
      QString::number(seconds / 60) + ":" + QString::number(seconds % 60).rightJustified(2, '0');
  return text.rightJustified(6, ' ');
}

QString ShortFileName(const std::string& path) {
  QString name = QString::fromStdString(path);
  // lastIndexOf() gives -1 for a missing separator, so the larger value is the last one of either
  // kind, and -1 means the path is already a bare name.
  const qsizetype slash = std::max(name.lastIndexOf('/'), name.lastIndexOf('\\'));
  if (slash >= 0) name = name.mid(slash + 1);
  if (name.size() > 18) name = name.left(18) + "...";
  return name;
}

ProgressValues FormatProgress(const platform::TransferSnapshot& s) {
  const std::int64_t block = s.blockSize;
  const auto div = [block](std::int64_t n) { return block == 0 ? std::int64_t{0} : n / block; };
  // The clock runs at 18.2 ticks a second. Bytes before initialPosition are left out of the rate:
  // 9600 further bytes in 182 ticks, or 10 seconds, are 960 CPS.
  const double cps = s.elapsedTicks == 0 ? 0.0
                                         : static_cast<double>(s.bytesDone - s.initialPosition) /
                                               (static_cast<double>(s.elapsedTicks) / 18.2);
  // Counts ten line bits per character, so 9600 bps allows 960 CPS and a measured 480 CPS is 50%.
  const std::int64_t lineCps = s.lineBps / 10;
  const double efficiency = lineCps == 0 ? 0.0 : cps / static_cast<double>(lineCps) * 100.0;
  char throughput[64];
  std::snprintf(throughput, sizeof throughput, "%5.0f CPS", cps);
  char eff[64];
  std::snprintf(eff, sizeof eff, "%3.0f%%", efficiency);
  const std::int64_t elapsedSeconds = s.elapsedTicks * 10 / 182;

  ProgressValues v;
  // Total and transferred blocks round down, remaining blocks round up: with 128-byte blocks a
  // 300-byte file counts as 2 blocks, but 300 bytes left count as (300 + 127) / 128 = 3.
  v.texts << QString::fromStdString(s.protocolName) << QString::fromStdString(s.blockCheckName)
          << ShortFileName(s.fileName) << QString::number(s.fileBytes) << QString::number(block)
          << QString::number(div(s.fileBytes)) << QString::number(s.bytesDone)
          << QString::number(s.bytesLeft) << QString::number(div(s.bytesDone))
          << QString::number(block == 0 ? 0 : div(s.bytesLeft + block - 1))
          << QString::number(s.blockErrors) << QString::number(s.totalErrors)
          << TimeText(s.estimatedSeconds) << TimeText(elapsedSeconds)
          << TimeText(s.remainingSeconds) << QString::fromLatin1(throughput)
          << QString::fromLatin1(eff) << "0" << QString::fromStdString(s.statusText);
  // The fill of the last block takes BytesDone past the size; the bar stops at 100.
  v.percent =
      s.fileBytes == 0
          ? 0
          : static_cast<int>(std::clamp<long>(std::lround(static_cast<double>(s.bytesDone) * 100.0 /
                                                          static_cast<double>(s.fileBytes)),
                                              0, 100));
  return v;
}

}  // namespace q418::window
