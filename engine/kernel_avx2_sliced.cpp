// AVX2 bit-sliced kernel (sliced_count.h built for AVX2): the common counts of one compound
// against a slice of 256 of the other side are summed at once, about 2.5 vector operations per
// set bit for 256 pairs; a bit-sliced threshold test leaves only the pairs that can still
// reach a best match, and only those are read out.
#include <immintrin.h>

#include <algorithm>

#include "engine/host_kernels.h"
#include "engine/sliced_count.h"

namespace tavrin::detail {

void Avx2PerCandidate(const SlicedRefs& refs, std::int32_t t, SlicedCandidates& cands,
                      const std::uint8_t* lanes, int nlanes) {
  SlicedPerCandidate<Row256>(refs, t, cands, lanes, nlanes);
}

void Avx2PerReference(const SlicedRefs& refs, std::int32_t t, SlicedCandidates& cands) {
  SlicedPerReference(refs, t, cands);
}

void Avx2SearchPerCandidate(const SlicedRefs& refs, std::int32_t t, const SlicedCandidates& cands,
                            const std::uint8_t* lanes, int nlanes, SearchLanes& search) {
  SlicedSearchPerCandidate<Row256>(refs, t, cands, lanes, nlanes, search);
}

void Avx2SearchPerReference(const SlicedRefs& refs, std::int32_t t, const SlicedCandidates& cands,
                            SearchLanes& search) {
  SlicedSearchPerReference(refs, t, cands, search);
}

void SliceReferencesAvx2(const KernelRefs& refs, std::int32_t ref_count, std::int32_t first,
                         std::int32_t last, std::int32_t width, std::uint64_t* sliced,
                         std::int32_t* slice_min_mag) {
  const std::size_t row_bytes = static_cast<std::size_t>(width) / 8;
  for (std::int32_t t = first; t < last; ++t) {
    auto* rows =
        reinterpret_cast<std::uint8_t*>(sliced) + static_cast<std::size_t>(t) * SliceBytes(width);
    const std::int32_t base = t * width;
    const std::int32_t count = std::min(ref_count - base, width);
    slice_min_mag[t] = *std::min_element(refs.mag + base, refs.mag + base + count);
    // Eight references per step: bit b of their word w, moved to the sign bit, gives the
    // byte of row 32 w + b for these eight lanes.
    for (int lane = 0; lane < count; lane += 8) {
      const std::uint32_t* col = refs.words + base + lane;
      for (int w = 0; w < refs.nwords; ++w) {
        const __m256i v = _mm256_load_si256(
            reinterpret_cast<const __m256i*>(col + static_cast<std::size_t>(w) * refs.stride));
        if (_mm256_testz_si256(v, v) != 0) continue;
        std::uint8_t* row = rows + static_cast<std::size_t>(w) * 32 * row_bytes + lane / 8;
        for (int b = 0; b < 32; ++b) {
          const __m256i at_sign = _mm256_sll_epi32(v, _mm_cvtsi32_si128(31 - b));
          row[b * row_bytes] =
              static_cast<std::uint8_t>(_mm256_movemask_ps(_mm256_castsi256_ps(at_sign)));
        }
      }
    }
  }
}

}  // namespace tavrin::detail
