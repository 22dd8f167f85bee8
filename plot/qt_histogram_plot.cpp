// Plots through Qt's offscreen painting: a QImage for PNG, QSvgGenerator for SVG, both
// painted by the window's histogram painter over the window's own Qt canvas.
#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgGenerator>

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "platform/file_io.h"
#include "plot/histogram_painter.h"
#include "plot/histogram_plot.h"
#include "plot/qt_canvas.h"

namespace tavrin {

namespace {

// The histogram keeps the window's geometry (100 bars of 4 pixels from x = 20); the plot
// frames it with titles.
constexpr int kInnerLeft = 60;
constexpr int kInnerTop = 56;
constexpr int kInnerWidth = 440;
constexpr int kInnerHeight = 300;

// Moves everything the panel draws by (dx, dy).
class OffsetCanvas : public Canvas {
 public:
  OffsetCanvas(Canvas& inner, int dx, int dy) : m_inner(inner), m_dx(dx), m_dy(dy) {}
  void FillRect(const Rect& r, Rgb color) override {
    m_inner.FillRect({r.left + m_dx, r.top + m_dy, r.right + m_dx, r.bottom + m_dy}, color);
  }
  void Text(int x, int y, const std::string& text, Rgb color) override {
    m_inner.Text(x + m_dx, y + m_dy, text, color);
  }
  TextSize MeasureText(const std::string& text) override { return m_inner.MeasureText(text); }
  void Rectangle(const Rect& r) override {
    m_inner.Rectangle({r.left + m_dx, r.top + m_dy, r.right + m_dx, r.bottom + m_dy});
  }
  void Line(int x0, int y0, int x1, int y1) override {
    m_inner.Line(x0 + m_dx, y0 + m_dy, x1 + m_dx, y1 + m_dy);
  }
  void SelectDottedPen(Rgb color) override { m_inner.SelectDottedPen(color); }
  void RestorePen() override { m_inner.RestorePen(); }

 private:
  Canvas& m_inner;
  int m_dx;
  int m_dy;
};

// Fonts and painting need a QGuiApplication; a command-line program has none, so one is
// made on the offscreen platform, which needs no display. It lives until the program ends.
// Qt's notes about the offscreen session (no runtime folder, no session bus) are not the
// user's business; real failures show in what WriteHistogramPlot returns.
void QuietQt(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtCriticalMsg || type == QtFatalMsg) std::fprintf(stderr, "%s\n", qPrintable(text));
}

void EnsureGuiApplication() {
  if (QGuiApplication::instance() != nullptr) return;
  qInstallMessageHandler(QuietQt);
  static int argc = 3;
  static char arg0[] = "tavrin";
  static char arg1[] = "-platform";
  static char arg2[] = "offscreen";
  static char* argv[] = {arg0, arg1, arg2, nullptr};
  static QGuiApplication* app = new QGuiApplication(argc, argv);
  (void)app;
}

std::string Counts(const HistogramPlot& plot) {
  std::string text = Format("%lld candidates against %lld references",
                            static_cast<long long>(plot.candidate_count),
                            static_cast<long long>(plot.reference_count));
  return plot.exclude_self ? text + ", self-matches left out" : text;
}

void Paint(QPainter& painter, const HistogramPlot& plot) {
  painter.fillRect(0, 0, kPlotWidth, kPlotHeight, Qt::white);
  QtCanvas canvas(painter);
  const std::int32_t max = *std::max_element(plot.hist.begin(), plot.hist.end());
  const std::int32_t total = std::accumulate(plot.hist.begin(), plot.hist.end(), 0);
  OffsetCanvas histogram(canvas, kInnerLeft, kInnerTop);
  PaintHistogram(plot.hist, max, total, histogram, kInnerWidth, kInnerHeight, true);

  std::string title = "Best Tc of each candidate over all references";
  if (!plot.candidate_name.empty() || !plot.reference_name.empty()) {
    title = "Best Tc of " + plot.candidate_name + " over " + plot.reference_name;
  }
  const auto centred = [&](int y, const std::string& text) {
    canvas.Text((kPlotWidth - canvas.MeasureText(text).cx) / 2, y, text, kBlack);
  };
  centred(8, title);
  centred(26, Counts(plot));
  const int below_labels = kInnerTop + kInnerHeight - 25 + canvas.MeasureText("0").cy + 4;
  centred(below_labels, "Tc of the best match (bar k: k/99.0001 <= Tc < (k+1)/99.0001)");

  // The vertical title reads bottom to top, centred on the bars' height.
  const QString y_title = "share of all candidates (grid: fifths of the tallest bin)";
  painter.save();
  painter.setPen(Qt::black);
  const int middle = kInnerTop + kInnerHeight - 30 - static_cast<int>(kInnerHeight * 0.4);
  painter.translate(14, middle);
  painter.rotate(-90);
  const int width = painter.fontMetrics().horizontalAdvance(y_title);
  painter.drawText(-width / 2, painter.fontMetrics().ascent(), y_title);
  painter.restore();
}

}  // namespace

Status PlotAvailable() {
  return Status::Ok();
}

Status WriteHistogramPlot(const std::string& path, const HistogramPlot& plot) {
  const std::string kind = PlotKind(path);
  if (kind.empty()) {
    return Status::Error(ErrorKind::kInvalidArgument,
                         "a plot is written as PNG or SVG: name the file .png or .svg");
  }
  EnsureGuiApplication();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (kind == "png") {
    QImage image(kPlotWidth, kPlotHeight, QImage::Format_RGB32);
    {
      QPainter painter(&image);
      Paint(painter, plot);
    }
    if (!image.save(&buffer, "PNG")) {
      return Status::Error(ErrorKind::kInternal, "the PNG image could not be encoded");
    }
  } else {
    QSvgGenerator svg;
    svg.setOutputDevice(&buffer);
    svg.setSize(QSize(kPlotWidth, kPlotHeight));
    svg.setViewBox(QRect(0, 0, kPlotWidth, kPlotHeight));
    svg.setTitle("Best-match histogram");
    QPainter painter(&svg);
    Paint(painter, plot);
    painter.end();
  }
  AtomicFileWriter out;
  if (!out.Open(path) || !out.Write(bytes.constData(), static_cast<std::size_t>(bytes.size())) ||
      !out.Commit()) {
    return Status::Error(ErrorKind::kIo, "cannot write the plot: " + out.Error());
  }
  return Status::Ok();
}

}  // namespace tavrin
