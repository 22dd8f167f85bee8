#include "tests/engine/blocks.h"

namespace tavrin::test {

namespace {
std::vector<Fingerprint> Slice(const std::vector<Fingerprint>& fps, std::size_t first,
                               std::size_t last) {
  return {fps.begin() + static_cast<std::ptrdiff_t>(first),
          fps.begin() + static_cast<std::ptrdiff_t>(last)};
}
}  // namespace

CompareResult CompareInBlocks(ComparisonEngine& engine, const std::vector<Fingerprint>& fps,
                              std::uint32_t format, bool exclude_self,
                              const std::vector<std::size_t>& ref_cuts,
                              const std::vector<std::size_t>& cand_cuts) {
  CompareResult got;
  for (std::size_t cb = 0; cb + 1 < cand_cuts.size(); ++cb) {
    CompareResult merged;
    merged.best_tc.assign(cand_cuts[cb + 1] - cand_cuts[cb], 0.0f);
    merged.best_index.assign(merged.best_tc.size(), -1);
    for (std::size_t rb = 0; rb + 1 < ref_cuts.size(); ++rb) {
      CompareRequest block;
      block.reference =
          BuildLibrary(Slice(fps, ref_cuts[rb], ref_cuts[rb + 1]), format, ROLE_REFERENCE);
      block.candidate =
          BuildLibrary(Slice(fps, cand_cuts[cb], cand_cuts[cb + 1]), format, ROLE_CANDIDATE);
      block.reference_offset = static_cast<std::int64_t>(ref_cuts[rb]);
      block.candidate_offset = static_cast<std::int64_t>(cand_cuts[cb]);
      block.exclude_self = exclude_self;
      CompareResult part = engine.CompareBlock(block);
      if (part.code != CompareCode::kOk) return part;
      MergeBest(merged, part);
    }
    got.best_tc.insert(got.best_tc.end(), merged.best_tc.begin(), merged.best_tc.end());
    got.best_index.insert(got.best_index.end(), merged.best_index.begin(), merged.best_index.end());
  }
  got.code = CompareCode::kOk;
  return got;
}

}  // namespace tavrin::test
