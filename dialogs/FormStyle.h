// Look shared by the three dialogs: a fixed client size, a fixed single
// border with only the system menu and close box, and the form font. A dialog
// with a parent is centred over it by the toolkit when first shown.
#pragma once

#include <QFont>

class QDialog;
class QWidget;

namespace q418::dialogs {

void ApplyFormStyle(QDialog& form, int clientWidth, int clientHeight);

// The form font ("MS Sans Serif" 8 pt, or the nearest the machine has), with
// the given weight and size.
QFont FormFont(bool bold = false, int pointSize = 8);

void MakeBold(QWidget& w);

}  // namespace q418::dialogs
