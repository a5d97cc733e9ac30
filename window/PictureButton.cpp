/*
 * Paints a push button whose caption and picture are stacked and centred as one block, using the
 * style's bevel but not its label drawing, and reports the size that block needs.
 */
#include "window/PictureButton.h"

#include <QStyleOptionButton>
#include <QStylePainter>

namespace q418::window {

TPictureButton::TPictureButton(const QString& caption, QPixmap normal, QPixmap greyed,
                               QWidget* parent)
    : QPushButton(caption, parent), normal_(std::move(normal)), greyed_(std::move(greyed)) {}

QSize TPictureButton::sizeHint() const {
  const QFontMetrics fm(font());
  const int w = std::max(fm.horizontalAdvance(text()), normal_.width()) + 16;
  return {w, fm.height() + normal_.height() + 14};
}

void TPictureButton::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  QStyleOptionButton option;
  initStyleOption(&option);
  // Emptied so that the style draws just the bevel; caption and picture are painted below.
  option.text.clear();
  option.icon = QIcon();
  painter.drawControl(QStyle::CE_PushButtonBevel, option);
  const QFontMetrics fm(font());
  const int top = (height() - fm.height() - normal_.height() - 2) / 2;
  const QRect textRect(0, top, width(), fm.height());
  painter.drawItemText(textRect, Qt::AlignCenter, palette(), isEnabled(), text(),
                       QPalette::ButtonText);
  const QPixmap& pix = CurrentPicture();
  // bottom() is the last row inside the rectangle, so adding 3 leaves the 2 free rows counted in
  // top.
  painter.drawPixmap((width() - pix.width()) / 2, textRect.bottom() + 3, pix);
}

}  // namespace q418::window
