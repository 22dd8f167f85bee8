#include "tests/engine/definition.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "engine/tanimoto.h"

namespace tavrin::test {

std::vector<std::vector<float>> AllTcByDefinition(const std::vector<RawCompound>& ref,
                                                  std::int32_t ref_dim,
                                                  const std::vector<RawCompound>& cand,
                                                  std::int32_t cand_dim, std::uint32_t format) {
  // Candidate rows are zero-padded to the wider of the two dimensions, so a compressed
  // reference wider than the candidates reads zeros, not past the row.
  const std::int32_t row_dim = std::max(ref_dim, cand_dim);
  std::vector<std::vector<std::int32_t>> ref_rows;
  for (const RawCompound& r : ref) ref_rows.push_back(Row(r, ref_dim));
  std::vector<std::vector<float>> all(cand.size());
  for (std::size_t i = 0; i < cand.size(); ++i) {
    const std::int32_t a = cand[i].magnitude;
    const std::vector<std::int32_t> q = Row(cand[i], row_dim);
    for (std::size_t j = 0; j < ref.size(); ++j) {
      const std::int32_t b = ref[j].magnitude;
      const std::vector<std::int32_t>& t = ref_rows[j];
      std::int32_t c = 0;
      if (format == SPA_MAGIC) {
        std::int32_t p = 0;
        for (std::int32_t m = 0; m < b; ++m) {
          while (p < a && q[static_cast<std::size_t>(p)] < t[static_cast<std::size_t>(m)]) ++p;
          if (p < a && q[static_cast<std::size_t>(p)] == t[static_cast<std::size_t>(m)]) ++c;
        }
      } else {
        for (std::int32_t w = 0; w < ref_dim; ++w) {
          c += std::popcount(static_cast<std::uint32_t>(q[static_cast<std::size_t>(w)]) &
                             static_cast<std::uint32_t>(t[static_cast<std::size_t>(w)]));
        }
      }
      all[i].push_back(Tanimoto(a, b, c));
    }
  }
  return all;
}

DefinedResult CompareByDefinition(const std::vector<RawCompound>& ref, std::int32_t ref_dim,
                                  const std::vector<RawCompound>& cand, std::int32_t cand_dim,
                                  std::uint32_t format, bool exclude_self) {
  const std::vector<std::vector<float>> all =
      AllTcByDefinition(ref, ref_dim, cand, cand_dim, format);
  DefinedResult out;
  for (std::size_t i = 0; i < cand.size(); ++i) {
    float best = 0.0f;
    std::int32_t best_j = -1;
    for (std::size_t j = 0; j < ref.size(); ++j) {
      const float v = exclude_self && i == j ? 0.0f : all[i][j];
      if (best_j < 0 || v > best) {
        best = v;
        best_j = static_cast<std::int32_t>(j);
      }
    }
    out.best_tc.push_back(best);
    out.best_index.push_back(best_j);
    const int bin = HistogramBin(best);
    if (bin >= 0) ++out.hist[static_cast<std::size_t>(bin)];
  }
  return out;
}

std::vector<std::vector<DefinedNeighbour>> SearchByDefinition(
    const std::vector<std::vector<float>>& tc, bool exclude_self, const SearchQuery& query) {
  std::vector<std::vector<DefinedNeighbour>> rows(tc.size());
  for (std::size_t i = 0; i < tc.size(); ++i) {
    for (std::size_t j = 0; j < tc[i].size(); ++j) {
      if (exclude_self && i == j) continue;
      if (query.has_threshold && !(tc[i][j] >= query.threshold)) continue;
      rows[i].push_back({static_cast<std::int32_t>(j), tc[i][j]});
    }
    // Indices ascend already: a stable sort by Tc alone gives the rank.
    std::stable_sort(
        rows[i].begin(), rows[i].end(),
        [](const DefinedNeighbour& x, const DefinedNeighbour& y) { return x.tc > y.tc; });
    if (query.k > 0 && rows[i].size() > static_cast<std::size_t>(query.k)) {
      rows[i].resize(static_cast<std::size_t>(query.k));
    }
  }
  return rows;
}

}  // namespace tavrin::test
