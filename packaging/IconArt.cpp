// make-icons <folder>: draws the program's icon, a controller's front panel
// with a page going into it, from one list of shapes, and writes it as
// <folder>/q418-file-manager.svg and as <folder>/<n>x<n>/q418-file-manager.png
// for the sizes of the desktop's icon theme. The SVG and the pictures come
// from the same shapes, so they cannot drift apart.
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QTextStream>
#include <cstdio>
#include <vector>

namespace {

// On a 256 x 256 canvas.
struct Shape {
  enum Kind { RoundedRect, Polygon } kind;
  std::vector<QPointF> points;  // RoundedRect: top-left and bottom-right
  double radius;
  const char* fill;
};

const std::vector<Shape>& Shapes() {
  static const std::vector<Shape> shapes = {
      // The controller's housing and its dark screen.
      {Shape::RoundedRect, {{16, 40}, {240, 232}}, 24, "#3b5b7a"},
      {Shape::RoundedRect, {{40, 64}, {216, 152}}, 8, "#1d2b38"},
      // Keys under the screen.
      {Shape::RoundedRect, {{40, 172}, {80, 208}}, 6, "#d8dee4"},
      {Shape::RoundedRect, {{96, 172}, {136, 208}}, 6, "#d8dee4"},
      {Shape::RoundedRect, {{152, 172}, {216, 208}}, 6, "#e0a030"},
      // A page with a folded corner, going into the screen.
      {Shape::Polygon, {{84, 16}, {148, 16}, {172, 40}, {172, 128}, {84, 128}}, 0, "#ffffff"},
      {Shape::Polygon, {{148, 16}, {172, 40}, {148, 40}}, 0, "#b8c4cf"},
      // Lines of text on the page.
      {Shape::RoundedRect, {{98, 56}, {158, 64}}, 2, "#3b5b7a"},
      {Shape::RoundedRect, {{98, 76}, {158, 84}}, 2, "#3b5b7a"},
      {Shape::RoundedRect, {{98, 96}, {140, 104}}, 2, "#3b5b7a"},
  };
  return shapes;
}

QString Svg() {
  QString out;
  QTextStream s(&out);
  s << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"256\" height=\"256\" "
       "viewBox=\"0 0 256 256\">\n";
  for (const Shape& sh : Shapes()) {
    if (sh.kind == Shape::RoundedRect) {
      const QPointF a = sh.points[0], b = sh.points[1];
      s << "  <rect x=\"" << a.x() << "\" y=\"" << a.y() << "\" width=\"" << b.x() - a.x()
        << "\" height=\"" << b.y() - a.y() << "\" rx=\"" << sh.radius << "\" fill=\"" << sh.fill
        << "\"/>\n";
    } else {
      s << "  <polygon points=\"";
      for (const QPointF& p : sh.points) s << p.x() << ',' << p.y() << ' ';
      s << "\" fill=\"" << sh.fill << "\"/>\n";
    }
  }
  s << "</svg>\n";
  return out;
}

QImage Picture(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 256.0, size / 256.0);
  p.setPen(Qt::NoPen);
  for (const Shape& sh : Shapes()) {
    p.setBrush(QColor(sh.fill));
    if (sh.kind == Shape::RoundedRect)
      p.drawRoundedRect(QRectF(sh.points[0], sh.points[1]), sh.radius, sh.radius);
    else
      p.drawPolygon(QPolygonF(QList<QPointF>(sh.points.begin(), sh.points.end())));
  }
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-icons <folder>\n");
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(folder);
  QFile svg(folder + "/q418-file-manager.svg");
  if (!svg.open(QIODevice::WriteOnly | QIODevice::Truncate) || svg.write(Svg().toUtf8()) < 0) {
    std::fprintf(stderr, "make-icons: cannot write %s\n", qPrintable(svg.fileName()));
    return 1;
  }
  for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
    const QString dir = QString("%1/%2x%2").arg(folder).arg(size);
    QDir().mkpath(dir);
    if (!Picture(size).save(dir + "/q418-file-manager.png")) {
      std::fprintf(stderr, "make-icons: cannot write %s\n", qPrintable(dir));
      return 1;
    }
  }
  return 0;
}
