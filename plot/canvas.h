// The drawing surface the window's panel and the histogram plots paint on: Qt implements it
// over QPainter (the window, and offscreen pictures), tests record every call. Coordinates are
// client pixels from the top-left corner; text positions are the top-left corner of the text; all
// text has a transparent background.
#pragma once

#include <string>

#include <cstdint>

#include "platform/ui_services.h"

namespace tavrin {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

inline constexpr Rgb kGridColor{0, 255, 255};
inline constexpr Rgb kBlack{0, 0, 0};

struct TextSize {
  int cx = 0;
  int cy = 0;
};

class Canvas {
 public:
  virtual ~Canvas() = default;
  // Fills `rect` (right and bottom exclusive) with a solid colour.
  virtual void FillRect(const Rect& rect, Rgb color) = 0;
  virtual void Text(int x, int y, const std::string& text, Rgb color) = 0;
  virtual TextSize MeasureText(const std::string& text) = 0;
  // Outline in the current pen, inside filled white; right and bottom exclusive.
  virtual void Rectangle(const Rect& rect) = 0;
  // From (x0, y0) up to but not including (x1, y1), in the current pen.
  virtual void Line(int x0, int y0, int x1, int y1) = 0;
  // The current pen: a 1-pixel dotted pen of `color`, or back to the solid black one.
  virtual void SelectDottedPen(Rgb color) = 0;
  virtual void RestorePen() = 0;
};

}  // namespace tavrin
