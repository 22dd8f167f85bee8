#include "engine/comparison.h"

#include <cstddef>

#include "engine/tanimoto.h"

namespace tavrin {

CompareResult ComparisonEngine::Compare(const CompareRequest& request) {
  CompareResult result = CompareBlock(request);
  if (result.code == CompareCode::kOk) result.hist = HistogramOf(result.best_tc);
  return result;
}

TCHist HistogramOf(const std::vector<float>& best_tc) {
  TCHist hist{};
  for (const float v : best_tc) {
    const int bin = HistogramBin(v);
    if (bin >= 0) ++hist[static_cast<std::size_t>(bin)];
  }
  return hist;
}

void MergeBest(CompareResult& into, const CompareResult& part) {
  for (std::size_t i = 0; i < into.best_tc.size() && i < part.best_tc.size(); ++i) {
    const std::int32_t j = part.best_index[i];
    if (j < 0) continue;
    const float v = part.best_tc[i];
    const std::int32_t have = into.best_index[i];
    if (have < 0 || v > into.best_tc[i] || (v == into.best_tc[i] && j < have)) {
      into.best_tc[i] = v;
      into.best_index[i] = j;
    }
  }
  into.notes.insert(into.notes.end(), part.notes.begin(), part.notes.end());
}

}  // namespace tavrin
