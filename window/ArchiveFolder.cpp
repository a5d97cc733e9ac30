#include "window/ArchiveFolder.h"

#include <QDir>
#include <QFileDialog>
#include <QLineEdit>

#include "platform/files/IniFile.h"
#include "window/Prompts.h"
#include "window/Settings.h"

namespace q418::window {
namespace {

constexpr const char* kSection = "Archive";
constexpr const char* kKey = "Folder";

// Without a settings file the choice lasts for the run.
QString& FolderOfThisRun() {
  static QString folder;
  return folder;
}

}  // namespace

QString LastArchiveFolder() {
  if (!HasSettingsFile()) return FolderOfThisRun();
  const platform::IniFile ini(SettingsPath());
  return QString::fromStdString(ini.ReadString(kSection, kKey, {}));
}

void KeepArchiveFolder(const QString& folder) {
  const QString absolute = QDir(folder).absolutePath();
  FolderOfThisRun() = absolute;
  if (!HasSettingsFile()) return;
  platform::IniFile ini(SettingsPath());
  ini.WriteString(kSection, kKey, absolute.toStdString());
}

QString ChooseArchiveFolder(QWidget* parent, Prompts& prompts, const QString& title) {
  const QString chosen = prompts.ChooseFolder(parent, title, LastArchiveFolder());
  if (chosen.isEmpty()) return {};
  KeepArchiveFolder(chosen);
  return QDir(chosen).absolutePath();
}

QString RunFolderDialog(QWidget* parent, const QString& title, const QString& start) {
  QFileDialog dialog(parent, title);
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  const QString at = !start.isEmpty() && QDir(start).exists() ? start : QDir::homePath();
  dialog.setDirectory(at);
  // The name field starts empty and keeps the focus: Return then takes the
  // folder shown. A name in it (a highlighted sub-folder) would be taken instead.
  if (auto* name = dialog.findChild<QLineEdit*>("fileNameEdit")) {
    name->clear();
    name->setFocus();
  }
  if (dialog.exec() != QDialog::Accepted) return {};
  const QStringList chosen = dialog.selectedFiles();
  return chosen.isEmpty() ? QString() : QDir(chosen.front()).absolutePath();
}

}  // namespace q418::window
