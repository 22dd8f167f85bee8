// AVX2 bit-sliced kernel. For one candidate and a slice of 256 references, the common counts
// c of all 256 pairs are summed at once: each set bit k of the candidate adds the slice's row
// k (one bit per reference) into a 10-plane binary counter with Harley-Seal carry-save adders,
// about 5 vector operations per set bit for 256 pairs. Only references whose count can still
// reach the candidate's best Tc (a bit-sliced comparison against a threshold) are read out.
#include <immintrin.h>

#include <algorithm>

#include "engine/host_kernels.h"

namespace tavrin::detail {

namespace {

constexpr int kPlanes = 10;  // c <= 992 < 2^10

inline __m256i And(__m256i a, __m256i b) {
  return _mm256_and_si256(a, b);
}
inline __m256i Or(__m256i a, __m256i b) {
  return _mm256_or_si256(a, b);
}
inline __m256i Xor(__m256i a, __m256i b) {
  return _mm256_xor_si256(a, b);
}
inline bool Empty(__m256i a) {
  return _mm256_testz_si256(a, a) != 0;
}

// Carry-save adder: high:low = a + b + c, bit by bit.
inline void Csa(__m256i& high, __m256i& low, __m256i a, __m256i b, __m256i c) {
  const __m256i u = Xor(a, b);
  high = Or(And(a, b), And(u, c));
  low = Xor(u, c);
}

// planes[p] = bit p of the common count of each of the slice's 256 references; pos holds
// byte offsets of rows.
void CountPlanes(const __m256i* slice, const std::uint16_t* pos, int npos, __m256i* planes) {
  const char* base = reinterpret_cast<const char*>(slice);
  auto row = [base](std::uint16_t offset) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(base + offset));
  };
  __m256i ones = _mm256_setzero_si256();
  __m256i twos = ones, fours = ones, eights = ones;
  __m256i high[kPlanes - 4];
  for (__m256i& h : high) h = _mm256_setzero_si256();
  for (int g = 0; g < npos; g += 16) {
    const std::uint16_t* q = pos + g;
    __m256i twos_a, twos_b, fours_a, fours_b, eights_a, eights_b, sixteens;
    Csa(twos_a, ones, ones, row(q[0]), row(q[1]));
    Csa(twos_b, ones, ones, row(q[2]), row(q[3]));
    Csa(fours_a, twos, twos, twos_a, twos_b);
    Csa(twos_a, ones, ones, row(q[4]), row(q[5]));
    Csa(twos_b, ones, ones, row(q[6]), row(q[7]));
    Csa(fours_b, twos, twos, twos_a, twos_b);
    Csa(eights_a, fours, fours, fours_a, fours_b);
    Csa(twos_a, ones, ones, row(q[8]), row(q[9]));
    Csa(twos_b, ones, ones, row(q[10]), row(q[11]));
    Csa(fours_a, twos, twos, twos_a, twos_b);
    Csa(twos_a, ones, ones, row(q[12]), row(q[13]));
    Csa(twos_b, ones, ones, row(q[14]), row(q[15]));
    Csa(fours_b, twos, twos, twos_a, twos_b);
    Csa(eights_b, fours, fours, fours_a, fours_b);
    Csa(sixteens, eights, eights, eights_a, eights_b);
    __m256i carry = sixteens;  // weight 16: ripple into the upper planes
    for (__m256i& h : high) {
      const __m256i next = And(h, carry);
      h = Xor(h, carry);
      carry = next;
    }
  }
  planes[0] = ones;
  planes[1] = twos;
  planes[2] = fours;
  planes[3] = eights;
  for (int p = 4; p < kPlanes; ++p) planes[p] = high[p - 4];
}

// Lanes of `mask` whose count is at least `threshold` (0 <= threshold < 2^kPlanes).
__m256i AtLeast(const __m256i* planes, int threshold, __m256i mask) {
  __m256i greater = _mm256_setzero_si256();
  __m256i equal = mask;
  for (int p = kPlanes - 1; p >= 0; --p) {
    if ((threshold >> p) & 1) {
      equal = And(equal, planes[p]);
    } else {
      greater = Or(greater, And(equal, planes[p]));
    }
  }
  return Or(greater, equal);
}

// Lanes of `mask` holding the largest count, and that count.
__m256i Largest(const __m256i* planes, __m256i mask, int& count) {
  count = 0;
  for (int p = kPlanes - 1; p >= 0; --p) {
    const __m256i with = And(mask, planes[p]);
    if (!Empty(with)) {
      mask = with;
      count |= 1 << p;
    }
  }
  return mask;
}

int LowestLane(__m256i mask) {
  alignas(32) std::uint64_t w[kSliceWords];
  _mm256_store_si256(reinterpret_cast<__m256i*>(w), mask);
  for (int i = 0; i < kSliceWords; ++i) {
    if (w[i] != 0) return i * 64 + __builtin_ctzll(w[i]);
  }
  return -1;
}

// Lanes [lo, hi) of a slice.
__m256i LaneRange(int lo, int hi) {
  alignas(32) std::uint64_t w[kSliceWords];
  for (int i = 0; i < kSliceWords; ++i) {
    const int a = std::clamp(lo - i * 64, 0, 64);
    const int b = std::clamp(hi - i * 64, 0, 64);
    const std::uint64_t upto_b = b == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << b) - 1;
    const std::uint64_t upto_a = a == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << a) - 1;
    w[i] = upto_b & ~upto_a;
  }
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(w));
}

