// The host engine: checks the libraries, turns them into bitmaps when they keep the format's
// promises (else compares them pair by pair exactly as defined), and runs a kernel over chunks
// of candidates on all cores, with an exact magnitude-bound search.
#include "engine/host_engine.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "engine/host_kernels.h"
#include "engine/sliced_search.h"
#include "engine/tanimoto.h"
#include "library/library_check.h"
#include "platform/parallel.h"

namespace tavrin {

namespace {

using detail::KernelFn;
using detail::kGroup;
using detail::kLaneAlign;
using detail::PairBest;

using detail::KernelEntry;

bool CpuRunsScalar() {
#if defined(TAVRIN_SCALAR_NEEDS_POPCNT)
  return __builtin_cpu_supports("popcnt");
#else
  return true;
#endif
}
#if defined(TAVRIN_HAVE_AVX512_KERNEL)
bool CpuRunsAvx512() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vpopcntdq");
}
#endif
#if defined(TAVRIN_HAVE_AVX2_KERNEL)
bool CpuRunsAvx2() {
  return __builtin_cpu_supports("avx2");
}
const detail::SlicedKernel kAvx2Sliced{&detail::Avx2PerCandidate, &detail::Avx2PerReference,
                                       &detail::SliceReferencesAvx2};
#endif
#if defined(TAVRIN_HAVE_NEON_KERNEL)
bool CpuRunsNeon() {
  return true;  // Advanced SIMD is part of every ARM64 processor
}
const detail::SlicedKernel kNeonSliced{&detail::NeonPerCandidate, &detail::NeonPerReference,
                                       &detail::SliceReferencesPortable};
#endif

}  // namespace

namespace detail {

const std::vector<KernelEntry>& BuiltInKernels() {
  static const std::vector<KernelEntry> table = {
#if defined(TAVRIN_HAVE_AVX512_KERNEL)
    {"avx512", &detail::Avx512Kernel, &CpuRunsAvx512, nullptr},
#endif
#if defined(TAVRIN_HAVE_AVX2_KERNEL)
    {"avx2", nullptr, &CpuRunsAvx2, &kAvx2Sliced},
    {"avx2-lookup", &detail::Avx2LookupKernel, &CpuRunsAvx2, nullptr},
#endif
#if defined(TAVRIN_HAVE_NEON_KERNEL)
    {"neon", nullptr, &CpuRunsNeon, &kNeonSliced},
#endif
    {"scalar", &detail::ScalarKernel, &CpuRunsScalar, nullptr},
  };
  return table;
}

}  // namespace detail

