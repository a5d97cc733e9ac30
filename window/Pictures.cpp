/*
 * Draws small pictures with QPainter at run time and returns them as pixmaps. Command pictures are
 * assembled from helpers placed by a rectangle, so Send and Get share the same three parts with
 * the two ends swapped. A greyed picture is the finished normal one recoloured pixel by pixel,
 * which keeps both shapes identical. Status marks use their own 16 x 16 grid scaled to the
 * requested size. Each pixmap is made transparent before painting, and nothing is cached between
 * calls.
 */
#include "window/Pictures.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

namespace q418::window {
namespace {

constexpr int kWidth = 56;
constexpr int kHeight = 24;

void DrawPage(QPainter& p, QRectF r) {
  const qreal fold = r.width() * 0.3;
  QPolygonF page;
  page << r.topLeft() << QPointF(r.right() - fold, r.top()) << QPointF(r.right(), r.top() + fold)
       << r.bottomRight() << r.bottomLeft();
  p.setPen(QPen(QColor(40, 40, 40), 1));
  p.setBrush(Qt::white);
  p.drawPolygon(page);
  p.drawPolyline(QPolygonF() << QPointF(r.right() - fold, r.top())
                             << QPointF(r.right() - fold, r.top() + fold)
                             << QPointF(r.right(), r.top() + fold));
  p.setPen(QPen(QColor(30, 60, 160), 1));
  // The ruled lines start 3 below the fold and stop 2 short of the bottom. For the 16 x 22 page at
  // (20, 1) the fold is 4.8, so they lie at 8.8, 11.8, 14.8, 17.8 and 20.8.
  for (qreal y = r.top() + fold + 3; y < r.bottom() - 2; y += 3)
    p.drawLine(QPointF(r.left() + 3, y), QPointF(r.right() - 3, y));
}

// A PC: monitor with a blue screen on a small foot.
void DrawPc(QPainter& p, QRectF r) {
  // Screen, neck and foot take 70, 12 and 18 percent of the height, so they meet without a gap:
  // 12.6, 2.16 and 3.24 for a height of 18.
  const QRectF monitor(r.left(), r.top(), r.width(), r.height() * 0.7);
  p.setPen(QPen(QColor(40, 40, 40), 1));
  p.setBrush(QColor(200, 200, 200));
  p.drawRect(monitor);
  p.setBrush(QColor(40, 90, 200));
  p.drawRect(monitor.adjusted(2, 2, -2, -2));
  p.setBrush(QColor(160, 160, 160));
  const qreal cx = r.center().x();
  p.drawRect(QRectF(cx - 2, monitor.bottom(), 4, r.height() * 0.12));
  p.drawRect(
      QRectF(r.left() + 1, r.bottom() - r.height() * 0.18, r.width() - 2, r.height() * 0.18));
}

// The controller: a cabinet with a small green display and keys.
void DrawController(QPainter& p, QRectF r) {
  p.setPen(QPen(QColor(40, 40, 40), 1));
  p.setBrush(QColor(230, 200, 90));
  p.drawRect(r);
  p.setBrush(QColor(40, 150, 60));
  p.drawRect(QRectF(r.left() + 2, r.top() + 2, r.width() - 4, r.height() * 0.35));
  p.setBrush(QColor(60, 60, 60));
  // Keys repeat every 4 units, 2.5 of key and 1.5 of gap. In an 18 wide rectangle they start at 2,
  // 6 and 10, and the last ends at 12.5.
  const qreal key = 2.5;
  for (int row = 0; row < 2; ++row)
    for (int col = 0; col < 3; ++col)
      p.drawRect(QRectF(r.left() + 2 + col * (key + 1.5),
                        r.top() + r.height() * 0.55 + row * (key + 1.5), key, key));
}

void DrawArrow(QPainter& p, QRectF r) {
  // Shaft and head have a fixed thickness, so the height of r only sets the centre line. With the
  // rectangle (22, 4, 12, 16) the shaft runs from 22 to 29 around y 12 and the tip is at 34.
  const qreal y = r.center().y();
  QPolygonF arrow;
  arrow << QPointF(r.left(), y - 2) << QPointF(r.right() - 5, y - 2)
        << QPointF(r.right() - 5, y - 5) << QPointF(r.right(), y) << QPointF(r.right() - 5, y + 5)
        << QPointF(r.right() - 5, y + 2) << QPointF(r.left(), y + 2);
  p.setPen(QPen(QColor(20, 90, 20), 1));
  p.setBrush(QColor(40, 170, 40));
  p.drawPolygon(arrow);
}

void DrawCross(QPainter& p, QRectF r) {
  p.setPen(QPen(QColor(200, 20, 20), 4, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(r.topLeft(), r.bottomRight());
  p.drawLine(r.topRight(), r.bottomLeft());
}

QPixmap Greyed(const QPixmap& source) {
  // ARGB32 holds colours not multiplied by alpha, so each pixel can be read and written as a plain
  // QRgb; in a premultiplied format the half-transparent edge pixels would come out wrong.
  QImage image = source.toImage().convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      // Maps 0..255 onto 128..255: black becomes 128, white 128 + 127 = 255. Alpha is kept, so the
      // background stays transparent.
      const int grey = 128 + qGray(line[x]) / 2;  // light, flat grey
      line[x] = qRgba(grey, grey, grey, qAlpha(line[x]));
    }
  }
  return QPixmap::fromImage(image);
}

}  // namespace

QPixmap ButtonPixmap(ButtonPicture which, bool greyed) {
  QPixmap pix(kWidth, kHeight);
  pix.fill(Qt::transparent);
  {
    // The block ends the painter before Greyed() reads the pixmap.
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF left(2, 3, 18, 18);
    const QRectF middle(22, 4, 12, 16);
    const QRectF right(36, 3, 18, 18);
    switch (which) {
      case ButtonPicture::Refresh:
        DrawPage(p, QRectF(20, 1, 16, 22));
        break;
      case ButtonPicture::Send:
        DrawPc(p, left);
        DrawArrow(p, middle);
        DrawController(p, right);
        break;
      case ButtonPicture::Get:
        DrawController(p, left);
        DrawArrow(p, middle);
        DrawPc(p, right);
        break;
      case ButtonPicture::Delete:
        DrawCross(p, QRectF(20, 3, 16, 18));
        break;
    }
  }
  return greyed ? Greyed(pix) : pix;
}

QPixmap HeaderPixmap(int index) {
  QPixmap pix(8, 8);
  pix.fill(Qt::transparent);
  // Any other index leaves the picture blank but still 8 x 8.
  if (index == 1 || index == 2) {
    QPainter p(&pix);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(64, 64, 64));
    QPolygonF tri;
    if (index == 1)
      tri << QPointF(4, 1) << QPointF(7.5, 6.5) << QPointF(0.5, 6.5);
    else
      tri << QPointF(0.5, 1.5) << QPointF(7.5, 1.5) << QPointF(4, 7);
    p.drawPolygon(tri);
  }
  return pix;
}