inline void Offer(PairBest& best, std::int32_t c, std::int32_t u, std::int32_t j) {
  const PairBest pair{c, std::max(u, 1), j};
  if (best.c < 0 || Beats(pair, best)) best = pair;
}

}  // namespace

void Avx2SlicedKernel(const KernelRefs& refs, const KernelGroup& group, std::int32_t begin,
                      std::int32_t end, const PairBest* floor, PairBest* out) {
  for (int k = 0; k < kGroup; ++k) out[k] = floor[k];
  for (std::int32_t base = begin / kSliceRefs * kSliceRefs; base < end; base += kSliceRefs) {
    const std::int32_t t = base / kSliceRefs;
    const auto* rows = reinterpret_cast<const __m256i*>(refs.sliced + static_cast<std::size_t>(t) *
                                                                          kSliceRows * kSliceWords);
    const int lo = std::max(begin, base) - base;
    const int hi = std::min(end, base + kSliceRefs) - base;
    const __m256i range = LaneRange(lo, hi);
    for (int k = 0; k < kGroup; ++k) {
      PairBest& best = out[k];
      const std::int32_t a = group.mag[k];
      __m256i mask = range;
      const std::int32_t self = group.self[k] - base;
      if (self >= lo && self < hi) {
        Offer(best, 0, 1, group.self[k]);  // the blanked diagonal cell: Tc 0.0
        mask = _mm256_andnot_si256(LaneRange(self, self + 1), mask);
        if (Empty(mask)) continue;
      }
      __m256i planes[kPlanes];
      CountPlanes(rows, group.positions[k], group.npositions[k], planes);
      alignas(32) std::uint64_t bits[kPlanes][kSliceWords];
      bool stored = false;
      auto count_at = [&](int lane) {
        if (!stored) {
          for (int p = 0; p < kPlanes; ++p) {
            _mm256_store_si256(reinterpret_cast<__m256i*>(bits[p]), planes[p]);
          }
          stored = true;
        }
        int c = 0;
        for (int p = 0; p < kPlanes; ++p) {
          c |= static_cast<int>((bits[p][lane >> 6] >> (lane & 63)) & 1) << p;
        }
        return c;
      };
      if (best.c <= 0) {
        // No positive Tc yet: the pair with the most common bits gives a first threshold, and
        // the lowest lane is where a row of 0.0 has its best.
        int top = 0;
        const int top_lane = LowestLane(Largest(planes, mask, top));
        Offer(best, top, a + refs.mag[base + top_lane] - top, base + top_lane);
        const int low_lane = LowestLane(mask);
        const int c = count_at(low_lane);
        Offer(best, c, a + refs.mag[base + low_lane] - c, base + low_lane);
      }
      // Tc >= c* / u* needs c (u* + c*) >= c* (a + b), b at least the slice's smallest. The
      // float estimate is lowered by one: the threshold only has to stay at or below the exact
      // one, and this avoids a division per slice.
      int threshold = 1;
      if (best.c > 0) {
        const float exact = static_cast<float>(best.c) *
                            static_cast<float>(a + refs.slice_min_mag[t]) /
                            static_cast<float>(best.u + best.c);
        threshold = std::max(1, static_cast<int>(exact) - 1);
      }
      if (threshold >= (1 << kPlanes)) continue;
      const __m256i passed = AtLeast(planes, threshold, mask);
      if (Empty(passed)) continue;
      alignas(32) std::uint64_t pass[kSliceWords];
      _mm256_store_si256(reinterpret_cast<__m256i*>(pass), passed);
      for (int i = 0; i < kSliceWords; ++i) {
        for (std::uint64_t w = pass[i]; w != 0; w &= w - 1) {
          const int lane = i * 64 + __builtin_ctzll(w);
          const int c = count_at(lane);
          Offer(best, c, a + refs.mag[base + lane] - c, base + lane);
        }
      }
    }
  }
}

void SliceReferencesAvx2(const KernelRefs& refs, std::int32_t ref_count, std::int32_t first,
                         std::int32_t last, std::uint64_t* sliced, std::int32_t* slice_min_mag) {
  for (std::int32_t t = first; t < last; ++t) {
    auto* rows = reinterpret_cast<std::uint8_t*>(sliced + static_cast<std::size_t>(t) * kSliceRows *
                                                              kSliceWords);
    const std::int32_t base = t * kSliceRefs;
    const std::int32_t count = std::min(ref_count - base, kSliceRefs);
    slice_min_mag[t] = *std::min_element(refs.mag + base, refs.mag + base + count);
    // Eight references per step: bit b of their word w, moved to the sign bit, gives the
    // byte of row 32 w + b for these eight lanes.
    for (int lane = 0; lane < count; lane += 8) {
      const std::uint32_t* col = refs.words + base + lane;
      for (int w = 0; w < refs.nwords; ++w) {
        const __m256i v = _mm256_load_si256(
            reinterpret_cast<const __m256i*>(col + static_cast<std::size_t>(w) * refs.stride));
        if (Empty(v)) continue;
        std::uint8_t* row = rows + static_cast<std::size_t>(w) * 32 * (kSliceRefs / 8) + lane / 8;
        for (int b = 0; b < 32; ++b) {
          const __m256i at_sign = _mm256_sll_epi32(v, _mm_cvtsi32_si128(31 - b));
          row[b * (kSliceRefs / 8)] =
              static_cast<std::uint8_t>(_mm256_movemask_ps(_mm256_castsi256_ps(at_sign)));
        }
      }
    }
  }
}

}  // namespace tavrin::detail
