// Fits the main window's specified pixel geometry to the fonts it gets.
//
// The specified sizes (columns 90/60/151, buttons, figure boxes) were made
// for an 8-point form font 5 pixels wide on average and 13 high, and for a
// list font that fits a 30-character "Content" text into the narrow 135-pixel
// column. Linux has neither font and the screen may have more dots per inch,
// so each specified size is multiplied by the ratio of the actual font's
// metrics to the specified font's: widths of the list by the list font's
// ratio, the form's widths and heights by the form font's. A ratio below 1
// is taken as 1: the specified geometry is the smallest the window gets.
#pragma once

class QFont;

namespace q418::window {

struct GeometryScale {
  double listX = 1.0;  // list columns and the list's width
  double formX = 1.0;  // buttons, figure boxes
  double formY = 1.0;  // heights

  int ListWidth(int specified) const;
  int FormWidth(int specified) const;
  int FormHeight(int specified) const;
};

// Metrics of the specified fonts, in pixels.
inline constexpr double kSpecifiedFormCharWidth = 5.0;
inline constexpr double kSpecifiedFormHeight = 13.0;
inline constexpr int kContentCharacters = 30;
inline constexpr int kNarrowContentWidth = 135;

// textMargin: what the list takes from a column's width besides the text
// (both sides).
GeometryScale ScaleForFonts(const QFont& formFont, const QFont& listFont, int textMargin);

}  // namespace q418::window
