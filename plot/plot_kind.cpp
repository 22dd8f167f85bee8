#include <algorithm>
#include <cctype>

#include "plot/histogram_plot.h"

namespace tavrin {

std::string PlotKind(const std::string& path) {
  const auto dot = path.find_last_of('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return {};
  std::string ext = path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == "png" || ext == "svg" ? ext : std::string{};
}

}  // namespace tavrin
