// The standard boxes and file dialogs: French captions, modal results, and
// file filters that match regardless of letter case.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>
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
#include "window/RestoreQuestion.h"

namespace w = q418::window;

namespace {

// Runs `inspect` on the modal widget of type T once it is up (bounded wait).
template <typename T>
void WhenModal(std::function<void(T*)> inspect) {
  // The timer has no parent and outlives this call, because the box only opens after WhenModal has
  // returned. It frees itself with deleteLater on either way out, the box found or the deadline
  // passed.
  auto* poll = new QTimer;
  auto deadline = std::make_shared<QDeadlineTimer>(10000);
  QObject::connect(poll, &QTimer::timeout, [poll, inspect, deadline] {
    // A modal box runs its own event loop, and the timer ticks inside it. That is how `inspect`
    // gets to work while the test body is still blocked in the call that opened the box.
    if (auto* modal = qobject_cast<T*>(QApplication::activeModalWidget())) {
      // Stopped before `inspect` runs, because an inspector may call processEvents, and another
      // tick would then start it a second time on the same dialog.
      poll->stop();
      poll->deleteLater();
      inspect(modal);
    } else if (deadline->hasExpired()) {
      poll->stop();
      poll->deleteLater();
      ADD_FAILURE() << "no modal widget came up";
      // Closing a modal of an unexpected type lets the blocked call return, so the test fails
      // instead of hanging.
      if (QWidget* other = QApplication::activeModalWidget()) other->close();
    }
  });
  // Call WhenModal before the call that opens the box. That call blocks, so a poll started after
  // it would come too late.
  poll->start(10);
}

// Sorted, so the comparison does not depend on the order in which a platform lays out its buttons.
// The ampersand sorts before letters, which puts "&Tous" ahead of "Annuler".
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
    // Capturing locals by reference works because Confirm does not return until the box is closed,
    // so they are still alive when the timer fires.
    WhenModal<QMessageBox>([&](QMessageBox* box) {
      title = box->windowTitle();
      buttons = ButtonTexts(box);
      for (QAbstractButton* b : box->buttons())
        if (b->text() == c.press) b->click();
    });
    // With true as the last argument the box offers all four buttons. Each pass presses one of
    // them and expects the matching code, for instance "&Tous" giving mrAll.
    EXPECT_EQ(prompts->Confirm(nullptr, "Overwrite?", true), c.result);
    EXPECT_EQ(title, "Confirmation");
    EXPECT_EQ(buttons, QStringList({"&Non", "&Oui", "&Tous", "Annuler"}));
  }

  QString title;
  QStringList buttons;
  WhenModal<QMessageBox>([&](QMessageBox* box) {
    title = box->windowTitle();
    buttons = ButtonTexts(box);
    // The warning box has a single button, so the first one is the OK that closes it.
    box->buttons().front()->click();
  });
  prompts->Warning(nullptr, "Time Out");
  EXPECT_EQ(title, "Avertissement");
  EXPECT_EQ(buttons, QStringList{"OK"});

  // A device answer that looks like markup is shown as the text it is.
  Qt::TextFormat format = Qt::AutoText;
  // `format` starts as AutoText, a value the check below rejects, so the test cannot pass unless
  // the inspector really read the box.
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
  // Closing without a button takes the most careful answer the box offers: No for the plain
  // question, Cancel when the last argument is true.
  EXPECT_EQ(prompts->Confirm(nullptr, "Delete?", false), w::mrNo);
  WhenModal<QMessageBox>([&](QMessageBox* box) { box->reject(); });
  EXPECT_EQ(prompts->Confirm(nullptr, "Overwrite?", true), w::mrCancel);
}

TEST(StandardPrompts, OpenDialogFiltersIgnoreLetterCase) {
  QTemporaryDir tmp;
  // Three names carry the q4i ending in different letter cases and must be listed. The other two
  // must be filtered out.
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
    // The lookup needs Qt's own widget dialog, whose list is backed by a QFileSystemModel child.
    auto* model = dialog->findChild<QFileSystemModel*>();
    ASSERT_NE(model, nullptr);
    const QModelIndex root = model->index(tmp.path());
    const QDeadlineTimer deadline(10000);
    // The folder is read in the background; wait until it is complete.
    while (model->rowCount(root) < 3 && !deadline.hasExpired()) QApplication::processEvents();
    // One more round of events lets late changes to the list arrive, so that a row which should
    // have been filtered out would show up in the comparison.
    QApplication::processEvents();
    for (int r = 0; r < model->rowCount(root); ++r)
      shown << model->index(r, 0, root).data().toString();
    // Rows are compared sorted by character code, where capitals come before small letters:
    // "Mixed.Q4i", "PART.Q4I", then "prog.q4i".
    shown.sort();
    if (auto* types = dialog->findChild<QComboBox*>("fileTypeCombo"))
      filterText = types->currentText();
    dialog->reject();
  });
  EXPECT_TRUE(prompts->OpenFiles(nullptr, state).isEmpty());  // cancelled
  EXPECT_EQ(shown, QStringList({"Mixed.Q4i", "PART.Q4I", "prog.q4i"}));
  EXPECT_EQ(filterText, "ISO Files   (*.Q4I)");
}

