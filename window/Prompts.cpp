// The standard boxes and file dialogs. The titles and button captions are the
// platform's French ones; the file dialogs are the toolkit's own (not the
// desktop's) so that their filters match regardless of letter case.
#include "window/Prompts.h"

#include "window/ArchiveFolder.h"
#include "window/RestoreQuestion.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

namespace q418::window {
namespace {

int RunBox(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
           bool yesNo, bool cancelAll) {
  QMessageBox box(icon, title, text, QMessageBox::NoButton, parent);
  // Texts carry device answers and file names: never read as markup.
  box.setTextFormat(Qt::PlainText);
  struct Choice {
    QMessageBox::StandardButton button;
    const char* caption;
    int result;
  };
  const Choice choices[] = {{QMessageBox::Yes, "&Oui", mrYes},
                            {QMessageBox::No, "&Non", mrNo},
                            {QMessageBox::Cancel, "Annuler", mrCancel},
                            {QMessageBox::YesToAll, "&Tous", mrAll},
                            {QMessageBox::Ok, "OK", mrOk}};
  for (const Choice& c : choices) {
    const bool wanted = yesNo ? (c.button == QMessageBox::Yes || c.button == QMessageBox::No ||
                                 (cancelAll && (c.button == QMessageBox::Cancel ||
                                                c.button == QMessageBox::YesToAll)))
                              : c.button == QMessageBox::Ok;
    if (wanted) box.addButton(c.button)->setText(QString::fromUtf8(c.caption));
  }
  const int pressed = box.exec();
  for (const Choice& c : choices)
    if (pressed == c.button) return c.result;
  return yesNo && !cancelAll ? mrNo : mrCancel;
}

// "desc|*.A;*.B" -> a toolkit filter whose shown text is desc and whose
// patterns are *.A *.B (the details part is hidden by the dialog option).
QString ToolkitFilter(const QString& entry) {
  const qsizetype bar = entry.indexOf('|');
  QString patterns = entry.mid(bar + 1);
  patterns.replace(';', ' ');
  return entry.left(bar) + " (" + patterns.simplified() + ")";
}

void SetUp(QFileDialog& dialog, const FileDialogState& state) {
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setOption(QFileDialog::HideNameFilterDetails, true);
  dialog.setOption(QFileDialog::ReadOnly, false);
  // Without QDir::CaseSensitive the name filters ignore letter case.
  dialog.setFilter(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::AllDirs);
  QStringList filters;
  for (const QString& f : state.filters) filters << ToolkitFilter(f);
  dialog.setNameFilters(filters);
  if (state.filterPosition >= 1 && state.filterPosition <= filters.size())
    dialog.selectNameFilter(filters[state.filterPosition - 1]);
  // The toolkit shows a filter's text with its blanks squeezed; the list
  // shows the descriptions exactly as they are written.
  if (auto* types = dialog.findChild<QComboBox*>("fileTypeCombo")) {
    for (int i = 0; i < types->count() && i < state.filters.size(); ++i)
      types->setItemText(i, state.filters[i].left(state.filters[i].indexOf('|')));
  }
  const QFileInfo proposed(state.fileName);
  if (!state.fileName.isEmpty() && state.fileName.contains('/')) {
    dialog.setDirectory(proposed.absolutePath());
  } else if (!state.directory.isEmpty()) {
    dialog.setDirectory(state.directory);
  }
  if (!state.resizable) dialog.setSizeGripEnabled(false);
}

void TakeChoice(const QFileDialog& dialog, FileDialogState& state) {
  if (const auto* types = dialog.findChild<QComboBox*>("fileTypeCombo"))
    if (types->currentIndex() >= 0) state.filterPosition = types->currentIndex() + 1;
  state.directory = dialog.directory().absolutePath();
}

class StandardPrompts final : public Prompts {
 public:
  void Information(QWidget* parent, const QString& text) override {
    RunBox(parent, QMessageBox::Information, "Information", text, false, false);
  }
  void Warning(QWidget* parent, const QString& text) override {
    RunBox(parent, QMessageBox::Warning, "Avertissement", text, false, false);
  }
  int Confirm(QWidget* parent, const QString& text, bool withCancelAndAll) override {
    return RunBox(parent, QMessageBox::Question, "Confirmation", text, true, withCancelAndAll);
  }
  void Error(QWidget* parent, const QString& text) override {
    RunBox(parent, QMessageBox::Critical, QApplication::applicationDisplayName(), text, false,
           false);
  }
  QStringList OpenFiles(QWidget* parent, FileDialogState& state) override {
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(state.allowMultiSelect ? QFileDialog::ExistingFiles
                                              : QFileDialog::ExistingFile);
    SetUp(dialog, state);
    if (dialog.exec() != QDialog::Accepted) return {};
    TakeChoice(dialog, state);
    const QStringList files = dialog.selectedFiles();
    if (!files.isEmpty()) state.fileName = files.front();
    return files;
  }
  bool SaveFile(QWidget* parent, FileDialogState& state) override {
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // The workflow asks about existing files itself.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    SetUp(dialog, state);
    dialog.selectFile(QFileInfo(state.fileName).fileName());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    TakeChoice(dialog, state);
    state.fileName = dialog.selectedFiles().front();
    return true;
  }
  QString ChooseFolder(QWidget* parent, const QString& title, const QString& start) override {
    return RunFolderDialog(parent, title, start);
  }
  bool ConfirmRestore(QWidget* parent, RestoreQuestion& question) override {
    return RunRestoreDialog(parent, question);
  }
};

}  // namespace

std::unique_ptr<Prompts> MakeStandardPrompts() {
  return std::make_unique<StandardPrompts>();
}

}  // namespace q418::window
