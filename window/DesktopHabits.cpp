// What users of other desktop programs try first: F5 refreshes, Delete
// deletes the selected files, Enter or a double click gets them, and files
// dropped from a file manager onto the list are sent. Each acts only while
// its command is enabled, exactly like its button: the handlers check that.
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>

#include "window/FileFormState.h"

namespace q418::window {
namespace {

// The local files (not folders) among dropped URLs.
QStringList LocalFiles(const QMimeData* data) {
  QStringList files;
  if (data == nullptr || !data->hasUrls()) return files;
  for (const QUrl& url : data->urls()) {
    if (!url.isLocalFile()) continue;
    const QString path = url.toLocalFile();
    if (QFileInfo(path).isFile()) files << path;
  }
  return files;
}

// Takes drag-and-drop events of the list's viewport for the window.
class DropToSend : public QObject {
 public:
  DropToSend(TFileForm* form, QWidget* target) : QObject(target), form_(form) {
    target->setAcceptDrops(true);
    target->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::DragEnter:
      case QEvent::DragMove: {
        auto* drag = static_cast<QDropEvent*>(event);
        if (form_->SendCmd->isEnabled() && !LocalFiles(drag->mimeData()).isEmpty())
          drag->acceptProposedAction();
        else
          drag->ignore();
        return true;
      }
      case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        const QStringList files = LocalFiles(drop->mimeData());
        if (files.isEmpty() || !form_->SendCmd->isEnabled()) {
          drop->ignore();
          return true;
        }
        drop->acceptProposedAction();
        // The send pumps events for a long time; the file manager that
        // dragged the files is told of the finished drop first.
        QTimer::singleShot(0, form_, [form = form_, files] { form->DropFilesClick(files); });
        return true;
      }
      default:
        return QObject::eventFilter(watched, event);
    }
  }

 private:
  TFileForm* form_;
};

}  // namespace

void TFileForm::BuildDesktopHabits() {
  // Each key acts only while the button of its command is enabled: the
  // guards of the handlers (such as "Please init communication") must not
  // speak up while another command runs.
  const auto onlyWhileEnabled = [this](QPushButton* button, void (TFileForm::*handler)()) {
    return [this, button, handler] {
      if (button->isEnabled()) Guarded([&] { (this->*handler)(); });
    };
  };
  const auto key = [&](const QKeySequence& keys, QWidget* scope, QPushButton* button,
                       void (TFileForm::*handler)()) {
    auto* shortcut = new QShortcut(keys, scope);
    shortcut->setContext(scope == this ? Qt::WindowShortcut : Qt::WidgetWithChildrenShortcut);
    connect(shortcut, &QShortcut::activated, this, onlyWhileEnabled(button, handler));
  };
  key(QKeySequence(Qt::Key_F5), this, RefreshCmd, &TFileForm::RefreshCmdClick);
  key(QKeySequence(Qt::Key_Delete), DirList, DelCmd, &TFileForm::DelCmdClick);
  key(QKeySequence(Qt::Key_Return), DirList, GetCmd, &TFileForm::GetCmdClick);
  key(QKeySequence(Qt::Key_Enter), DirList, GetCmd, &TFileForm::GetCmdClick);
  connect(DirList, &QTreeWidget::itemDoubleClicked, this,
          onlyWhileEnabled(GetCmd, &TFileForm::GetCmdClick));
  new DropToSend(this, DirList->viewport());
}

void TFileForm::DropFilesClick(const QStringList& files) {
  // Reached from a queued call, not a signal: guarded here.
  Guarded([&] {
    if (!SendCmd->isEnabled()) return;
    DisableCommands();
    SendFiles(files);
    EnableCommands();
  });
}

}  // namespace q418::window
