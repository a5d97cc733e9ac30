// The figures of the "Protocol Status" window, computed from one transfer
// snapshot. Kept apart from the widget so the arithmetic and formats can be
// checked without a display.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

#include "archive/JobObserver.h"
#include "platform/ProgressDisplay.h"

namespace q418::window {

// Captions in display order; ProgressValues returns one text per caption.
QStringList ProgressCaptions();

struct ProgressValues {
  QStringList texts;  // same order as ProgressCaptions()
  int percent = 0;    // the progress bar, 0..100
};

ProgressValues FormatProgress(const platform::TransferSnapshot& s);

// The whole job's part of the window during a backup or a restore: captions
// in display order, and one text per caption for a progress report.
QStringList JobCaptions();
QStringList FormatJobProgress(const archive::JobProgress& p);
// The progress bar during a job, 0..100: the job's bytes against its size,
// an estimate from the previous backup too. Nullopt (a busy bar) while the
// size is unknown, or once the job has passed its estimate: a get's own size
// is unknown, so a bar of the transfer would read 0% through a backup.
std::optional<int> JobPercent(const archive::JobProgress& p);

// Minutes ":" two-digit seconds, right-aligned in six characters.
QString TimeText(std::int64_t seconds);
// The file name without its folder, cut to 18 characters plus "...".
QString ShortFileName(const std::string& path);

}  // namespace q418::window
