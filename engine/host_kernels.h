// The inner kernels of the host engine: a group of candidates against a range of references,
// both as 992-bit bitmaps, each kernel built with its own instruction set and picked once at
// run time. Internal to the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/tanimoto.h"

namespace tavrin::detail {

// Candidates handled per pass over the references: each reference word loaded once serves
// all of them, and their accumulators still fit the vector register file.
inline constexpr int kGroup = 8;
// Reference ranges start on this boundary so that 8- and 16-lane kernels load whole vectors.
inline constexpr int kLaneAlign = 16;
// Largest word count the kernels take: byte-wide popcount accumulators hold 8 x 31 = 248.
inline constexpr int kMaxKernelWords = 31;

// The bit-sliced layout: compounds in slices of W (the width: 256, or 512 for a kernel whose
// registers hold 512 bits), each slice a row of W bits per fingerprint bit (bit l of row k:
// compound W t + l has bit k). Rows 992..1023 stay zero so that position lists can be padded to
// whole CSA rounds with a row that adds nothing. Candidate blocks are always 256 wide; the
// reference slices have the width of the kernel.
inline constexpr int kSliceRefs = 256;
inline constexpr int kWideSliceRefs = 512;
inline constexpr int kSliceRows = 1024;
inline constexpr int kSliceWords = kSliceRefs / 64;  // 64-bit words per row
inline constexpr std::size_t SliceBytes(int width) {
  return static_cast<std::size_t>(kSliceRows) * static_cast<std::size_t>(width) / 8;
}
inline constexpr int kSliceBytes = kSliceRows * kSliceRefs / 8;
// Set bits are listed as the byte offsets of their rows in a 256-wide slice (a kernel on wider
// slices scales them), padded with the offset of a zero row to a multiple of 4 (the counting
// core takes rows four at a time).
inline constexpr std::uint16_t kZeroRowOffset = 992 * kSliceRefs / 8;
inline constexpr int kPositionPad = 4;

// A best match kept as the exact fraction c / u (u >= 1; a 0/0 pair is held as 0/1) and the
// reference index j. With magnitudes equal to the bit counts (so c <= 992, u <= 1984) two
// different fractions never round to the same float, so ordering the fractions orders the
// float Tc values exactly. j = -1 (with c = -1) means "nothing seen yet".
struct PairBest {
  std::int32_t c = -1;
  std::int32_t u = 1;
  std::int32_t j = -1;
};

// x beats y: a larger fraction, or the same one at a smaller reference index; a pair that saw
// nothing (j = -1) beats nothing and loses to anything.
inline bool Beats(const PairBest& x, const PairBest& y) {
  return FractionBeats(x.c, x.u, x.j, y.c, y.u, y.j);
}

// The best of a kernel's lanes; lanes that saw nothing are passed over.
inline PairBest ReduceLanes(const std::int32_t* c, const std::int32_t* u, const std::int32_t* j,
                            int lanes) {
  PairBest best;
  for (int l = 0; l < lanes; ++l) {
    const PairBest lane{c[l], u[l], j[l]};
    if (Beats(lane, best)) best = lane;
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
  // Bit-sliced copy for the kernels that use it (else null): slice t row k at
  // sliced[(t * kSliceRows + k) * slice_refs / 64]; and the smallest magnitude of each slice.
  const std::uint64_t* sliced = nullptr;
  const std::int32_t* slice_min_mag = nullptr;
  std::int32_t slice_refs = 0;  // references per slice of the bit-sliced copy (0: none)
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
// floor[k] is the best already known: a kernel may pass over pairs that cannot beat or tie
// it, so out[k] is exact only where it beats or ties floor[k] (or is PairBest{}).
using KernelFn = void (*)(const KernelRefs& refs, const KernelGroup& group, std::int32_t begin,
                          std::int32_t end, const PairBest* floor, PairBest* out);

// Searches take the common counts themselves: those of the kGroup candidates with references
// [begin, end) (begin % kLaneAlign == 0, end - begin <= kSliceRefs), candidate k's with
// reference j at counts[k * kCountStride + j - begin]. A kernel may write up to one vector past
// end, which the stride leaves room for.
inline constexpr int kCountStride = kSliceRefs + kLaneAlign;
using CountFn = void (*)(const KernelRefs& refs, const KernelGroup& group, std::int32_t begin,
                         std::int32_t end, std::int32_t* counts);

// Fills slices [first, last) of `width` references (256 or 512) of the bit-sliced copy (zeroed
// beforehand) from the dimension-major words, and each slice's smallest magnitude over
// references < ref_count.
using SliceFn = void (*)(const KernelRefs& refs, std::int32_t ref_count, std::int32_t first,
                         std::int32_t last, std::int32_t width, std::uint64_t* sliced,
                         std::int32_t* slice_min_mag);
void SliceReferencesAvx2(const KernelRefs& refs, std::int32_t ref_count, std::int32_t first,
                         std::int32_t last, std::int32_t width, std::uint64_t* sliced,
                         std::int32_t* slice_min_mag);

// The bit-sliced kernels work on blocks of up to 256 candidates x one slice of references,
// counted along whichever side adds fewer rows.
struct SlicedRefs {
  const std::uint8_t* rows = nullptr;  // slice t at rows + t * kSliceBytes
  const std::int32_t* mag = nullptr;
  const std::int32_t* slice_min_mag = nullptr;
  // Reference j's rows: pos[start[j]] .. pos[start[j + 1] - 1].
  const std::uint16_t* pos = nullptr;
  const std::uint64_t* start = nullptr;
  std::int32_t count = 0;
  std::int32_t width = kSliceRefs;  // references per slice
};

struct SlicedCandidates {
  std::int32_t first = 0;              // library index of lane 0
  std::int32_t count = 0;              // lanes in use (<= kSliceRefs)
  const std::uint8_t* rows = nullptr;  // the block's candidates as one slice
  const std::uint16_t* pos = nullptr;  // lane l's rows: pos[start[l]] .. pos[start[l + 1] - 1]
  const std::uint64_t* start = nullptr;
  const std::int32_t* mag = nullptr;   // per lane
  const std::int32_t* self = nullptr;  // per lane: the reference whose Tc counts as 0.0, or -1
  // Per lane, the best pair so far; kernels only raise it (ties to the smaller index).
  PairBest* best = nullptr;
};

// The listed lanes (nlanes of them) each counted over reference slice t.
using PerCandidateFn = void (*)(const SlicedRefs& refs, std::int32_t t, SlicedCandidates& cands,
                                const std::uint8_t* lanes, int nlanes);
// Every reference of slice t counted over all lanes at once.
using PerReferenceFn = void (*)(const SlicedRefs& refs, std::int32_t t, SlicedCandidates& cands);

// A common count no pair reaches (counts stay below 1024): a lane that takes nothing more.
inline constexpr int kNoCount = 1023;

// The search side of the bit-sliced kernels. Per candidate lane, the smallest common count a
// pair needs to be offered (0: every pair; kNoCount: none). Each pair that reaches it goes to
// offer(context, lane, count, j), in increasing j for a lane, which answers the lane's new
// smallest count, or -1 when it stays.
struct SearchLanes {
  alignas(32) std::int16_t thr[kSliceRefs] = {};
  int (*offer)(void* context, int lane, int count, std::int32_t j) = nullptr;
  void* context = nullptr;
};
// The listed lanes each counted over reference slice t.
using SearchPerCandidateFn = void (*)(const SlicedRefs& refs, std::int32_t t,
                                      const SlicedCandidates& cands, const std::uint8_t* lanes,
                                      int nlanes, SearchLanes& search);
// Every reference of slice t counted over all lanes at once.
using SearchPerReferenceFn = void (*)(const SlicedRefs& refs, std::int32_t t,
                                      const SlicedCandidates& cands, SearchLanes& search);

struct SlicedKernel {
  PerCandidateFn per_candidate = nullptr;
  PerReferenceFn per_reference = nullptr;
  SliceFn slice = nullptr;
  SearchPerCandidateFn search_per_candidate = nullptr;
  SearchPerReferenceFn search_per_reference = nullptr;
  std::int32_t width = kSliceRefs;  // references per slice the kernel reads
};
// A kernel as the engine chooses it: best first in a table, the first runnable one by default.
struct KernelEntry {
  const char* name;
  KernelFn fn;  // the group kernel; unused by bit-sliced kernels
  bool (*runnable)();
  const SlicedKernel* sliced;  // non-null: the bit-sliced search with these parts
  CountFn counts;              // the group kernel's counts for searches (null: the scalar's)
};

// The kernels of this build, best first.
const std::vector<KernelEntry>& BuiltInKernels();

void Avx2PerCandidate(const SlicedRefs& refs, std::int32_t t, SlicedCandidates& cands,
                      const std::uint8_t* lanes, int nlanes);
void Avx2PerReference(const SlicedRefs& refs, std::int32_t t, SlicedCandidates& cands);
void NeonPerCandidate(const SlicedRefs& refs, std::int32_t t, SlicedCandidates& cands,
                      const std::uint8_t* lanes, int nlanes);
void NeonPerReference(const SlicedRefs& refs, std::int32_t t, SlicedCandidates& cands);
void Avx2SearchPerCandidate(const SlicedRefs& refs, std::int32_t t, const SlicedCandidates& cands,
                            const std::uint8_t* lanes, int nlanes, SearchLanes& search);
void Avx2SearchPerReference(const SlicedRefs& refs, std::int32_t t, const SlicedCandidates& cands,
                            SearchLanes& search);
void NeonSearchPerCandidate(const SlicedRefs& refs, std::int32_t t, const SlicedCandidates& cands,
                            const std::uint8_t* lanes, int nlanes, SearchLanes& search);
void NeonSearchPerReference(const SlicedRefs& refs, std::int32_t t, const SlicedCandidates& cands,
                            SearchLanes& search);
// The AVX-512 bit-sliced kernel on slices of 512; the Simde one is the same source built
// against SIMDe's portable AVX-512 (with the portable slicer), only in the tests.
extern const SlicedKernel kAvx512Sliced;
extern const SlicedKernel kAvx512SimdeSliced;
// The bit-sliced copy built with plain integer code (for instruction sets without a faster one).
void SliceReferencesPortable(const KernelRefs& refs, std::int32_t ref_count, std::int32_t first,
                             std::int32_t last, std::int32_t width, std::uint64_t* sliced,
                             std::int32_t* slice_min_mag);

// Set bits of n words spaced `step` apart (hardware population count where built with it).
std::int32_t CountBits(const std::uint32_t* words, std::size_t step, int n);

void ScalarKernel(const KernelRefs& refs, const KernelGroup& group, std::int32_t begin,
                  std::int32_t end, const PairBest* floor, PairBest* out);
void Avx2LookupKernel(const KernelRefs& refs, const KernelGroup& group, std::int32_t begin,
                      std::int32_t end, const PairBest* floor, PairBest* out);
void Avx512Kernel(const KernelRefs& refs, const KernelGroup& group, std::int32_t begin,
                  std::int32_t end, const PairBest* floor, PairBest* out);
// The same source built against SIMDe's portable AVX-512: only in the tests.
void Avx512SimdeKernel(const KernelRefs& refs, const KernelGroup& group, std::int32_t begin,
                       std::int32_t end, const PairBest* floor, PairBest* out);

void ScalarCounts(const KernelRefs& refs, const KernelGroup& group, std::int32_t begin,
                  std::int32_t end, std::int32_t* counts);
void Avx2LookupCounts(const KernelRefs& refs, const KernelGroup& group, std::int32_t begin,
                      std::int32_t end, std::int32_t* counts);
void Avx512Counts(const KernelRefs& refs, const KernelGroup& group, std::int32_t begin,
                  std::int32_t end, std::int32_t* counts);
void Avx512SimdeCounts(const KernelRefs& refs, const KernelGroup& group, std::int32_t begin,
                       std::int32_t end, std::int32_t* counts);

}  // namespace tavrin::detail
