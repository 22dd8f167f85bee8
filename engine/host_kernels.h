// The inner kernels of the host engine: a group of candidates against a range of references,
// both as 992-bit bitmaps, each kernel built with its own instruction set and picked once at
// run time. Internal to the engine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin::detail {

// Candidates handled per pass over the references: each reference word loaded once serves
// all of them, and their accumulators still fit the vector register file.
inline constexpr int kGroup = 8;
// Reference ranges start on this boundary so that 8- and 16-lane kernels load whole vectors.
inline constexpr int kLaneAlign = 16;
// Largest word count the kernels take: byte-wide popcount accumulators hold 8 x 31 = 248.
inline constexpr int kMaxKernelWords = 31;

// A best match kept as the exact fraction c / u (u >= 1; a 0/0 pair is held as 0/1) and the
// reference index j. With magnitudes equal to the bit counts (so c <= 992, u <= 1984) two
// different fractions never round to the same float, so ordering the fractions orders the
// float Tc values exactly. c = -1 means "nothing seen yet".
struct PairBest {
  std::int32_t c = -1;
  std::int32_t u = 1;
  std::int32_t j = -1;
};

// x beats y: a larger fraction, or the same one at a smaller reference index.
inline bool Beats(const PairBest& x, const PairBest& y) {
  const std::int64_t lhs = static_cast<std::int64_t>(x.c) * y.u;
  const std::int64_t rhs = static_cast<std::int64_t>(y.c) * x.u;
  return lhs > rhs || (lhs == rhs && x.j < y.j);
}

// The best of a kernel's lanes; lanes that saw nothing (c < 0) are passed over.
inline PairBest ReduceLanes(const std::int32_t* c, const std::int32_t* u, const std::int32_t* j,
                            int lanes) {
  PairBest best;
  for (int l = 0; l < lanes; ++l) {
    const PairBest lane{c[l], u[l], j[l]};
    if (lane.c >= 0 && (best.c < 0 || Beats(lane, best))) best = lane;
  }
  return best;
}

struct KernelRefs {
  // Dimension-major: word w of reference j at words[w * stride + j]; stride is a multiple of
  // kLaneAlign, and every entry below `stride` of each of the `nwords` rows may be read.
  const std::uint32_t* words = nullptr;
  std::size_t stride = 0;
  const std::int32_t* mag = nullptr;  // `stride` magnitudes
  int nwords = 0;                     // 1 .. kMaxKernelWords
};

struct KernelGroup {
  // Word w of candidate k at words[w * kGroup + k]: one word of all candidates per line read.
  alignas(64) std::uint32_t words[kMaxKernelWords * kGroup] = {};
  std::int32_t mag[kGroup] = {};
  std::int32_t self[kGroup] = {};  // reference index whose Tc counts as 0.0, or -1
};

// For each of the kGroup candidates: the best pair over references [begin, end), where
// begin % kLaneAlign == 0 and end <= stride; c = popcount(cand AND ref) over nwords words,
// u = max(a + b - c, 1), c forced to 0 at the self index; ties to the smallest index.
// An empty range leaves out[k] as PairBest{}.
using KernelFn = void (*)(const KernelRefs& refs, const KernelGroup& group, std::int32_t begin,
                          std::int32_t end, PairBest* out);

void ScalarKernel(const KernelRefs& refs, const KernelGroup& group, std::int32_t begin,
                  std::int32_t end, PairBest* out);
void Avx2Kernel(const KernelRefs& refs, const KernelGroup& group, std::int32_t begin,
                std::int32_t end, PairBest* out);
void Avx512Kernel(const KernelRefs& refs, const KernelGroup& group, std::int32_t begin,
                  std::int32_t end, PairBest* out);

}  // namespace tavrin::detail
