/*
 * Turns the worked-out figures of a restore into text and asks the user to confirm them.
 * RunRestoreDialog shows the caller's RestoreQuestion and writes the check box back into
 * deleteChosen; Chosen() then picks the figures for the text, the button and the result alike. The
 * caller's object is thus both proposal and answer, and it changes with each tick, even when the
 * dialog is cancelled afterwards.
 */
#include "window/RestoreQuestion.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace q418::window {
namespace {

QString Files(int n) {
  return QString::number(n) + (n == 1 ? " file" : " files");
}

}  // namespace

QString RestoreQuestionText(const RestoreQuestion& question) {
  const RestoreChoice& c = question.Chosen();
  QString text = "Restore the Q418 from " + question.folder + ":\n\n" + Files(c.replaced) +
                 " on the Q418 will be replaced\n" + Files(c.added) + " will be added";
  if (question.deleteChosen) text += "\n" + Files(c.deleted) + " will be deleted";
  if (!c.roomProblem.isEmpty())
    text += "\n\nNot enough room on the Q418: " + c.roomProblem + ".\nNothing will be sent.";
  return text;
}

bool RunRestoreDialog(QWidget* parent, RestoreQuestion& question) {
  QDialog dialog(parent);
  dialog.setWindowTitle("Restore from Folder");
  dialog.setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* layout = new QVBoxLayout(&dialog);
  auto* text = new QLabel(&dialog);
  text->setTextFormat(Qt::PlainText);  // folder names are never markup
  layout->addWidget(text);
  auto* deleteBox = new QCheckBox(kDeleteExtraCaption, &dialog);
  deleteBox->setChecked(question.deleteChosen);
  layout->addWidget(deleteBox);
  auto* buttons = new QDialogButtonBox(&dialog);
  QPushButton* restore = buttons->addButton("Restore", QDialogButtonBox::AcceptRole);
  buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
  layout->addWidget(buttons);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  const auto show = [&] {
    question.deleteChosen = deleteBox->isChecked();
    text->setText(RestoreQuestionText(question));
    restore->setEnabled(question.Chosen().roomProblem.isEmpty());
    dialog.adjustSize();
  };
  QObject::connect(deleteBox, &QCheckBox::toggled, &dialog, show);
  // The box got its state before toggled was connected, so this first call fills in the text and
  // the button.
  show();
  // The room check is repeated here, so true is never returned for a choice that does not fit.
  return dialog.exec() == QDialog::Accepted && question.Chosen().roomProblem.isEmpty();
}

}  // namespace q418::window
