// The comparison as defined, computed the slow and obvious way from the raw rows, for the
// engines to be checked against.
#pragma once

#include <vector>

#include "engine/comparison.h"
#include "tests/engine/library_builder.h"

namespace tavrin::test {

struct DefinedResult {
  TCHist hist{};
  std::vector<float> best_tc;
  std::vector<std::int32_t> best_index;
};

// Sparse: c by the one-cursor merge of the candidate's first a entries against the
// reference's first b; compressed: AND-popcount over the reference's ref_dim words.
// Tc = Tanimoto(a, b, c) (union wrapping in 32 bits), Tc(i, i) = 0.0 under exclude_self,
// best = first maximum.
DefinedResult CompareByDefinition(const std::vector<RawCompound>& ref, std::int32_t ref_dim,
                                  const std::vector<RawCompound>& cand, std::int32_t cand_dim,
                                  std::uint32_t format, bool exclude_self);

// Every pair's Tc as above, [candidate][reference].
std::vector<std::vector<float>> AllTcByDefinition(const std::vector<RawCompound>& ref,
                                                  std::int32_t ref_dim,
                                                  const std::vector<RawCompound>& cand,
                                                  std::int32_t cand_dim, std::uint32_t format);

struct DefinedNeighbour {
  std::int32_t reference;
  float tc;
  bool operator==(const DefinedNeighbour&) const = default;
};

// Per candidate, from every pair's Tc: the pairs with Tc >= threshold (when it has one),
// without the candidate's own index under exclude_self, ordered by Tc descending then index
// ascending, the first k (k > 0). Reference indices from 0.
std::vector<std::vector<DefinedNeighbour>> SearchByDefinition(
    const std::vector<std::vector<float>>& tc, bool exclude_self, const SearchQuery& query);

}  // namespace tavrin::test