namespace {

detail::SliceFn SliceOf(const KernelEntry& kernel) {
  return kernel.sliced != nullptr ? kernel.sliced->slice : nullptr;
}

// Candidates per unit of parallel work: small enough to balance two cores on a few hundred
// candidates, large enough that a unit streams the references a few times only. The
// bit-sliced kernels take one slice of candidates at a time.
constexpr std::int32_t kChunk = 64;
constexpr std::int32_t kSlicedChunk = detail::kSliceRefs;
// References per pass of a brute-force chunk: 2048 x 31 words = 254 KB (256 KB bit-sliced),
// half of a Zen 3 L2.
constexpr std::int32_t kTile = 2048;
// Groups of candidates that go through one tile before the next tile is read: the whole chunk.
constexpr int kTileGroups = kChunk / kGroup;
// References per step of the pruned search (one slice); the magnitude bound is tested once
// per step.
constexpr std::int32_t kPruneStep = detail::kSliceRefs;

constexpr int kBitmapWords = 32;  // candidate bitmap row: 31 words and one of padding

// What the fast path runs on: both libraries as bitmaps with magnitudes equal to their bits.
struct BitmapView {
  detail::KernelRefs refs;
  std::int32_t ref_count = 0;
  bool ref_sorted = false;
  const std::uint32_t* cand = nullptr;
  std::size_t cand_stride = 0;
  const std::int32_t* cand_mag = nullptr;
  // Owners of converted arrays (empty when the loaded arrays are used in place).
  std::shared_ptr<std::int32_t[]> ref_words, ref_mag, cand_words, sliced, slice_min_mag;
  // The bit-sliced kernels' row lists of the references.
  std::shared_ptr<std::int32_t[]> ref_start, ref_pos;
  std::function<std::shared_ptr<std::int32_t[]>(std::size_t)> allocate = AllocateZeroedInt32;
};

// The sparse merge: one cursor into the candidate's first a positions, never moving back.
std::int32_t MergeCount(const FingerprintLibrary& ref, std::int32_t j,
                        const FingerprintLibrary& cand, std::int32_t i) {
  const std::int32_t a = cand.pMagArray[i];
  const std::int32_t b = ref.pMagArray[j];
  const std::int32_t* q = cand.pMatrix.get() + static_cast<std::size_t>(i) * cand.nPaddedDim;
  const std::int32_t* col = ref.pMatrix.get() + j;
  std::int32_t p = 0;
  std::int32_t c = 0;
  for (std::int32_t m = 0; m < b; ++m) {
    const std::int32_t x = col[static_cast<std::size_t>(m) * ref.nPaddedCount];
    while (p < a && q[p] < x) ++p;
    if (p < a && q[p] == x) ++c;
  }
  return c;
}

std::int32_t AndPopCount(const FingerprintLibrary& ref, std::int32_t j,
                         const FingerprintLibrary& cand, std::int32_t i) {
  const std::int32_t* q = cand.pMatrix.get() + static_cast<std::size_t>(i) * cand.nPaddedDim;
  const std::int32_t* col = ref.pMatrix.get() + j;
  std::int32_t c = 0;
  for (std::int32_t w = 0; w < ref.nDim; ++w) {
    c += std::popcount(
        static_cast<std::uint32_t>(q[w] & col[static_cast<std::size_t>(w) * ref.nPaddedCount]));
  }
  return c;
}

// Sparse rows that are strictly ascending within 0..991 become bitmaps with the same common
// count; false (and nothing built) for any other content.
// Sparse rows that are strictly ascending within 0..991 become bitmap words (word w at
// words[w * word_step]) with the same common count; false for any other content. Bits gather in
// a register until the word changes: or-ing each into memory would chain on the store.
bool SparseToWords(const std::int32_t* entries, std::size_t step, std::int32_t mag,
                   std::uint32_t* words, std::size_t word_step) {
  if (mag < 0) return false;
  std::int32_t last = -1;
  std::int32_t word = 0;
  std::uint32_t bits = 0;
  for (std::int32_t m = 0; m < mag; ++m) {
    const std::int32_t x = entries[static_cast<std::size_t>(m) * step];
    if (x <= last || x >= FP_BITS) return false;
    last = x;
    if (x / 32 != word) {
      words[static_cast<std::size_t>(word) * word_step] |= bits;
      word = x / 32;
      bits = 0;
    }
    bits |= std::uint32_t{1} << (x % 32);
  }
  words[static_cast<std::size_t>(word) * word_step] |= bits;
  return true;
}

std::int32_t RoundUp(std::int32_t n, std::int32_t to) {
  return (n + to - 1) / to * to;
}

enum class Plan { kBitmap, kDefinition, kOutOfMemory };

// The bit-sliced copy of the references: one 256-bit row per fingerprint bit and slice of 256.
bool AllocateSliced(BitmapView& view, const std::int32_t* mag) {
  const std::int32_t nslices = (view.ref_count + detail::kSliceRefs - 1) / detail::kSliceRefs;
  const std::size_t row_ints = detail::kSliceWords * 2;
  view.sliced = view.allocate(static_cast<std::size_t>(nslices) * detail::kSliceRows * row_ints);
  view.slice_min_mag = view.allocate(static_cast<std::size_t>(nslices));
  view.ref_start = view.allocate((static_cast<std::size_t>(view.ref_count) + 1) * 2);
  if (!view.sliced || !view.slice_min_mag || !view.ref_start) return false;
  auto* start = reinterpret_cast<std::uint64_t*>(view.ref_start.get());
  detail::PositionStarts(mag, view.ref_count, start);
  view.ref_pos = view.allocate((start[view.ref_count] + 1) / 2 + 1);
  return view.ref_pos != nullptr;
}

std::uint64_t* PositionStart(const BitmapView& view) {
  return reinterpret_cast<std::uint64_t*>(view.ref_start.get());
}
std::uint16_t* Positions(const BitmapView& view) {
  return reinterpret_cast<std::uint16_t*>(view.ref_pos.get());
}

bool BuildSliced(BitmapView& view, detail::SliceFn slice, int threads) {
  if (!AllocateSliced(view, view.refs.mag)) return false;
  const std::int32_t nslices = (view.ref_count + detail::kSliceRefs - 1) / detail::kSliceRefs;
  auto* sliced = reinterpret_cast<std::uint64_t*>(view.sliced.get());
  ParallelRanges(nslices, threads, [&](std::int32_t first, std::int32_t last) {
    slice(view.refs, view.ref_count, first, last, sliced, view.slice_min_mag.get());
    detail::FillPositions(
        view.refs.words, view.refs.stride, view.refs.nwords, first * detail::kSliceRefs,
        std::min(view.ref_count, last * detail::kSliceRefs), PositionStart(view), Positions(view));
  });
  view.refs.sliced = sliced;
  view.refs.slice_min_mag = view.slice_min_mag.get();
  return true;
}

// With `slice`, the references go into the bit-sliced copy instead of a dimension-major bitmap.
Plan MakeSparseView(const FingerprintLibrary& ref, const FingerprintLibrary& cand, BitmapView& view,
                    int threads, detail::SliceFn slice) {
  const std::int32_t stride = RoundUp(ref.nCount, kLaneAlign);
  if (slice != nullptr) {
    // Row lists are placed by magnitude: only lists that can be whole fingerprints.
    for (std::int32_t j = 0; j < ref.nCount; ++j) {
      if (ref.pMagArray[j] < 0 || ref.pMagArray[j] > FP_BITS) return Plan::kDefinition;
    }
    if (!AllocateSliced(view, ref.pMagArray.get())) return Plan::kOutOfMemory;
  } else {
    view.ref_words = view.allocate(static_cast<std::size_t>(stride) * FP_WORDS);
    if (!view.ref_words) return Plan::kOutOfMemory;
  }
  view.ref_mag = view.allocate(static_cast<std::size_t>(stride));
  view.cand_words = view.allocate(static_cast<std::size_t>(cand.nCount) * kBitmapWords);
  if (!view.ref_mag || !view.cand_words) return Plan::kOutOfMemory;
  auto* ref_bits = reinterpret_cast<std::uint32_t*>(view.ref_words.get());
  auto* cand_bits = reinterpret_cast<std::uint32_t*>(view.cand_words.get());
  std::atomic<bool> broken{false};
  const auto ref_step = static_cast<std::size_t>(ref.nPaddedCount);
  if (slice != nullptr) {
    // Slice by slice through a small dimension-major buffer, into the bit-sliced copy: the
    // only form the sliced kernel reads.
    auto* rows = reinterpret_cast<std::uint64_t*>(view.sliced.get());
    const std::int32_t nslices = (ref.nCount + detail::kSliceRefs - 1) / detail::kSliceRefs;
    ParallelRanges(nslices, threads, [&](std::int32_t first, std::int32_t last) {
      std::vector<std::uint32_t> buffer(static_cast<std::size_t>(FP_WORDS) * detail::kSliceRefs +
                                        16);
      // 64-byte aligned start for the slicer's vector loads.
      auto* words = reinterpret_cast<std::uint32_t*>(
          (reinterpret_cast<std::uintptr_t>(buffer.data()) + 63) / 64 * 64);
      for (std::int32_t t = first; t < last && !broken; ++t) {
        const std::int32_t begin = t * detail::kSliceRefs;
        const std::int32_t count = std::min(ref.nCount - begin, detail::kSliceRefs);
        std::fill_n(words, static_cast<std::size_t>(FP_WORDS) * detail::kSliceRefs, 0u);
        std::int32_t max_mag = 0;
        std::int32_t previous[detail::kSliceRefs];
        for (std::int32_t lane = 0; lane < count; ++lane) {
          const std::int32_t b = ref.pMagArray[begin + lane];
          if (b < 0) broken = true;
          view.ref_mag[begin + lane] = b;
          max_mag = std::max(max_mag, b);
          previous[lane] = -1;
        }
        // Row by row: a sparse reference library is mostly padding, and its rows lie a whole
        // row of the library apart, so reading down each compound would miss the cache per entry.
        for (std::int32_t m = 0; m < max_mag && !broken; ++m) {
          const std::int32_t* entries =
              ref.pMatrix.get() + static_cast<std::size_t>(m) * ref_step + begin;
          for (std::int32_t lane = 0; lane < count; ++lane) {
            if (m >= ref.pMagArray[begin + lane]) continue;
            const std::int32_t x = entries[lane];
            if (x <= previous[lane] || x >= FP_BITS) {
              broken = true;
              break;
            }
            previous[lane] = x;
            words[(x / 32) * detail::kSliceRefs + lane] |= std::uint32_t{1} << (x % 32);
          }
        }
        if (broken) break;
        const detail::KernelRefs piece{words, detail::kSliceRefs, view.ref_mag.get() + begin,
                                       FP_WORDS};
        slice(piece, count, 0, 1,
              rows + static_cast<std::size_t>(t) * detail::kSliceRows * detail::kSliceWords,
              view.slice_min_mag.get() + t);
        detail::FillPositions(words, detail::kSliceRefs, FP_WORDS, 0, count,
                              PositionStart(view) + begin, Positions(view));
      }
    });
  } else {
    ParallelRanges(ref.nCount, threads, [&](std::int32_t first, std::int32_t last) {
      for (std::int32_t j = first; j < last && !broken; ++j) {
        const std::int32_t b = ref.pMagArray[j];
        view.ref_mag[j] = b;
        if (!SparseToWords(ref.pMatrix.get() + j, ref_step, b, ref_bits + j,
                           static_cast<std::size_t>(stride))) {
          broken = true;
        }
      }
    });
  }
  ParallelRanges(cand.nCount, threads, [&](std::int32_t first, std::int32_t last) {
    for (std::int32_t i = first; i < last && !broken; ++i) {
      if (!SparseToWords(cand.pMatrix.get() + static_cast<std::size_t>(i) * cand.nPaddedDim, 1,
                         cand.pMagArray[i], cand_bits + static_cast<std::size_t>(i) * kBitmapWords,
                         1)) {
        broken = true;
      }
    }
  });
  if (broken) return Plan::kDefinition;
  view.refs = {ref_bits, static_cast<std::size_t>(stride), view.ref_mag.get(), FP_WORDS};
  if (slice != nullptr) {
    view.refs.sliced = reinterpret_cast<const std::uint64_t*>(view.sliced.get());
    view.refs.slice_min_mag = view.slice_min_mag.get();
  }
  view.cand = cand_bits;
  view.cand_stride = kBitmapWords;
  view.cand_mag = cand.pMagArray.get();
  return Plan::kBitmap;
}

Plan MakeCompressedView(const FingerprintLibrary& ref, const FingerprintLibrary& cand,
                        BitmapView& view) {
  // The kernels read whole vectors of references and at most 31 words per compound.
  if (ref.nDim < 1 || ref.nDim > detail::kMaxKernelWords || ref.nPaddedCount % kLaneAlign != 0) {
    return Plan::kDefinition;
  }
  const auto* ref_bits = reinterpret_cast<const std::uint32_t*>(ref.pMatrix.get());
  const auto* cand_bits = reinterpret_cast<const std::uint32_t*>(cand.pMatrix.get());
  const auto stride = static_cast<std::size_t>(ref.nPaddedCount);
  // The exact integer ordering and the pruning bound hold when every magnitude is the number
  // of bits that take part.
  for (std::int32_t j = 0; j < ref.nCount; ++j) {
    if (detail::CountBits(ref_bits + j, stride, ref.nDim) != ref.pMagArray[j]) {
      return Plan::kDefinition;
    }
  }
  for (std::int32_t i = 0; i < cand.nCount; ++i) {
    const std::uint32_t* row = cand_bits + static_cast<std::size_t>(i) * cand.nPaddedDim;
    if (detail::CountBits(row, 1, ref.nDim) != cand.pMagArray[i]) return Plan::kDefinition;
  }
  view.ref_mag = view.allocate(stride);
  if (!view.ref_mag) return Plan::kOutOfMemory;
  std::copy_n(ref.pMagArray.get(), ref.nCount, view.ref_mag.get());
  view.refs = {ref_bits, stride, view.ref_mag.get(), ref.nDim};
  view.cand = cand_bits;
  view.cand_stride = static_cast<std::size_t>(cand.nPaddedDim);
  view.cand_mag = cand.pMagArray.get();
  return Plan::kBitmap;
}

// Largest Tc a reference of magnitude in [blo, bhi] can reach against magnitude a:
// min(a, b) / max(a, b) at the b nearest to a, as a fraction.
PairBest Bound(std::int32_t a, std::int32_t blo, std::int32_t bhi) {
  if (bhi < a) return {bhi, a, 0};
  if (blo > a) return {a, blo, 0};
  return {1, 1, 0};  // a itself is in range (0/0 also lands here: bound 1 is safe)
}

// Whether a Tc bounded by `bound` could still beat or tie `best`. Equal floats are equal
// fractions here, and a tie may sit at a smaller index, so only a strictly smaller bound skips.
bool Reachable(const PairBest& bound, const PairBest& best) {
  return static_cast<std::int64_t>(bound.c) * best.u >= static_cast<std::int64_t>(best.c) * bound.u;
}

// Where a block sits in the whole comparison: which reference a candidate must not be matched
// with, and the global index of the block's first reference.
struct BlockIndex {
  bool exclude_self = false;
  std::int64_t self_shift = 0;  // candidate i's own reference is i + self_shift in the block
  std::int32_t nref = 0;
  std::int32_t reference_base = 0;

