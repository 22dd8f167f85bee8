// AVX2 kernel: 8 references per register, population count by nibble lookup (vpshufb) into
// byte counters, which hold the 31 words of a pair (at most 8 x 31 = 248) without widening.
#include <immintrin.h>

#include "engine/host_kernels.h"

namespace tavrin::detail {

namespace {

// The best pairs (out), or with kCounts only the common counts (counts).
template <bool kCounts>
void LookupPass(const KernelRefs& refs, const KernelGroup& group, std::int32_t begin,
                std::int32_t end, PairBest* out, std::int32_t* counts) {
  constexpr int kLanes = 8;
  const __m256i low_nibble = _mm256_set1_epi8(0x0F);
  const __m256i nibble_bits = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1,
                                               1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i ones8 = _mm256_set1_epi8(1);
  const __m256i ones16 = _mm256_set1_epi16(1);
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i last = _mm256_set1_epi32(end - 1);

  __m256i best_c[kGroup], best_u[kGroup], best_j[kGroup], mag[kGroup], self[kGroup];
  for (int k = 0; k < kGroup; ++k) {
    best_c[k] = _mm256_set1_epi32(-1);
    best_u[k] = one;
    best_j[k] = _mm256_set1_epi32(-1);
    mag[k] = _mm256_set1_epi32(group.mag[k]);
    self[k] = _mm256_set1_epi32(group.self[k]);
  }
  const std::size_t stride = refs.stride;
  const int nwords = refs.nwords;

  for (std::int32_t j0 = begin; j0 < end; j0 += kLanes) {
    const std::uint32_t* col = refs.words + j0;
    __m256i acc[kGroup];
    for (int k = 0; k < kGroup; ++k) acc[k] = _mm256_setzero_si256();
    const std::uint32_t* cw = group.words;
    for (int w = 0; w < nwords; ++w, cw += kGroup) {
      const __m256i r = _mm256_load_si256(
          reinterpret_cast<const __m256i*>(col + static_cast<std::size_t>(w) * stride));
#pragma GCC unroll 8
      for (int k = 0; k < kGroup; ++k) {
        const __m256i x = _mm256_and_si256(r, _mm256_set1_epi32(static_cast<int>(cw[k])));
        const __m256i lo = _mm256_and_si256(x, low_nibble);
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), low_nibble);
        acc[k] = _mm256_add_epi8(acc[k], _mm256_add_epi8(_mm256_shuffle_epi8(nibble_bits, lo),
                                                         _mm256_shuffle_epi8(nibble_bits, hi)));
        // Without this g++ 12 keeps some counters in memory, which halves the speed.
        asm("" : "+x"(acc[k]));
      }
    }
    if constexpr (kCounts) {
      for (int k = 0; k < kGroup; ++k) {
        const __m256i c = _mm256_madd_epi16(_mm256_maddubs_epi16(acc[k], ones8), ones16);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(counts + k * kCountStride + (j0 - begin)),
                            c);
      }
      continue;
    }
    const __m256i j = _mm256_add_epi32(_mm256_set1_epi32(j0), lane);
    const __m256i valid = _mm256_cmpgt_epi32(j, last) ^ _mm256_set1_epi32(-1);
    const __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(refs.mag + j0));
#pragma GCC unroll 8
    for (int k = 0; k < kGroup; ++k) {
      __m256i c = _mm256_madd_epi16(_mm256_maddubs_epi16(acc[k], ones8), ones16);
      const __m256i u = _mm256_max_epi32(_mm256_sub_epi32(_mm256_add_epi32(mag[k], b), c), one);
      c = _mm256_andnot_si256(_mm256_cmpeq_epi32(j, self[k]), c);
      // c / u > best_c / best_u, both denominators positive; products stay below 2^22.
      const __m256i better = _mm256_and_si256(
          valid,
          _mm256_cmpgt_epi32(_mm256_mullo_epi32(c, best_u[k]), _mm256_mullo_epi32(best_c[k], u)));
      best_c[k] = _mm256_blendv_epi8(best_c[k], c, better);
      best_u[k] = _mm256_blendv_epi8(best_u[k], u, better);
      best_j[k] = _mm256_blendv_epi8(best_j[k], j, better);
    }
  }
  if constexpr (!kCounts) {
    alignas(32) std::int32_t c[kLanes], u[kLanes], j[kLanes];
    for (int k = 0; k < kGroup; ++k) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(c), best_c[k]);
      _mm256_store_si256(reinterpret_cast<__m256i*>(u), best_u[k]);
      _mm256_store_si256(reinterpret_cast<__m256i*>(j), best_j[k]);
      out[k] = ReduceLanes(c, u, j, kLanes);
    }
  }
}

}  // namespace

void Avx2LookupKernel(const KernelRefs& refs, const KernelGroup& group, std::int32_t begin,
                      std::int32_t end, const PairBest* /*floor*/, PairBest* out) {
  LookupPass<false>(refs, group, begin, end, out, nullptr);
}

void Avx2LookupCounts(const KernelRefs& refs, const KernelGroup& group, std::int32_t begin,
                      std::int32_t end, std::int32_t* counts) {
  LookupPass<true>(refs, group, begin, end, nullptr, counts);
}

}  // namespace tavrin::detail
