// The backup folder of the archive commands (back up, compare, restore): the
// last one used, kept as [Archive] Folder= in the settings file, and the
// chooser that asks for the next one.
#pragma once

#include <QString>

class QWidget;

namespace q418::window {

class Prompts;

// The folder last chosen (absolute), or empty when none was kept.
QString LastArchiveFolder();
// Keeps folder, made absolute, as the last one used: in the settings file when
// there is one (its other keys stay as they are), else for this run only.
// Throws platform::EIniWrite when the file cannot be written.
void KeepArchiveFolder(const QString& folder);

// Asks for a folder through the operator's prompts, starting at the last one
// used; keeps and returns the choice (absolute), or empty when cancelled.
QString ChooseArchiveFolder(QWidget* parent, Prompts& prompts, const QString& title);

// The toolkit's folder dialog, opened at start (or the home folder when it is
// empty or gone). Return accepts the folder the dialog shows, not a sub-folder
// that happens to be highlighted. Empty when cancelled.
QString RunFolderDialog(QWidget* parent, const QString& title, const QString& start);

}  // namespace q418::window
