// The histogram as the window draws it: 100 bars, bin labels on the axis and a dotted grid of
// shares. The window's histogram view and the plots of --plot are this one drawing.
#pragma once

#include <cstdint>
#include <string>

#include "engine/comparison.h"
#include "plot/canvas.h"

namespace tavrin {

// The histogram view alone: 100 bars from x = 20 above the axis at H - 30, the tallest (of
// `hist_max`) 0.8 H high, with bin labels and the dotted grid of shares of `hist_total`; or
// "No Histogram Available for Display" when hist_max < 1. The window labels every tenth bar
// as it always has; `true_edges` (the plots) labels the bars' boundaries with the bins' true
// edges instead (about k / 99, see HistogramBinEdges).
void PaintHistogram(const TCHist& hist, std::int32_t hist_max, std::int32_t hist_total,
                    Canvas& canvas, int width, int height, bool true_edges = false);

// Top of bar i (bins 0..99) for a bin of `count` with the largest bin `max` in a client of
// height H: (H - 30) - H * 0.8 * count / max in double, truncated toward zero.
int BarTop(int height, std::int32_t count, std::int32_t max);

// printf into a std::string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tavrin
