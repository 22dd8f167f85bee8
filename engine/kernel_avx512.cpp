// AVX-512 kernel: 16 references per register, AND and a 32-bit VPOPCNTD per word.
//
// The tests build this same source a second time against SIMDe's portable AVX-512 (with
// TAVRIN_AVX512_VIA_SIMDE), so that it runs on processors without AVX-512 too.
#if defined(TAVRIN_AVX512_VIA_SIMDE)
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>
using __mmask16 = simde__mmask16;  // the one name SIMDe's aliases leave out
#define TAVRIN_AVX512_KERNEL Avx512SimdeKernel
#define TAVRIN_AVX512_COUNTS Avx512SimdeCounts
#else
#include <immintrin.h>
#define TAVRIN_AVX512_KERNEL Avx512Kernel
#define TAVRIN_AVX512_COUNTS Avx512Counts
#endif

#include "engine/host_kernels.h"

namespace tavrin::detail {

namespace {

// The best pairs (out), or with kCounts only the common counts (counts).
template <bool kCounts>
void Avx512Pass(const KernelRefs& refs, const KernelGroup& group, std::int32_t begin,
                std::int32_t end, PairBest* out, std::int32_t* counts) {
  constexpr int kLanes = 16;
  const __m512i one = _mm512_set1_epi32(1);
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i end_v = _mm512_set1_epi32(end);

  __m512i best_c[kGroup], best_u[kGroup], best_j[kGroup], mag[kGroup], self[kGroup];
  for (int k = 0; k < kGroup; ++k) {
    best_c[k] = _mm512_set1_epi32(-1);
    best_u[k] = one;
    best_j[k] = _mm512_set1_epi32(-1);
    mag[k] = _mm512_set1_epi32(group.mag[k]);
    self[k] = _mm512_set1_epi32(group.self[k]);
  }
  const std::size_t stride = refs.stride;
  const int nwords = refs.nwords;

  for (std::int32_t j0 = begin; j0 < end; j0 += kLanes) {
    const std::uint32_t* col = refs.words + j0;
    __m512i acc[kGroup];
    for (int k = 0; k < kGroup; ++k) acc[k] = _mm512_setzero_si512();
    const std::uint32_t* cw = group.words;
    for (int w = 0; w < nwords; ++w, cw += kGroup) {
      const __m512i r = _mm512_load_si512(col + static_cast<std::size_t>(w) * stride);
#pragma GCC unroll 8
      for (int k = 0; k < kGroup; ++k) {
        const __m512i x = _mm512_and_si512(r, _mm512_set1_epi32(static_cast<int>(cw[k])));
        acc[k] = _mm512_add_epi32(acc[k], _mm512_popcnt_epi32(x));
#if !defined(TAVRIN_AVX512_VIA_SIMDE)
        asm("" : "+v"(acc[k]));  // keeps the counters in registers under g++ 12
#endif
      }
    }
    if constexpr (kCounts) {
      for (int k = 0; k < kGroup; ++k) {
        _mm512_storeu_si512(counts + k * kCountStride + (j0 - begin), acc[k]);
      }
      continue;
    }
    const __m512i j = _mm512_add_epi32(_mm512_set1_epi32(j0), lane);
    const __mmask16 valid = _mm512_cmpgt_epi32_mask(end_v, j);
    const __m512i b = _mm512_load_si512(refs.mag + j0);
#pragma GCC unroll 8
    for (int k = 0; k < kGroup; ++k) {
      // The masked form: gcc 12 warns on the unmasked one's undefined source.
      const __m512i sum = _mm512_sub_epi32(_mm512_add_epi32(mag[k], b), acc[k]);
      const __m512i u = _mm512_mask_max_epi32(sum, 0xFFFF, sum, one);
      const auto not_self = static_cast<__mmask16>(~_mm512_cmpeq_epi32_mask(j, self[k]));
      const __m512i c = _mm512_maskz_mov_epi32(not_self, acc[k]);
      const __mmask16 better = _mm512_mask_cmpgt_epi32_mask(valid, _mm512_mullo_epi32(c, best_u[k]),
                                                            _mm512_mullo_epi32(best_c[k], u));
      best_c[k] = _mm512_mask_mov_epi32(best_c[k], better, c);
      best_u[k] = _mm512_mask_mov_epi32(best_u[k], better, u);
      best_j[k] = _mm512_mask_mov_epi32(best_j[k], better, j);
    }
  }
  if constexpr (!kCounts) {
    alignas(64) std::int32_t c[kLanes], u[kLanes], j[kLanes];
    for (int k = 0; k < kGroup; ++k) {
      _mm512_store_si512(c, best_c[k]);
      _mm512_store_si512(u, best_u[k]);
      _mm512_store_si512(j, best_j[k]);
      out[k] = ReduceLanes(c, u, j, kLanes);
    }
  }
}

}  // namespace

void TAVRIN_AVX512_KERNEL(const KernelRefs& refs, const KernelGroup& group, std::int32_t begin,
                          std::int32_t end, const PairBest* /*floor*/, PairBest* out) {
  Avx512Pass<false>(refs, group, begin, end, out, nullptr);
}

void TAVRIN_AVX512_COUNTS(const KernelRefs& refs, const KernelGroup& group, std::int32_t begin,
                          std::int32_t end, std::int32_t* counts) {
  Avx512Pass<true>(refs, group, begin, end, nullptr, counts);
}

}  // namespace tavrin::detail
