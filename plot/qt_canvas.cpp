#include "plot/qt_canvas.h"

#include <QFontMetrics>

namespace tavrin {

namespace {

QColor ToQColor(Rgb c) {
  return QColor(c.r, c.g, c.b);
}

int StepToward(int from, int to) {
  return to > from ? to - 1 : (to < from ? to + 1 : to);
}

}  // namespace

QtCanvas::QtCanvas(QPainter& painter) : m_painter(painter), m_pen(Qt::black, 0) {
  m_painter.setRenderHint(QPainter::Antialiasing, false);
  m_painter.setBackgroundMode(Qt::TransparentMode);
}

void QtCanvas::FillRect(const Rect& rect, Rgb color) {
  if (rect.right <= rect.left || rect.bottom <= rect.top) return;
  m_painter.fillRect(QRect(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top),
                     ToQColor(color));
}

void QtCanvas::Text(int x, int y, const std::string& text, Rgb color) {
  m_painter.setPen(ToQColor(color));
  m_painter.drawText(QPoint(x, y + m_painter.fontMetrics().ascent()), QString::fromStdString(text));
  m_painter.setPen(m_pen);
}

TextSize QtCanvas::MeasureText(const std::string& text) {
  const QFontMetrics metrics = m_painter.fontMetrics();
  return {metrics.horizontalAdvance(QString::fromStdString(text)), metrics.height()};
}

void QtCanvas::Rectangle(const Rect& rect) {
  if (rect.right <= rect.left || rect.bottom <= rect.top) return;
  m_painter.setPen(QPen(Qt::black, 0));
  m_painter.setBrush(Qt::white);
  // A 1-pixel outline of width w covers w + 1 columns in Qt: shrink by one.
  m_painter.drawRect(rect.left, rect.top, rect.right - rect.left - 1, rect.bottom - rect.top - 1);
  m_painter.setBrush(Qt::NoBrush);
  m_painter.setPen(m_pen);
}

void QtCanvas::Line(int x0, int y0, int x1, int y1) {
  m_painter.setPen(m_pen);
  m_painter.drawLine(x0, y0, StepToward(x0, x1), StepToward(y0, y1));
}

void QtCanvas::SelectDottedPen(Rgb color) {
  m_pen = QPen(ToQColor(color), 0, Qt::DotLine);
}

void QtCanvas::RestorePen() {
  m_pen = QPen(Qt::black, 0);
}

}  // namespace tavrin
