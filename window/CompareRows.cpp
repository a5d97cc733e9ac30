/*
 * Turns the result of a compare into the words, marks and questions of the compare view. Most of
 * it depends on a row's status alone: the status picks the word and picture, decides whether a row
 * can be fetched or sent, and tells whether a transfer would replace a file. The window calls
 * these functions each time it draws a row, enables a button or asks before a job, and they keep
 * no state between calls.
 */
#include "window/CompareRows.h"

#include <QStringList>
#include <array>

#include "window/DeviceText.h"

namespace q418::window {

// Failed shares its branch with default, so a value outside the enum reads "Failed" and does not
// pass for a match.
QString StatusText(CompareStatus status) {
  switch (status) {
    case CompareStatus::Same:
      return "Same";
    case CompareStatus::Changed:
      return "Changed";
    case CompareStatus::OnlyOnDevice:
      return "Only on the Q418";
    case CompareStatus::OnlyInFolder:
      return "Only in the folder";
    case CompareStatus::Failed:
    default:
      return "Failed";
  }
}

StatusPicture StatusPictureOf(CompareStatus status) {
  switch (status) {
    case CompareStatus::Same:
      return StatusPicture::Same;
    case CompareStatus::Changed:
      return StatusPicture::Changed;
    case CompareStatus::OnlyOnDevice:
      return StatusPicture::OnlyOnDevice;
    case CompareStatus::OnlyInFolder:
      return StatusPicture::OnlyInFolder;
    case CompareStatus::Failed:
    default:
      return StatusPicture::Failed;
  }
}

// A failed row is on both sides (its fetch failed): either button may retry.
bool CanGet(CompareStatus status) {
  return status == CompareStatus::Changed || status == CompareStatus::OnlyOnDevice ||
         status == CompareStatus::Failed;
}

// The mirror of CanGet: a file only in the folder can be sent but not fetched, and a Same row
// qualifies for neither.
bool CanSend(CompareStatus status) {
  return status == CompareStatus::Changed || status == CompareStatus::OnlyInFolder ||
         status == CompareStatus::Failed;
}

QString FileCount(std::size_t n) {
  return QString::number(n) + (n == 1 ? " file" : " files");
}

namespace {

QString Bytes(const std::optional<std::int64_t>& bytes) {
  return bytes ? QString::number(*bytes) + " bytes" : QString("an unknown size");
}

}  // namespace

QString NoteFor(const archive::CompareRow& row) {
  const QString name = FromDevice(row.deviceName);
  switch (row.status) {
    case CompareStatus::Same:
      return name + " is the same in the folder and on the Q418.";
    case CompareStatus::Changed:
      // The view asks for this note when a changed row has no line diff, so the sizes are what is
      // left to show. A size that is not known reads "an unknown size".
      return name + " differs: the folder's file has " + Bytes(row.folderBytes) + ", the Q418's " +
             Bytes(row.deviceBytes) + ". It is not a text program, so no lines are shown.";
    case CompareStatus::OnlyOnDevice:
      return name + " is on the Q418 only. \"Get from Q418\" adds it to the folder.";
    case CompareStatus::OnlyInFolder:
      return name + " is in the folder only. \"Send to Q418\" adds it to the Q418.";
    case CompareStatus::Failed:
    default:
      return name + " could not be compared: " + MessageText(row.message);
  }
}

QString GetQuestion(const std::vector<const archive::CompareRow*>& rows, const QString& folder) {
  std::size_t replaced = 0;
  // Adds 1 for each row that is not only on the Q418. Of three rows, Changed, Failed and
  // OnlyOnDevice, two count as replaced.
  for (const auto* row : rows) replaced += row->status != CompareStatus::OnlyOnDevice;
  QString text = "Get " + FileCount(rows.size()) + " from the Q418 into " + folder + "?";
  if (replaced > 0)
    text += "\r\n" + FileCount(replaced) + " of the folder will be replaced by the Q418's version.";
  return text;
}

QString SendQuestion(const std::vector<const archive::CompareRow*>& rows) {
  std::size_t replaced = 0;
  for (const auto* row : rows) replaced += row->status != CompareStatus::OnlyInFolder;
  QString text = "Send " + FileCount(rows.size()) + " of the folder to the Q418?";
  if (replaced > 0)
    text += "\r\n" + FileCount(replaced) + " on the Q418 will be replaced by the folder's version.";
  return text;
}

QString SummaryText(const std::vector<CompareStatus>& statuses) {
  if (statuses.empty()) return "No files in the folder or on the Q418";
  // Fixes the order of the parts, whatever the order of the rows. Changed, Same, Same gives "3
  // files: 2 same, 1 changed". A new status must be added here too, or it would count in the total
  // without a part of its own.
  constexpr std::array kOrder{CompareStatus::Same, CompareStatus::Changed,
                              CompareStatus::OnlyOnDevice, CompareStatus::OnlyInFolder,
                              CompareStatus::Failed};
  QStringList parts;
  for (CompareStatus status : kOrder) {
    std::size_t n = 0;
    for (CompareStatus s : statuses) n += s == status;
    if (n == 0) continue;
    QString word = StatusText(status);
    word[0] = word[0].toLower();  // "only on the Q418" keeps its capitals
    parts << QString::number(n) + " " + word;
  }
  return FileCount(statuses.size()) + ": " + parts.join(", ");
}

}  // namespace q418::window
