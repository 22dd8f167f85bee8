// The window's panel: the status view (device, libraries, job with its progress bar) or the
// histogram view (100 bars, axis labels, dotted percentage grid), drawn from the record.
#pragma once

#include <cstdint>
#include <string>

#include "app/tavrin_dlg.h"
#include "plot/canvas.h"
#include "plot/histogram_painter.h"

namespace tavrin {

// Paints the whole W x H client area from `dlg`; `now_ms` is the tick count used for the
// running compare job's elapsed time and throughput. Then the tooltip band, when one is up.
void PaintPanel(const CTavrinDlg& dlg, Canvas& canvas, int width, int height, std::uint32_t now_ms);

// The job band of the status view: (0, 170, W, H - 10).
inline Rect JobBand(int width, int height) {
  return {0, 170, width, height - 10};
}

// The strip at the top of the histogram view that shows the work under way (job line and a
// thin bar), above the tallest bar: (0, 0, W, 24).
inline Rect HistogramJobStrip(int width) {
  return {0, 0, width, 24};
}

}  // namespace tavrin
