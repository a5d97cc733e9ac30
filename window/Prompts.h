// The operator's answers: message boxes and file dialogs behind one small
// interface, so that the workflows can be driven by tests that answer in place
// of a person. MakeStandardPrompts() gives the real boxes and dialogs with the
// French titles and button captions of the platform.
#pragma once

#include <QString>
#include <QStringList>
#include <memory>

class QWidget;

namespace q418::window {

struct RestoreQuestion;

// Modal results, as the workflows compare them.
enum ModalResult : int { mrOk = 1, mrCancel = 2, mrYes = 6, mrNo = 7, mrAll = 8 };

// What a file dialog keeps between showings, and what it is set up with.
struct FileDialogState {
  QStringList filters;     // "<description>|<pattern;pattern>" per entry, 1-based positions
  int filterPosition = 1;  // 1-based; updated to the operator's choice
  QString fileName;        // proposed name; set to the (first) chosen full path
  QString directory;       // initial folder when fileName has none
  bool allowMultiSelect = false;
  bool hideReadOnly = true;
  bool resizable = true;
};

class Prompts {
 public:
  virtual ~Prompts() = default;
  // Information box, one OK button.
  virtual void Information(QWidget* parent, const QString& text) = 0;
  // Warning box, one OK button.
  virtual void Warning(QWidget* parent, const QString& text) = 0;
  // Confirmation box with Yes/No, or with Yes/No/Cancel/All; returns the
  // modal result (closing the box counts as Cancel, or No without Cancel).
  virtual int Confirm(QWidget* parent, const QString& text, bool withCancelAndAll) = 0;
  // The toolkit's default error box for an exception that left a handler;
  // text already carries its final full stop.
  virtual void Error(QWidget* parent, const QString& text) = 0;
  // File-open dialog; returns the chosen full paths, empty when cancelled.
  virtual QStringList OpenFiles(QWidget* parent, FileDialogState& state) = 0;
  // File-save dialog; false when cancelled, else state.fileName is the path.
  virtual bool SaveFile(QWidget* parent, FileDialogState& state) = 0;
  // Folder dialog opened at start; the chosen folder, empty when cancelled.
  // Without an answer of its own a Prompts cancels.
  virtual QString ChooseFolder(QWidget* /*parent*/, const QString& /*title*/,
                               const QString& /*start*/) {
    return {};
  }
  // The question before a restore (window/RestoreQuestion.h); true to go on,
  // with question.deleteExtra set to the operator's choice. Without an
  // answer of its own a Prompts declines.
  virtual bool ConfirmRestore(QWidget* /*parent*/, RestoreQuestion& /*question*/) {
    return false;
  }
};

std::unique_ptr<Prompts> MakeStandardPrompts();

}  // namespace q418::window
