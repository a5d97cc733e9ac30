#include "window/FontScale.h"

#include <QFont>
#include <QFontMetricsF>
#include <QString>
#include <algorithm>
#include <cmath>

namespace q418::window {
namespace {

// Characters a Q418 content text is made of; their mean advance stands for
// one character of a listing's "Content".
const QString kContentAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ()-.#";

int Scaled(int specified, double ratio) {
  return static_cast<int>(std::ceil(specified * ratio));
}

}  // namespace

int GeometryScale::ListWidth(int specified) const {
  return Scaled(specified, listX);
}
int GeometryScale::FormWidth(int specified) const {
  return Scaled(specified, formX);
}
int GeometryScale::FormHeight(int specified) const {
  return Scaled(specified, formY);
}

GeometryScale ScaleForFonts(const QFont& formFont, const QFont& listFont, int textMargin) {
  const QFontMetricsF form(formFont);
  const QFontMetricsF list(listFont);
  GeometryScale s;
  s.formX = std::max(1.0, form.averageCharWidth() / kSpecifiedFormCharWidth);
  s.formY = std::max(1.0, form.height() / kSpecifiedFormHeight);
  const double perChar = list.horizontalAdvance(kContentAlphabet) / kContentAlphabet.size();
  const double needed = perChar * kContentCharacters + textMargin;
  // A little room for contents whose letters are wider than the mean.
  s.listX = std::max(1.0, needed * 1.08 / kNarrowContentWidth);
  return s;
}

}  // namespace q418::window