  std::int32_t SelfOf(std::int32_t i) const {
    const std::int64_t j = i + self_shift;
    return exclude_self && j >= 0 && j < nref ? static_cast<std::int32_t>(j) : -1;
  }
  std::int32_t Global(std::int32_t j) const { return j < 0 ? -1 : reference_base + j; }
};

class HostEngine final : public ComparisonEngine {
 public:
  // kernels[chosen] runs; the ones after it are the fallbacks should it fail its check.
  HostEngine(std::vector<KernelEntry> kernels, std::size_t chosen, const HostEngineOptions& options)
      : m_kernels(std::move(kernels)),
        m_chosen(chosen),
        m_kernel(m_kernels[chosen]),
        m_threads(options.threads),
        m_prune(options.prune),
        m_pairs_counted(options.pairs_counted) {
    if (options.allocate) m_allocate = options.allocate;  // an empty one keeps the default
  }

  // The start-up check of the chosen kernel (run once per process and kernel): while a kernel
  // fails it, the next runnable one takes over; the first comparison's notes say which.
  void CheckKernel();

  std::string Name() const override { return "host"; }
  std::string Detail() const override {
    return std::string(m_kernel.name) + ", " + std::to_string(Threads()) +
           (Threads() == 1 ? " thread" : " threads") + (m_prune ? "" : ", no pruning");
  }
  std::string Kernel() const override { return m_kernel.name; }
  int Threads() const override { return ThreadsOrAll(m_threads); }
  CompareResult CompareBlock(const CompareRequest& request) override;

