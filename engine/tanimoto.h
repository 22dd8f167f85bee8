// The arithmetic every engine shares, host and device alike, so that all of them bin
// identically. Compiled by nvcc as __host__ __device__.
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

// Bin of a best-match value: floor(v * 99.0001f) with the product rounded to float; -1 when
// the bin falls outside 0..99 (negative values, 1.0101 and above, NaN).
TAVRIN_HD inline int HistogramBin(float v) {
  const float p = v * kBinScale;  // a float product; nothing to fuse it with
  if (!(p >= 0.0f) || !(p < 100.0f)) return -1;
  return static_cast<int>(p);  // truncation is floor for p >= 0
}

}  // namespace tavrin
