// NEON bit-sliced kernel for ARM64 (Graviton, Ampere, Apple under Linux): the counting core of
// sliced_count.h built for Advanced SIMD, each 256-lane row two 128-bit registers. Same
// search, same exact read-out as the AVX2 kernel.
#include "engine/host_kernels.h"
#include "engine/sliced_count.h"

namespace tavrin::detail {

void NeonPerCandidate(const SlicedRefs& refs, std::int32_t t, SlicedCandidates& cands,
                      const std::uint8_t* lanes, int nlanes) {
  SlicedPerCandidate<Row256>(refs, t, cands, lanes, nlanes);
}

void NeonPerReference(const SlicedRefs& refs, std::int32_t t, SlicedCandidates& cands) {
  SlicedPerReference(refs, t, cands);
}

void NeonSearchPerCandidate(const SlicedRefs& refs, std::int32_t t, const SlicedCandidates& cands,
                            const std::uint8_t* lanes, int nlanes, SearchLanes& search) {
  SlicedSearchPerCandidate<Row256>(refs, t, cands, lanes, nlanes, search);
}

void NeonSearchPerReference(const SlicedRefs& refs, std::int32_t t, const SlicedCandidates& cands,
                            SearchLanes& search) {
  SlicedSearchPerReference(refs, t, cands, search);
}

}  // namespace tavrin::detail