 private:
  int ThreadCount(int requested) const { return requested > 0 ? requested : Threads(); }

  void RunBitmapChunk(const BitmapView& view, std::int32_t first, std::int32_t last,
                      const BlockIndex& index, CompareResult& result) const;
  void RunDefinitionChunk(const CompareRequest& req, std::int32_t first, std::int32_t last,
                          const BlockIndex& index, CompareResult& result) const;

  std::vector<KernelEntry> m_kernels;
  std::size_t m_chosen;
  KernelEntry m_kernel;
  int m_threads;
  bool m_prune;
  std::vector<std::string> m_notes;
  std::atomic<std::int64_t>* m_pairs_counted;
  std::function<std::shared_ptr<std::int32_t[]>(std::size_t)> m_allocate = AllocateZeroedInt32;
};

void HostEngine::RunBitmapChunk(const BitmapView& view, std::int32_t first, std::int32_t last,
                                const BlockIndex& index, CompareResult& result) const {
  const std::int32_t nref = view.ref_count;
  if (m_kernel.sliced != nullptr) {
    detail::SlicedSearch search;
    search.kernel = *m_kernel.sliced;
    search.refs = {reinterpret_cast<const std::uint8_t*>(view.refs.sliced),
                   view.refs.mag,
                   view.refs.slice_min_mag,
                   Positions(view),
                   PositionStart(view),
                   nref};
    search.prune = m_prune;
    search.refs_sorted = view.ref_sorted;
    search.exclude_self = index.exclude_self;
    search.self_shift = index.self_shift;
    search.pairs_counted = m_pairs_counted;
    PairBest best[detail::kSliceRefs];
    for (std::int32_t b0 = first; b0 < last; b0 += detail::kSliceRefs) {
      const std::int32_t n = std::min(detail::kSliceRefs, last - b0);
      detail::SearchCandidateBlock(search, view.cand, view.cand_stride, view.refs.nwords,
                                   view.cand_mag, b0, n, best);
      for (std::int32_t l = 0; l < n; ++l) {
        result.best_tc[b0 + l] = static_cast<float>(best[l].c) / static_cast<float>(best[l].u);
        result.best_index[b0 + l] = index.Global(best[l].j);
      }
    }
    return;
  }
  for (std::int32_t g0 = first; g0 < last; g0 += kGroup * kTileGroups) {
    // These groups share each tile of references while it is in cache.
    const std::int32_t g_end = std::min(last, g0 + kGroup * kTileGroups);
    const int ngroups = (g_end - g0 + kGroup - 1) / kGroup;
    std::vector<detail::KernelGroup> groups(kTileGroups);  // 17 KB each: not on the stack
    PairBest best[kTileGroups][kGroup];
    for (int g = 0; g < ngroups; ++g) {
      for (int k = 0; k < kGroup; ++k) {
        const std::int32_t i = std::min(g0 + g * kGroup + k, g_end - 1);
        const std::uint32_t* row = view.cand + static_cast<std::size_t>(i) * view.cand_stride;
        for (int w = 0; w < view.refs.nwords; ++w) groups[g].words[w * kGroup + k] = row[w];
        groups[g].mag[k] = view.cand_mag[i];
        groups[g].self[k] = index.SelfOf(i);
      }
    }
    PairBest part[kGroup];
    auto run = [&](int g, std::int32_t begin, std::int32_t end) {
      m_kernel.fn(view.refs, groups[g], begin, end, best[g], part);
      for (int k = 0; k < kGroup; ++k) {
        if (part[k].c >= 0 && detail::Beats(part[k], best[g][k])) best[g][k] = part[k];
      }
    };
    if (!m_prune || !view.ref_sorted) {
      for (std::int32_t t = 0; t < nref; t += kTile) {
        for (int g = 0; g < ngroups; ++g) run(g, t, std::min(nref, t + kTile));
      }
    } else {
      const std::int32_t* mag = view.refs.mag;
      for (int g = 0; g < ngroups; ++g) {
        const detail::KernelGroup& grp = groups[g];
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
              need = need || Reachable(Bound(a, mag[up], mag[end - 1]), best[g][k]);
              // Above a the bound only falls: once below the best it stays below.
              all_done =
                  all_done && mag[up] >= a && !Reachable(Bound(a, mag[up], mag[up]), best[g][k]);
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
              need = need || Reachable(Bound(a, mag[begin], mag[down - 1]), best[g][k]);
              all_done = all_done && mag[down - 1] <= a &&
                         !Reachable(Bound(a, mag[down - 1], mag[down - 1]), best[g][k]);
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
        result.best_tc[i] = static_cast<float>(b.c) / static_cast<float>(b.u);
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
  const bool sparse = ref.nFormat == static_cast<std::int32_t>(SPA_MAGIC);
  for (std::int32_t i = first; i < last; ++i) {
    const std::int32_t a = cand.pMagArray[i];
    float best = 0.0f;
    std::int32_t best_j = -1;
    const std::int32_t self = index.SelfOf(i);
    for (std::int32_t j = 0; j < ref.nCount; ++j) {
      float v = 0.0f;
      if (j != self) {
        const std::int32_t c = sparse ? MergeCount(ref, j, cand, i) : AndPopCount(ref, j, cand, i);
        v = Tanimoto(a, ref.pMagArray[j], c);
      }
      if (best_j < 0 || v > best) {
        best = v;
        best_j = j;
      }
    }
    result.best_tc[i] = best;
    result.best_index[i] = index.Global(best_j);
  }
}

// Runs body(first, last) over the block's candidates in chunks on `threads` threads,
// advancing `progress` to the 1-based global batch of 128 under way. False when cancelled.
template <class Body>
bool ParallelCandidates(const CompareRequest& req, std::int32_t chunk, int threads, Body&& body) {
  return ParallelChunks(
      req.candidate.nCount, chunk, threads, req.cancel, [&](std::int32_t first, std::int32_t last) {
        if (req.progress != nullptr) {
          const auto batch =
              static_cast<std::int32_t>((req.candidate_offset + first) / kCandidateBatch + 1);
          std::int32_t seen = req.progress->load();
          while (seen < batch && !req.progress->compare_exchange_weak(seen, batch)) {
          }
        }
        body(first, last);
      });
}

CompareResult HostEngine::CompareBlock(const CompareRequest& request) {
  CompareResult result;
  const FingerprintLibrary& ref = request.reference;
  const FingerprintLibrary& cand = request.candidate;
  if (PairCheck check = CheckComparablePair(ref, cand); !check.status.ok()) {
    result.code = CompareCode::kBadLibrary;
    result.message = std::move(check.status.message);
    result.culprit = check.culprit;
    return result;
  }
  if (request.reference_offset < 0 || request.candidate_offset < 0 ||
      request.reference_offset + ref.nCount > INT32_MAX) {
    result.code = CompareCode::kBadLibrary;
    result.message = "the block's global indices lie outside 0.." + std::to_string(INT32_MAX);
    return result;
  }
  const std::int32_t ncand = cand.nCount;
  try {
    result.best_tc.assign(static_cast<std::size_t>(ncand), 0.0f);
    result.best_index.assign(static_cast<std::size_t>(ncand), -1);
  } catch (const std::bad_alloc&) {
    result.code = CompareCode::kOutOfMemory;
    result.message =
        "not enough memory for the results of " + std::to_string(ncand) + " candidates";
    return result;
  }
  BlockIndex index;
  index.exclude_self = request.exclude_self;
  index.self_shift = request.candidate_offset - request.reference_offset;
  index.nref = ref.nCount;
  index.reference_base = static_cast<std::int32_t>(request.reference_offset);

  result.notes = std::move(m_notes);
  m_notes.clear();
  bool finished = true;
  if (ref.nCount > 0 && ncand > 0) {
    BitmapView view;
    view.allocate = m_allocate;
    view.ref_count = ref.nCount;
    const int threads = ThreadCount(request.threads);
    const Plan plan = ref.nFormat == static_cast<std::int32_t>(SPA_MAGIC)
                          ? MakeSparseView(ref, cand, view, threads, SliceOf(m_kernel))
                          : MakeCompressedView(ref, cand, view);
    if (plan == Plan::kOutOfMemory) {
      result = CompareResult{};
      result.code = CompareCode::kOutOfMemory;
      result.message = "not enough memory to prepare the libraries for comparison";
      return result;
    }
    view.ref_sorted = std::is_sorted(ref.pMagArray.get(), ref.pMagArray.get() + ref.nCount);
    if (plan == Plan::kBitmap && m_kernel.sliced != nullptr && view.refs.sliced == nullptr) {
      if (!BuildSliced(view, m_kernel.sliced->slice, threads)) {
        result = CompareResult{};
        result.code = CompareCode::kOutOfMemory;
        result.message = "not enough memory to prepare the libraries for comparison";
        return result;
      }
    }
    if (plan == Plan::kBitmap) {
      const std::int32_t chunk = m_kernel.sliced != nullptr ? kSlicedChunk : kChunk;
      finished =
          ParallelCandidates(request, chunk, threads, [&](std::int32_t first, std::int32_t last) {
            RunBitmapChunk(view, first, last, index, result);
          });
    } else {
      finished =
          ParallelCandidates(request, kChunk, threads, [&](std::int32_t first, std::int32_t last) {
            RunDefinitionChunk(request, first, last, index, result);
          });
    }
  } else if (ncand > 0 && request.progress != nullptr) {
    request.progress->store(static_cast<std::int32_t>(
        (request.candidate_offset + ncand + kCandidateBatch - 1) / kCandidateBatch));
  }
  if (!finished) {
    result = CompareResult{};
    result.code = CompareCode::kCancelled;
    result.message = "the comparison was cancelled";
    return result;
  }
  result.code = CompareCode::kOk;
  return result;
}

// The fixed libraries of the start-up check: one library compared with itself, with exact
// duplicates and equal Tc at different magnitudes (ties), two empty compounds (0/0) and a full
// one, in more than one slice of references and block of candidates.
const std::pair<FingerprintLibrary, FingerprintLibrary>& CheckLibraries() {
  static const std::pair<FingerprintLibrary, FingerprintLibrary> libs = [] {
    constexpr std::int32_t kCount = 264;
    std::vector<std::array<std::uint32_t, FP_WORDS>> fps;
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    auto next = [&state] {
      state = state * 6364136223846793005u + 1442695040888963407u;
      return static_cast<std::uint32_t>(state >> 32);
    };
    fps.push_back({});  // empty
    fps.push_back({});  // and another: 0/0 against each other
    std::array<std::uint32_t, FP_WORDS> full;
    full.fill(~0u);
    fps.push_back(full);
    // Bits 0-3 and 0-5: Tc 2/4 = 4/8 style ties between different magnitudes.
    fps.push_back({0x3u});
    fps.push_back({0xFu});
    fps.push_back({0x3Fu});
    fps.push_back({0x33u});
    while (fps.size() < static_cast<std::size_t>(kCount)) {
      std::array<std::uint32_t, FP_WORDS> fp{};
      for (std::uint32_t& w : fp) w = next() & next() & (next() | next());  // ~19 % of bits
      const int copies = 1 + static_cast<int>(next() % 4);
      for (int c = 0; c < copies && fps.size() < static_cast<std::size_t>(kCount); ++c) {
        fps.push_back(fp);
        // Exact duplicates for some, a few bits moved for the others.
        if (next() % 3 != 0) fp[next() % FP_WORDS] ^= 1u << (next() % 32);
      }
    }
    std::stable_sort(fps.begin(), fps.end(), [](const auto& x, const auto& y) {
      int bx = 0, by = 0;
      for (int w = 0; w < FP_WORDS; ++w) {
        bx += std::popcount(x[static_cast<std::size_t>(w)]);
        by += std::popcount(y[static_cast<std::size_t>(w)]);
      }
      return bx < by;
    });
    FingerprintLibrary ref, cand;
    ref.nCount = cand.nCount = cand.nPaddedCount = kCount;
    ref.nPaddedCount = RoundUp(kCount, kLaneAlign);
    ref.nDim = ref.nPaddedDim = cand.nDim = FP_WORDS;
    cand.nPaddedDim = kBitmapWords;
    ref.nFormat = cand.nFormat = static_cast<std::int32_t>(IFP_MAGIC);
    ref.pMagArray = AllocateZeroedInt32(static_cast<std::size_t>(ref.nPaddedCount));
    ref.pMatrix = AllocateZeroedInt32(ref.MatrixEntries());
    cand.pMagArray = AllocateZeroedInt32(static_cast<std::size_t>(kCount));
    cand.pMatrix = AllocateZeroedInt32(cand.MatrixEntries());
    for (std::int32_t i = 0; i < kCount; ++i) {
      std::int32_t bits = 0;
      for (std::int32_t w = 0; w < FP_WORDS; ++w) {
        const std::uint32_t word = fps[static_cast<std::size_t>(i)][static_cast<std::size_t>(w)];
        bits += std::popcount(word);
        ref.pMatrix[static_cast<std::size_t>(w) * ref.nPaddedCount + i] =
            static_cast<std::int32_t>(word);
        cand.pMatrix[static_cast<std::size_t>(i) * kBitmapWords + w] =
            static_cast<std::int32_t>(word);
      }
      ref.pMagArray[i] = cand.pMagArray[i] = bits;
    }
    return std::pair{ref, cand};
  }();
  return libs;
}

// Whether the kernel gives the scalar kernel's results on the check libraries, with and
// without pruning and the self-match; decided once per process and kernel. The scalar results
// are made once, with pruning (exact, and several times cheaper on sorted libraries).
bool PassesCheck(const KernelEntry& kernel, const KernelEntry& scalar) {
  static std::mutex mutex;
  static std::map<std::pair<KernelFn, const detail::SlicedKernel*>, bool> verdicts;
  static std::vector<CompareResult> expected;  // [exclude_self]
  std::lock_guard<std::mutex> lock(mutex);
  const auto key = std::pair{kernel.fn, kernel.sliced};
  if (auto it = verdicts.find(key); it != verdicts.end()) return it->second;
  auto request = [](bool exclude_self) {
    CompareRequest r;
    r.reference = CheckLibraries().first;
    r.candidate = CheckLibraries().second;
    r.exclude_self = exclude_self;
    return r;
  };
  HostEngineOptions options;
  options.threads = 1;
  if (expected.empty()) {
    HostEngine reference({scalar}, 0, options);
    for (const bool exclude_self : {false, true}) {
      expected.push_back(reference.Compare(request(exclude_self)));
    }
  }
  bool same = true;
  for (const bool prune : {false, true}) {
    options.prune = prune;
    HostEngine tried({kernel}, 0, options);
    for (const bool exclude_self : {false, true}) {
      const CompareResult got = tried.Compare(request(exclude_self));
      const CompareResult& want = expected[exclude_self ? 1 : 0];
      same = same && got.code == CompareCode::kOk && got.hist == want.hist &&
             got.best_index == want.best_index &&
             std::equal(got.best_tc.begin(), got.best_tc.end(), want.best_tc.begin(),
                        want.best_tc.end(), [](float x, float y) {
                          return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y);
                        });
    }
  }
  verdicts.emplace(key, same);
  return same;
}

void HostEngine::CheckKernel() {
  const auto scalar = std::find_if(m_kernels.begin(), m_kernels.end(), [](const KernelEntry& k) {
    return k.fn == &detail::ScalarKernel;
  });
  const KernelEntry reference =
      scalar != m_kernels.end() ? *scalar
                                : KernelEntry{"scalar", &detail::ScalarKernel, nullptr, nullptr};
  while (m_kernel.fn != &detail::ScalarKernel && !PassesCheck(m_kernel, reference)) {
    const std::string failed = m_kernel.name;
    std::size_t next = m_chosen + 1;
    while (next < m_kernels.size() && !m_kernels[next].runnable()) ++next;
    m_chosen = next;
    m_kernel = next < m_kernels.size() ? m_kernels[next] : reference;
    m_notes.push_back("the " + failed +
                      " kernel gave wrong results in its start-up check; using the " +
                      m_kernel.name + " kernel instead");
  }
}

}  // namespace

std::vector<std::string> HostKernels() {
  std::vector<std::string> names;
  for (const KernelEntry& k : detail::BuiltInKernels()) names.emplace_back(k.name);
  return names;
}

std::vector<std::string> AvailableHostKernels() {
  std::vector<std::string> names;
  for (const KernelEntry& k : detail::BuiltInKernels()) {
    if (k.runnable()) names.emplace_back(k.name);
  }
  return names;
}

std::unique_ptr<ComparisonEngine> MakeHostEngine(const HostEngineOptions& options,
                                                 std::string* error) {
  const std::vector<KernelEntry>& table =
      options.kernels != nullptr ? *options.kernels : detail::BuiltInKernels();
  const std::string& wanted = options.kernel;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const KernelEntry& k = table[i];
    if (!wanted.empty() && wanted != k.name) continue;
    if (!k.runnable()) {
      if (wanted.empty()) continue;
      if (error != nullptr) *error = "kernel \"" + wanted + "\" does not run on this processor";
      return nullptr;
    }
    // Checked here, before any comparison is timed.
    auto engine = std::make_unique<HostEngine>(table, i, options);
    engine->CheckKernel();
    return engine;
  }
  if (error != nullptr) {
    std::string known;
    for (const KernelEntry& k : table) known += (known.empty() ? "" : ", ") + std::string(k.name);
    *error = "unknown kernel \"" + wanted + "\" (known: " + known + ")";
  }
  return nullptr;
}

}  // namespace tavrin