QColor StatusColor(StatusPicture which) {
  switch (which) {
    case StatusPicture::Same:
      return QColor(0, 120, 50);
    case StatusPicture::Changed:
      return QColor(170, 90, 0);
    case StatusPicture::OnlyOnDevice:
      return QColor(20, 80, 180);
    case StatusPicture::OnlyInFolder:
      return QColor(120, 40, 150);
    case StatusPicture::Failed:
    // Values outside the enum get the failure colour, matching the default case in StatusPixmap().
    default:
      return QColor(190, 20, 20);
  }
}

QPixmap StatusPixmap(StatusPicture which, int size) {
  QPixmap pix(size, size);
  pix.fill(Qt::transparent);
  QPainter p(&pix);
  p.setRenderHint(QPainter::Antialiasing);
  // Pen widths scale too: at size 32 the factor is 2 and a 1 unit outline is 2 pixels wide. The
  // 16.0 keeps fractions, so size 24 gives 1.5.
  p.scale(size / 16.0, size / 16.0);  // drawn on a 16 x 16 grid
  const QColor ink = StatusColor(which);
  const QPen outline(ink.darker(150), 1);
  const QPen mark(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  switch (which) {
    case StatusPicture::Same:
      p.setPen(outline);
      p.setBrush(ink.lighter(130));
      p.drawEllipse(QRectF(1, 1, 14, 14));
      p.setPen(mark);
      p.drawPolyline(QPolygonF() << QPointF(4.5, 8.5) << QPointF(7, 11) << QPointF(11.5, 5));
      break;
    case StatusPicture::Changed: {
      p.setPen(outline);
      p.setBrush(QColor(235, 150, 20));
      p.drawPolygon(QPolygonF() << QPointF(8, 0.5) << QPointF(15.5, 8) << QPointF(8, 15.5)
                                << QPointF(0.5, 8));
      p.setPen(QPen(Qt::black, 2, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(8, 4), QPointF(8, 9));
      p.drawPoint(QPointF(8, 12));
      break;
    }
    case StatusPicture::OnlyOnDevice:
      // The controller: a cabinet with its display and keys.
      p.setPen(outline);
      p.setBrush(ink);
      p.drawRect(QRectF(2, 1, 12, 14));
      p.setPen(Qt::NoPen);
      p.setBrush(Qt::white);
      p.drawRect(QRectF(4, 3, 8, 4));
      // Keys start at x 4, 7 and 10 and are 2 wide, so the last ends at 12, level with the
      // display's right edge.
      for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 3; ++col) p.drawRect(QRectF(4 + col * 3, 9 + row * 3, 2, 2));
      break;
    case StatusPicture::OnlyInFolder: {
      // A folder: a tab on a wide, low body.
      QPolygonF folder;
      folder << QPointF(0.5, 3) << QPointF(6, 3) << QPointF(7.5, 5) << QPointF(15.5, 5)
             << QPointF(15.5, 14) << QPointF(0.5, 14);
      p.setPen(outline);
      p.setBrush(ink.lighter(150));
      p.drawPolygon(folder);
      p.setPen(QPen(Qt::white, 1.5));
      p.drawLine(QPointF(0.5, 7), QPointF(15.5, 7));
      break;
    }
    case StatusPicture::Failed:
    default:
      p.setPen(QPen(ink, 3.5, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(3, 3), QPointF(13, 13));
      p.drawLine(QPointF(13, 3), QPointF(3, 13));
      break;
  }
  return pix;
}

}  // namespace q418::window
