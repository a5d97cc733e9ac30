// The standard boxes and file dialogs: French captions, modal results, and
// file filters that match regardless of letter case.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <fstream>
#include <functional>

#include "window/FileManager.h"
#include "window/Prompts.h"

namespace w = q418::window;

namespace {

// Runs `inspect` on the modal widget of type T once it is up (bounded wait).
template <typename T>
void WhenModal(std::function<void(T*)> inspect) {
  auto* poll = new QTimer;
  auto deadline = std::make_shared<QDeadlineTimer>(10000);
  QObject::connect(poll, &QTimer::timeout, [poll, inspect, deadline] {
    if (auto* modal = qobject_cast<T*>(QApplication::activeModalWidget())) {
      poll->stop();
      poll->deleteLater();
      inspect(modal);
    } else if (deadline->hasExpired()) {
      poll->stop();
      poll->deleteLater();
      ADD_FAILURE() << "no modal widget came up";
      if (QWidget* other = QApplication::activeModalWidget()) other->close();
    }
  });
  poll->start(10);
}

QStringList ButtonTexts(const QMessageBox* box) {
  QStringList texts;
  for (const QAbstractButton* b : box->buttons()) texts << b->text();
  texts.sort();
  return texts;
}

}  // namespace

TEST(StandardPrompts, BoxesCarryFrenchCaptionsAndGiveModalResults) {
  const auto prompts = w::MakeStandardPrompts();
  struct Case {
    const char* press;
    int result;
  };
  for (const Case c : {Case{"&Oui", w::mrYes}, Case{"&Non", w::mrNo}, Case{"Annuler", w::mrCancel},
                       Case{"&Tous", w::mrAll}}) {
    SCOPED_TRACE(c.press);
    QString title;
    QStringList buttons;
    WhenModal<QMessageBox>([&](QMessageBox* box) {
      title = box->windowTitle();
      buttons = ButtonTexts(box);
      for (QAbstractButton* b : box->buttons())
        if (b->text() == c.press) b->click();
    });
    EXPECT_EQ(prompts->Confirm(nullptr, "Overwrite?", true), c.result);
    EXPECT_EQ(title, "Confirmation");
    EXPECT_EQ(buttons, QStringList({"&Non", "&Oui", "&Tous", "Annuler"}));
  }

  QString title;
  QStringList buttons;
  WhenModal<QMessageBox>([&](QMessageBox* box) {
    title = box->windowTitle();
    buttons = ButtonTexts(box);
    box->buttons().front()->click();
  });
  prompts->Warning(nullptr, "Time Out");
  EXPECT_EQ(title, "Avertissement");
  EXPECT_EQ(buttons, QStringList{"OK"});

  // A device answer that looks like markup is shown as the text it is.
  Qt::TextFormat format = Qt::AutoText;
  WhenModal<QMessageBox>([&](QMessageBox* box) {
    format = box->textFormat();
    box->buttons().front()->click();
  });
  prompts->Warning(nullptr, "2 - <b>ERR</b> <img src=x>");
  EXPECT_EQ(format, Qt::PlainText);

  WhenModal<QMessageBox>([&](QMessageBox* box) {
    title = box->windowTitle();
    box->reject();  // closed without a button
  });
  EXPECT_EQ(prompts->Confirm(nullptr, "Delete?", false), w::mrNo);
  WhenModal<QMessageBox>([&](QMessageBox* box) { box->reject(); });
  EXPECT_EQ(prompts->Confirm(nullptr, "Overwrite?", true), w::mrCancel);
}

TEST(StandardPrompts, OpenDialogFiltersIgnoreLetterCase) {
  QTemporaryDir tmp;
  for (const char* name : {"prog.q4i", "PART.Q4I", "Mixed.Q4i", "notes.txt", "STEP.Q4U"})
    std::ofstream(tmp.path().toStdString() + "/" + name) << "x";
  const auto prompts = w::MakeStandardPrompts();
  w::FileDialogState state;
  state.filters = w::TFileForm::DialogFilterList(false);
  state.filterPosition = 1;  // "ISO Files   (*.Q4I)"
  state.directory = tmp.path();
  state.allowMultiSelect = true;

  QStringList shown;
  QString filterText;
  WhenModal<QFileDialog>([&](QFileDialog* dialog) {
    auto* model = dialog->findChild<QFileSystemModel*>();
    ASSERT_NE(model, nullptr);
    const QModelIndex root = model->index(tmp.path());
    const QDeadlineTimer deadline(10000);
    // The folder is read in the background; wait until it is complete.
    while (model->rowCount(root) < 3 && !deadline.hasExpired()) QApplication::processEvents();
    QApplication::processEvents();
    for (int r = 0; r < model->rowCount(root); ++r)
      shown << model->index(r, 0, root).data().toString();
    shown.sort();
    if (auto* types = dialog->findChild<QComboBox*>("fileTypeCombo"))
      filterText = types->currentText();
    dialog->reject();
  });
  EXPECT_TRUE(prompts->OpenFiles(nullptr, state).isEmpty());  // cancelled
  EXPECT_EQ(shown, QStringList({"Mixed.Q4i", "PART.Q4I", "prog.q4i"}));
  EXPECT_EQ(filterText, "ISO Files   (*.Q4I)");
}
