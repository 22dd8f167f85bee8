// Portable kernel: one pair at a time, two 32-bit words per 64-bit population count.
#include <bit>

#include "engine/host_kernels.h"

namespace tavrin::detail {

namespace {

std::int32_t CommonBits(const KernelRefs& refs, const KernelGroup& group, int k, std::int32_t j) {
  const std::uint32_t* cand = group.words + k;
  const std::uint32_t* col = refs.words + j;
  int w = 0;
  int c = 0;
  for (; w + 1 < refs.nwords; w += 2) {
    const std::uint64_t r =
        col[static_cast<std::size_t>(w) * refs.stride] |
        (std::uint64_t{col[static_cast<std::size_t>(w + 1) * refs.stride]} << 32);
    const std::uint64_t q = cand[w * kGroup] | (std::uint64_t{cand[(w + 1) * kGroup]} << 32);
    c += std::popcount(r & q);
  }
  if (w < refs.nwords)
    c += std::popcount(col[static_cast<std::size_t>(w) * refs.stride] & cand[w * kGroup]);
  return c;
}

}  // namespace

std::int32_t CountBits(const std::uint32_t* words, std::size_t step, int n) {
  std::int32_t bits = 0;
  for (int w = 0; w < n; ++w) bits += std::popcount(words[static_cast<std::size_t>(w) * step]);
  return bits;
}

void ScalarKernel(const KernelRefs& refs, const KernelGroup& group, std::int32_t begin,
                  std::int32_t end, const PairBest* /*floor*/, PairBest* out) {
  for (int k = 0; k < kGroup; ++k) {
    PairBest best;
    const std::int32_t a = group.mag[k];
    for (std::int32_t j = begin; j < end; ++j) {
      std::int32_t c = CommonBits(refs, group, k, j);
      std::int32_t u = a + refs.mag[j] - c;
      if (u < 1) u = 1;
      if (j == group.self[k]) c = 0;
      // Strict: within one lane the indexes rise, so the first of equal values stays.
      if (CompareFractions(c, u, best.c, best.u) > 0) {
        best = PairBest{c, u, j};
      }
    }
    out[k] = best;
  }
}

void ScalarCounts(const KernelRefs& refs, const KernelGroup& group, std::int32_t begin,
                  std::int32_t end, std::int32_t* counts) {
  for (int k = 0; k < kGroup; ++k) {
    for (std::int32_t j = begin; j < end; ++j) {
      counts[k * kCountStride + (j - begin)] = CommonBits(refs, group, k, j);
    }
  }
}

}  // namespace tavrin::detail
