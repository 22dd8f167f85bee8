// A comparison done as blocks: the references and the candidates cut into slices, each pair
// of slices compared with its global offsets, the reference blocks of a candidate slice folded
// with MergeBest. Engines must give the whole comparison's result this way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/comparison.h"
#include "tests/engine/library_builder.h"

namespace tavrin::test {

// `fps` against themselves, cut at `ref_cuts` and `cand_cuts` (ascending, from 0 to the
// count; equal neighbours make an empty block). Returns the best values and indices in global
// candidate order with code CompareCode::kOk, or the first failing block's result.
CompareResult CompareInBlocks(ComparisonEngine& engine, const std::vector<Fingerprint>& fps,
                              std::uint32_t format, bool exclude_self,
                              const std::vector<std::size_t>& ref_cuts,
                              const std::vector<std::size_t>& cand_cuts);

}  // namespace tavrin::test
