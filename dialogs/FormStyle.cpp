/*
 * Sets the font and window frame the dialogs share; ApplyFormStyle belongs in a constructor, since
 * setWindowFlags hides a window that is already shown.
 */
#include "dialogs/FormStyle.h"

#include <QDialog>
#include <QWidget>

namespace q418::dialogs {

QFont FormFont(bool bold, int pointSize) {
  QFont f;
  f.setFamilies({"MS Sans Serif", "Microsoft Sans Serif", "DejaVu Sans", "Liberation Sans"});
  f.setPointSize(pointSize);
  f.setBold(bold);
  return f;
}

void ApplyFormStyle(QDialog& form, int clientWidth, int clientHeight) {
  form.setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                      Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  form.setFixedSize(clientWidth, clientHeight);
  form.setFont(FormFont());
  form.setModal(true);
}

// Changes a copy of the widget's own font, so family and size stay as they were.
void MakeBold(QWidget& w) {
  QFont f = w.font();
  f.setBold(true);
  w.setFont(f);
}

}  // namespace q418::dialogs
