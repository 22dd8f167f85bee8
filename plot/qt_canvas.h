// Canvas over a QPainter, with the classic device-context conventions: text at its top-left
// corner, rectangles and lines that stop one pixel short of right, bottom and end point.
#pragma once

#include <QPainter>

#include "plot/canvas.h"

namespace tavrin {

class QtCanvas : public Canvas {
 public:
  explicit QtCanvas(QPainter& painter);
  void FillRect(const Rect& rect, Rgb color) override;
  void Text(int x, int y, const std::string& text, Rgb color) override;
  TextSize MeasureText(const std::string& text) override;
  void Rectangle(const Rect& rect) override;
  void Line(int x0, int y0, int x1, int y1) override;
  void SelectDottedPen(Rgb color) override;
  void RestorePen() override;

 private:
  QPainter& m_painter;
  QPen m_pen;
};

}  // namespace tavrin
