// A push button whose picture sits below its caption, with a normal and a
// greyed picture chosen by the enabled state. text() is the caption.
#pragma once

#include <QPixmap>
#include <QPushButton>

namespace q418::window {

class TPictureButton : public QPushButton {
  Q_OBJECT
 public:
  TPictureButton(const QString& caption, QPixmap normal, QPixmap greyed, QWidget* parent);
  QSize sizeHint() const override;
  const QPixmap& CurrentPicture() const { return isEnabled() ? normal_ : greyed_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPixmap normal_;
  QPixmap greyed_;
};

}  // namespace q418::window
