#include "plot/histogram_painter.h"

#include <cstdarg>
#include <cstdio>

#include "compare/report.h"
#include "engine/tanimoto.h"
#include "platform/texts.h"

namespace tavrin {

namespace {

// 100 bars of 4 pixels from x = 20 above the axis at H - 30; the tallest bar is 0.8 H high.
constexpr int kHistLeft = 20;
constexpr int kBarWidth = 4;
constexpr int kAxisGap = 30;

}  // namespace

void PaintHistogram(const TCHist& hist, std::int32_t hist_max, std::int32_t hist_total,
                    Canvas& canvas, int width, int height, bool true_edges) {
  if (hist_max < 1) {
    const char* text = kNoHistogramText;
    const TextSize size = canvas.MeasureText(text);
    canvas.Text((width - size.cx) / 2, (height - size.cy) / 2, text, kBlack);
    return;
  }
  const int axis_y = height - kAxisGap;
  for (int i = 0; i < kHistBins; ++i) {
    const int x = kHistLeft + kBarWidth * i;
    canvas.Rectangle({x, BarTop(height, hist[i], hist_max), x + kBarWidth, axis_y});
    if (true_edges && i % 20 == 0) {
      const std::string label = BinEdgeLabel(i);
      canvas.Text(x - canvas.MeasureText(label).cx / 2, height - 25, label, kBlack);
      canvas.Line(x, height - 29, x, height - 26);
    } else if (!true_edges && (i + 1) % 10 == 0) {
      canvas.Text(x - 3, height - 25, Format(i < 10 ? "0.0%d" : "0.%d", i), kBlack);
      canvas.Line(x, height - 29, x, height - 26);
    }
  }
  const int right = kHistLeft + kBarWidth * kHistBins;
  if (true_edges) {
    canvas.Text(right - 3, height - 25, "1", kBlack);
    canvas.Line(right, height - 29, right, height - 26);
  }
  canvas.Line(kHistLeft, axis_y, right, axis_y);
  canvas.SelectDottedPen(kGridColor);
  for (int j = 1; j <= 5; ++j) {
    const int y = static_cast<int>(axis_y - height * 0.8 * j / 5);
    canvas.Line(kHistLeft, y, right, y);
    const double share = static_cast<double>(hist_max) * 100 * j / 5 / hist_total;
    canvas.Text(5, y, Format("%.1f%%", share), kBlack);
  }
  canvas.RestorePen();
}

std::string Format(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof buffer) return std::string(buffer, n);
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(out.data(), out.size(), format, args);
  va_end(args);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

int BarTop(int height, std::int32_t count, std::int32_t max) {
  const double h = height * 0.8 * count / max;
  return static_cast<int>((height - kAxisGap) - h);
}

}  // namespace tavrin
