// Plots in a build without Qt: the same interface, saying how to get them.
#include "plot/histogram_plot.h"

namespace tavrin {

namespace {
constexpr char kNoQt[] =
    "this tavrin was built without Qt 6, which drawing plots needs: install it (apt install "
    "qt6-base-dev qt6-svg-dev) and build again (bash scripts/setup.sh)";
}

bool PlotAvailable(std::string* why_not) {
  if (why_not != nullptr) *why_not = kNoQt;
  return false;
}

Status WriteHistogramPlot(const std::string&, const HistogramPlot&) {
  return Status::Error(ErrorKind::kUnavailable, kNoQt);
}

}  // namespace tavrin
