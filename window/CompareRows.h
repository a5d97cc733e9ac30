// What the compare view shows of a compared file, apart from the widgets:
// the status words and marks, the note shown where there is no diff, which
// rows each button acts on, the question asked before it acts, and the
// summary line. Pure functions, so that the texts are checked without a
// device.
#pragma once

#include <QString>
#include <string>
#include <vector>

#include "archive/JobObserver.h"
#include "window/Pictures.h"

namespace q418::window {

using CompareStatus = archive::CompareRow::Status;

// One row of the view: the compare's row and the content text of the file,
// the listing's for a file on the Q418, else the manifest's (device bytes).
struct CompareEntry {
  archive::CompareRow row;
  std::string content;
};

QString StatusText(CompareStatus status);  // "Same", "Changed", "Only on the Q418", ...
StatusPicture StatusPictureOf(CompareStatus status);

// "Get from Q418" acts on rows the Q418 holds that are not already the same;
// "Send to Q418" on rows the folder holds that are not already the same.
bool CanGet(CompareStatus status);
bool CanSend(CompareStatus status);

// What the diff pane shows for a row without a line diff.
QString NoteFor(const archive::CompareRow& row);

// The one question before a Get from Q418 or a Send to Q418 of these rows.
QString GetQuestion(const std::vector<const archive::CompareRow*>& rows, const QString& folder);
QString SendQuestion(const std::vector<const archive::CompareRow*>& rows);

// "12 files: 9 same, 1 changed, 1 only on the Q418, 1 only in the folder".
QString SummaryText(const std::vector<CompareStatus>& statuses);

// "1 file", "3 files".
QString FileCount(std::size_t n);

}  // namespace q418::window
