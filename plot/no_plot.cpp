// Plots in a build without Qt: the same interface, saying how to get them.
#include "plot/histogram_plot.h"

namespace tavrin {

namespace {
constexpr char kNoQt[] =
    "this tavrin was built without Qt 6 (Gui and Svg), which drawing plots needs: install it "
    "(apt install qt6-base-dev qt6-svg-dev) and build again (bash scripts/setup.sh)";
}

Status PlotAvailable() {
  return Status::Error(ErrorKind::kUnavailable, kNoQt);
}

Status WriteHistogramPlot(const std::string&, const HistogramPlot&) {
  return Status::Error(ErrorKind::kUnavailable, kNoQt);
}

}  // namespace tavrin