TEST(StandardPrompts, FolderChooserTakesTheFolderItShowsOnReturn) {
  QTemporaryDir tmp;
  const QString start = tmp.path() + "/backups";
  // The two subfolders give the dialog rows on which the cursor can land. Return must still choose
  // the shown folder itself and not mill-1 or lathe-2.
  QDir(tmp.path()).mkpath("backups/mill-1");
  QDir(tmp.path()).mkpath("backups/lathe-2");
  const auto prompts = w::MakeStandardPrompts();
  struct Case {
    const char* what;
    QString startAt;
    QString expected;
  };
  // A start folder that exists is returned as it is. One that does not exist makes the chooser
  // open on, and return, the home folder.
  const Case cases[] = {{"kept folder", start, start},
                        {"gone folder: home", tmp.path() + "/gone", QDir::homePath()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QString title;
    WhenModal<QFileDialog>([&](QFileDialog* dialog) {
      title = dialog->windowTitle();
      auto* model = dialog->findChild<QFileSystemModel*>();
      const QDeadlineTimer deadline(10000);
      // Let the folder's list fill (and a first row take the cursor) first.
      while (model && model->rowCount(model->index(start)) < 2 && !deadline.hasExpired())
        QApplication::processEvents();
      QApplication::processEvents();
      // The key goes to whatever holds the focus, as it would for a user, and to the dialog itself
      // if nothing does.
      QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : dialog,
                      Qt::Key_Return);
    });
    EXPECT_EQ(prompts->ChooseFolder(nullptr, "Back Up to Folder", c.startAt),
              QDir(c.expected).absolutePath());
    EXPECT_EQ(title, "Back Up to Folder");
  }
}

TEST(StandardPrompts, RestoreQuestionFollowsItsCheckBox) {
  // The counts are files replaced, added and deleted. The two plans differ only in the last one, 0
  // when extra files are kept and 3 when they are deleted.
  w::RestoreQuestion question{"/srv/backups/mill-1",
                              {2, 1, 0, {}},
                              {2, 1, 3, {}},
                              false};
  // Only the keeping plan lacks room, so ticking the box must both change the text and enable
  // Restore.
  question.keepExtra.roomProblem = "needs 40 kb, the device has 10 kb free";
  const auto prompts = w::MakeStandardPrompts();
  QStringList texts;
  // Both flags start as the opposite of what is expected, so an inspector that never ran fails the
  // test.
  bool restoreWhenKeeping = true, restoreWhenDeleting = false;
  WhenModal<QDialog>([&](QDialog* dialog) {
    auto* box = dialog->findChild<QCheckBox*>();
    auto* text = dialog->findChild<QLabel*>();
    QPushButton* restore = nullptr;
    for (auto* b : dialog->findChildren<QPushButton*>())
      if (b->text() == "Restore") restore = b;
    ASSERT_TRUE(box && text && restore);
    EXPECT_EQ(box->text(), w::kDeleteExtraCaption);
    texts << text->text();
    restoreWhenKeeping = restore->isEnabled();
    // The order matters: text and button state are read before and after this click, first for
    // keeping and then for deleting. The final click on Restore works only because the button is
    // enabled by then; click() does nothing on a disabled button.
    box->click();
    texts << text->text();
    restoreWhenDeleting = restore->isEnabled();
    restore->click();
  });
  EXPECT_TRUE(prompts->ConfirmRestore(nullptr, question));
  // ConfirmRestore hands the choice back through the question itself, which went in with false.
  EXPECT_TRUE(question.deleteChosen);
  ASSERT_EQ(texts.size(), 2);
  // A count of 1 gives "1 file", a count of 2 "2 files", and a count of 0 drops its line, so
  // deletions are not mentioned here.
  EXPECT_EQ(texts[0],
            "Restore the Q418 from /srv/backups/mill-1:\n\n2 files on the Q418 will be replaced\n"
            "1 file will be added\n\nNot enough room on the Q418: needs 40 kb, the device has "
            "10 kb free.\nNothing will be sent.");
  EXPECT_EQ(texts[1],
            "Restore the Q418 from /srv/backups/mill-1:\n\n2 files on the Q418 will be replaced\n"
            "1 file will be added\n3 files will be deleted");
  EXPECT_FALSE(restoreWhenKeeping);
  EXPECT_TRUE(restoreWhenDeleting);
}
