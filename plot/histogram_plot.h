// The best-match histogram as a picture (PNG or SVG), drawn by the window's own histogram
// painter with axis titles and the compound counts around it. Qt paints it offscreen: no
// display and no window are needed; a build without Qt 6 (Gui and Svg) says how to get it.
#pragma once

#include <cstdint>
#include <string>

#include "engine/comparison.h"
#include "engine/tanimoto.h"
#include "platform/status.h"

namespace tavrin {

struct HistogramPlot {
  TCHist hist{};
  std::int64_t reference_count = 0;
  std::int64_t candidate_count = 0;
  bool exclude_self = false;
  std::string reference_name;  // shown in the title (e.g. the file names)
  std::string candidate_name;
};

// Picture size in pixels (SVG: user units). The histogram itself keeps the window's
// geometry: 100 bars of 4 pixels.
inline constexpr int kPlotWidth = 520;
inline constexpr int kPlotHeight = 400;

// Ok when this build can draw plots (Qt 6 was found); else kUnavailable with the reason and
// what to do.
Status PlotAvailable();

// Writes `path` (".png" or ".svg", by its ending, any case) atomically: an existing file is
// replaced only once the whole picture is written. kInvalidArgument for another ending,
// kIo when the file cannot be written, kUnavailable in a build without Qt.
Status WriteHistogramPlot(const std::string& path, const HistogramPlot& plot);

// Which picture `path` asks for: "png", "svg", or "" for any other ending.
std::string PlotKind(const std::string& path);

}  // namespace tavrin
