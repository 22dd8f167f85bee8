// The window's panel: the status view (device, libraries, job with its progress bar) or the
// histogram view (100 bars, axis labels, dotted percentage grid), drawn from the record.
#pragma once

#include <cstdint>
#include <string>

#include "app/canvas.h"
#include "app/tavrin_dlg.h"

namespace tavrin {

// Paints the whole W x H client area from `dlg`; `now_ms` is the tick count used for the
// running compare job's elapsed time and throughput. Then the tooltip band, when one is up.
void PaintPanel(const CTavrinDlg& dlg, Canvas& canvas, int width, int height, std::uint32_t now_ms);

// The histogram view alone: 100 bars from x = 20 above the axis at H - 30, the tallest (of
// `hist_max`) 0.8 H high, with bin labels and the dotted grid of shares of `hist_total`; or
// "No Histogram Available for Display" when hist_max < 1. Also draws the plots of --plot.
void PaintHistogram(const TCHist& hist, std::int32_t hist_max, std::int32_t hist_total,
                    Canvas& canvas, int width, int height);

// The job band of the status view: (0, 170, W, H - 10).
inline Rect JobBand(int width, int height) {
  return {0, 170, width, height - 10};
}

// The strip at the top of the histogram view that shows the work under way (job line and a
// thin bar), above the tallest bar: (0, 0, W, 24).
inline Rect HistogramJobStrip(int width) {
  return {0, 0, width, 24};
}

// Top of bar i (bins 0..99) for a bin of `count` with the largest bin `max` in a client of
// height H: (H - 30) - H * 0.8 * count / max in double, truncated toward zero.
int BarTop(int height, std::int32_t count, std::int32_t max);

// printf into a std::string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tavrin
