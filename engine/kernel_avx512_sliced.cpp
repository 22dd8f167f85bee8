// AVX-512 bit-sliced kernel (sliced_count.h built for AVX-512 F and BW): reference slices of 512,
// one register per row, each full adder two ternary-logic instructions and the threshold test
// one per count plane. No VPOPCNTDQ: the adder trees count. The per-reference side counts the
// 256-lane candidate block with the AVX2 code; the slices are made by the AVX2 slicer (every
// AVX-512 processor has AVX2), or the portable one in the SIMDe build.
//
// The tests build this same source a second time against SIMDe's portable AVX-512 (with
// TAVRIN_AVX512_VIA_SIMDE), so that it runs on processors without AVX-512 too.
#if defined(TAVRIN_AVX512_VIA_SIMDE)
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>
#define TAVRIN_AVX512_SLICED_KERNEL kAvx512SimdeSliced
#define TAVRIN_AVX512_SLICER SliceReferencesPortable
#else
#include <immintrin.h>
#define TAVRIN_AVX512_SLICED_KERNEL kAvx512Sliced
#define TAVRIN_AVX512_SLICER SliceReferencesAvx2
#endif
#define TAVRIN_SLICED_TERNLOG

#include "engine/host_kernels.h"
#include "engine/sliced_count.h"

namespace tavrin::detail {

namespace {

void WidePerCandidate(const SlicedRefs& refs, std::int32_t t, SlicedCandidates& cands,
                      const std::uint8_t* lanes, int nlanes) {
  SlicedPerCandidate<Row512>(refs, t, cands, lanes, nlanes);
}

void WidePerReference(const SlicedRefs& refs, std::int32_t t, SlicedCandidates& cands) {
  SlicedPerReference(refs, t, cands);
}

void WideSearchPerCandidate(const SlicedRefs& refs, std::int32_t t, const SlicedCandidates& cands,
                            const std::uint8_t* lanes, int nlanes, SearchLanes& search) {
  SlicedSearchPerCandidate<Row512>(refs, t, cands, lanes, nlanes, search);
}

void WideSearchPerReference(const SlicedRefs& refs, std::int32_t t, const SlicedCandidates& cands,
                            SearchLanes& search) {
  SlicedSearchPerReference(refs, t, cands, search);
}

}  // namespace

const SlicedKernel TAVRIN_AVX512_SLICED_KERNEL{&WidePerCandidate,       &WidePerReference,
                                               &TAVRIN_AVX512_SLICER,   &WideSearchPerCandidate,
                                               &WideSearchPerReference, kWideSliceRefs};

}  // namespace tavrin::detail
