// The best-match search over one chunk of candidates: the bit-sliced kernels' search, the group
// kernels' tiles searched outward from the candidates' magnitudes, and the pair-by-pair
// definition for libraries that have no bitmaps.
#include <algorithm>
#include <vector>

#include "engine/host_engine_impl.h"
#include "engine/sliced_search.h"
#include "engine/tanimoto.h"

namespace tavrin::detail {

namespace {

// References per pass of a brute-force chunk: 2048 x 31 words = 254 KB (256 KB bit-sliced),
// half of a Zen 3 L2.
constexpr std::int32_t kTile = 2048;
// Groups of candidates that go through one tile before the next tile is read: the whole chunk.
constexpr int kTileGroups = kChunk / kGroup;
// References per step of the pruned search (one slice); the magnitude bound is tested once
// per step.
constexpr std::int32_t kPruneStep = kSliceRefs;

// Whether a reference of magnitude in [blo, bhi] could still beat or tie `best` against
// magnitude a. Equal floats are equal fractions here, and a tie may sit at a smaller index, so
// only a strictly smaller bound skips.
bool Reachable(std::int32_t a, std::int32_t blo, std::int32_t bhi, const PairBest& best) {
  const Fraction bound = MagnitudeBound(a, blo, bhi);
  return CompareFractions(bound.c, bound.u, best.c, best.u) >= 0;
}

}  // namespace

void HostEngine::RunBitmapChunk(const ReferenceView& refs, const CandidateView& cands,
                                std::int32_t first, std::int32_t last, const BlockIndex& index,
                                CompareResult& result) const {
  const std::int32_t nref = refs.count;
  if (m_kernel.sliced != nullptr) {
    SlicedSearch search;
    search.kernel = *m_kernel.sliced;
    search.refs = {reinterpret_cast<const std::uint8_t*>(refs.refs.sliced),
                   refs.refs.mag,
                   refs.refs.slice_min_mag,
                   refs.positions,
                   refs.position_start,
                   nref,
                   refs.refs.slice_refs};
    search.prune = m_prune;
    search.refs_sorted = refs.sorted;
    search.exclude_self = index.exclude_self;
    search.self_shift = index.self_shift;
    search.pairs_counted = m_pairs_counted;
    PairBest best[kSliceRefs];
    for (std::int32_t b0 = first; b0 < last; b0 += kSliceRefs) {
      const std::int32_t n = std::min(kSliceRefs, last - b0);
      SearchCandidateBlock(search, cands.words, cands.stride, refs.refs.nwords, cands.mag, b0, n,
                           best);
      for (std::int32_t l = 0; l < n; ++l) {
        result.best_tc[b0 + l] = FractionTc(best[l].c, best[l].u);
        result.best_index[b0 + l] = index.Global(best[l].j);
      }
    }
    return;
  }
  for (std::int32_t g0 = first; g0 < last; g0 += kGroup * kTileGroups) {
    // These groups share each tile of references while it is in cache.
    const std::int32_t g_end = std::min(last, g0 + kGroup * kTileGroups);
    const int ngroups = (g_end - g0 + kGroup - 1) / kGroup;
    std::vector<KernelGroup> groups(kTileGroups);  // 17 KB each: not on the stack
    PairBest best[kTileGroups][kGroup];
    for (int g = 0; g < ngroups; ++g) {
      for (int k = 0; k < kGroup; ++k) {
        const std::int32_t i = std::min(g0 + g * kGroup + k, g_end - 1);
        const std::uint32_t* row = cands.words + static_cast<std::size_t>(i) * cands.stride;
        for (int w = 0; w < refs.refs.nwords; ++w) groups[g].words[w * kGroup + k] = row[w];
        groups[g].mag[k] = cands.mag[i];
        groups[g].self[k] = index.SelfOf(i);
      }
    }
    PairBest part[kGroup];
    auto run = [&](int g, std::int32_t begin, std::int32_t end) {
      m_kernel.fn(refs.refs, groups[g], begin, end, best[g], part);
      for (int k = 0; k < kGroup; ++k) {
        if (Beats(part[k], best[g][k])) best[g][k] = part[k];
      }
    };
    if (!m_prune || !refs.sorted) {
      for (std::int32_t t = 0; t < nref; t += kTile) {
        for (int g = 0; g < ngroups; ++g) run(g, t, std::min(nref, t + kTile));
      }
    } else {
      const std::int32_t* mag = refs.refs.mag;
      for (int g = 0; g < ngroups; ++g) {
        const KernelGroup& grp = groups[g];
        const std::int32_t amin = *std::min_element(grp.mag, grp.mag + kGroup);
        // Search outward from the group's own magnitudes, where the best matches are likely.
        const auto split = static_cast<std::int32_t>(std::lower_bound(mag, mag + nref, amin) - mag);
        std::int32_t up = split / kPruneStep * kPruneStep;
        std::int32_t down = up;
        while (up < nref || down > 0) {
          if (up < nref) {
            const std::int32_t end = std::min(nref, up + kPruneStep);
            bool need = false;
            bool all_done = true;
            for (int k = 0; k < kGroup; ++k) {
              const std::int32_t a = grp.mag[k];
              need = need || Reachable(a, mag[up], mag[end - 1], best[g][k]);
              // Above a the bound only falls: once below the best it stays below.
              all_done = all_done && mag[up] >= a && !Reachable(a, mag[up], mag[up], best[g][k]);
            }
            if (all_done) {
              up = nref;
            } else {
              if (need) run(g, up, end);
              up = end;
            }
          }
          if (down > 0) {
            const std::int32_t begin = std::max(0, down - kPruneStep);
            bool need = false;
            bool all_done = true;
            for (int k = 0; k < kGroup; ++k) {
              const std::int32_t a = grp.mag[k];
              need = need || Reachable(a, mag[begin], mag[down - 1], best[g][k]);
              all_done = all_done && mag[down - 1] <= a &&
                         !Reachable(a, mag[down - 1], mag[down - 1], best[g][k]);
            }
            if (all_done) {
              down = 0;
            } else {
              if (need) run(g, begin, down);
              down = begin;
            }
          }
        }
      }
    }
    for (int g = 0; g < ngroups; ++g) {
      for (int k = 0; k < kGroup; ++k) {
        const std::int32_t i = g0 + g * kGroup + k;
        if (i >= g_end) break;
        const PairBest& b = best[g][k];
        result.best_tc[i] = FractionTc(b.c, b.u);
        result.best_index[i] = index.Global(b.j);
      }
    }
  }
}

void HostEngine::RunDefinitionChunk(const CompareRequest& req, std::int32_t first,
                                    std::int32_t last, const BlockIndex& index,
                                    CompareResult& result) const {
  const FingerprintLibrary& ref = req.reference;
  const FingerprintLibrary& cand = req.candidate;
  for (std::int32_t i = first; i < last; ++i) {
    const std::int32_t a = cand.pMagArray[i];
    float best = 0.0f;
    std::int32_t best_j = -1;
    const std::int32_t self = index.SelfOf(i);
    for (std::int32_t j = 0; j < ref.nCount; ++j) {
      float v = 0.0f;
      if (j != self) {
        v = Tanimoto(a, ref.pMagArray[j], DefinedCommon(ref, j, cand, i));
      }
      if (TakesOver(v, j, best, best_j)) {
        best = v;
        best_j = j;
      }
    }
    result.best_tc[i] = best;
    result.best_index[i] = index.Global(best_j);
  }
}

}  // namespace tavrin::detail
