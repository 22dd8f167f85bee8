// The arithmetic every engine shares, host and device alike, so that all of them rank and bin
// identically: the Tc and its exact fraction form, the tie rule, the magnitude bound, the
// sparse merge and the bin rule, each written once. Compiled by nvcc as __host__ __device__.
#pragma once

#include <cstdint>

#if defined(__CUDACC__)
#define TAVRIN_HD __host__ __device__
#else
#define TAVRIN_HD
#endif

namespace tavrin {

inline constexpr int kHistBins = 100;
// 99.0001f is the float 0x42C6000D (99.0000991821289): a Tc of exactly m/99 lands in bin m,
// and only Tc = 1.0 reaches bin 99.
inline constexpr float kBinScale = 99.0001f;

// Tc = float(c) / float(a + b - c), one IEEE single-precision division. The integer union
// is formed first, wrapping in 32 bits, so that any magnitudes (even those of a damaged file)
// give a defined value; where a + b - c fits an int32 it is the plain union. Two empty
// compounds (union 0) give 0.0, never NaN. The one Tc of every engine and test.
TAVRIN_HD inline float Tanimoto(std::int32_t a, std::int32_t b, std::int32_t c) {
  const auto u =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b) -
                                static_cast<std::uint32_t>(c));
  if (u == 0) return 0.0f;
  return static_cast<float>(c) / static_cast<float>(u);
}

// The float Tc of a pair held as the exact fraction c / u (u >= 1; a 0/0 pair is held as 0/1):
// the one division Tanimoto() makes.
TAVRIN_HD inline float FractionTc(std::int32_t c, std::int32_t u) {
  return static_cast<float>(c) / static_cast<float>(u);
}

// -1, 0 or 1 as c1 / u1 is below, equal to or above c2 / u2 (u1, u2 >= 1), by
// cross-multiplication in 64 bits. Where magnitudes are bit counts (c <= 992, u <= 1984),
// different fractions are different floats, so this orders the float Tc exactly.
TAVRIN_HD inline int CompareFractions(std::int32_t c1, std::int32_t u1, std::int32_t c2,
                                      std::int32_t u2) {
  const std::int64_t lhs = static_cast<std::int64_t>(c1) * u2;
  const std::int64_t rhs = static_cast<std::int64_t>(c2) * u1;
  return lhs < rhs ? -1 : (lhs > rhs ? 1 : 0);
}

// The tie rule of every ranking of matches: (v, j) goes before (best_v, best_j) when its Tc is
// higher, or equal at a smaller reference index. Index -1 is no match: it never goes before
// anything, and anything goes before it.
TAVRIN_HD inline bool TakesOver(float v, std::int32_t j, float best_v, std::int32_t best_j) {
  if (j < 0) return false;
  if (best_j < 0) return true;
  return v > best_v || (v == best_v && j < best_j);
}

// The same rule on pairs held as fractions.
TAVRIN_HD inline bool FractionBeats(std::int32_t c, std::int32_t u, std::int32_t j,
                                    std::int32_t best_c, std::int32_t best_u, std::int32_t best_j) {
  if (j < 0) return false;
  if (best_j < 0) return true;
  const int order = CompareFractions(c, u, best_c, best_u);
  return order > 0 || (order == 0 && j < best_j);
}

struct Fraction {
  std::int32_t c;
  std::int32_t u;
};

// The largest Tc a compound of magnitude a can reach with any compound of magnitude b in
// [low, high]: min(a, b) / max(a, b) at the b nearest a, since c <= min(a, b) and
// a + b - c >= max(a, b); 1/1 when a itself is in range (0/0 included). Float division is
// monotonic, so no pair's float Tc exceeds FractionTc() of the bound.
TAVRIN_HD inline Fraction MagnitudeBound(std::int32_t a, std::int32_t low, std::int32_t high) {
  if (high < a) return {high, a};
  if (low > a) return {a, low};
  return {1, 1};
}

// The common count of sparse rows: a query of a positions (contiguous) against a reference
// column of b positions `stride` apart, both meant to ascend. One cursor runs through the
// query's first a entries, never moving back, so rows that do not ascend still give a
// defined count.
TAVRIN_HD inline std::int32_t SparseCommon(const std::int32_t* query, std::int32_t a,
                                           const std::int32_t* column, std::int64_t stride,
                                           std::int32_t b) {
  std::int32_t c = 0;
  std::int32_t p = 0;
  for (std::int32_t m = 0; m < b; ++m) {
    const std::int32_t x = column[m * stride];
    while (p < a && query[p] < x) ++p;
    if (p < a && query[p] == x) ++c;
  }
  return c;
}

// Bin of a best-match value: floor(v * 99.0001f) with the product rounded to float; -1 when
// the bin falls outside 0..99 (negative values, 1.0101 and above, NaN).
TAVRIN_HD inline int HistogramBin(float v) {
  const float p = v * kBinScale;  // a float product; nothing to fuse it with
  if (!(p >= 0.0f) || !(p < 100.0f)) return -1;
  return static_cast<int>(p);  // truncation is floor for p >= 0
}

}  // namespace tavrin
