// The per-thread work of the classic device kernels and the launch shapes the host relies on.
// Every function here is one thread's share of one step between barriers; the kernels in
// tc_kernels.cu add the barriers. Plain functions, so they are also tested on their own.
#pragma once

#include <cstdint>

#include "engine/tanimoto.h"
#include "library/library_format.h"

namespace tavrin::gpu {

// Launch shapes. The kernels loop by blockDim, so only the counts the host relies on are
// fixed: 128 rows per batch, 16 x 192 histogram threads, the 256 reduction slots.
inline constexpr int kBatchRows = 128;
inline constexpr int kConstMagEntries = 129;  // 516 bytes; entry 128 is never used
inline constexpr int kSparseThreads = 512;
inline constexpr int kIntThreads = 256;
inline constexpr int kExcludeThreads = 192;
inline constexpr int kMaxThreads = 256;
inline constexpr int kHistBlocks = 16;
inline constexpr int kHistThreads = 192;
inline constexpr int kHistWarps = kHistThreads / 32;
inline constexpr int kHistPassBins = 20;
inline constexpr int kHistPasses = 5;                                  // 5 x 20 = 100 bins
inline constexpr int kHistCounters = kHistWarps * kHistPassBins * 32;  // 3840, 15360 bytes
inline constexpr int kHistStride = 128;                                // ints per partial histogram
inline constexpr int kAddByteThreads = 192;
// The compressed kernel stages one word per thread.
inline constexpr int kIntMaxCandidateWords = kIntThreads;
inline constexpr int kMergeSliceThreads = kBatchRows;

// Best-match kernel: a block takes a tile of 64 candidates and walks its share of the
// references 64 at a time through shared memory; each of its 256 threads keeps a 4 x 4
// micro-tile of (candidate, reference) counts in registers.
inline constexpr int kBestMatchThreads = 256;
inline constexpr int kBestMatchTile = 64;  // candidates per block, references per step
inline constexpr int kBestMatchMicro = 4;
inline constexpr int kBestMatchLanes = kBestMatchTile / kBestMatchMicro;  // 16 threads per row
// Blocks the launch bounds ask to fit on a multiprocessor: at most 80 registers a thread
// (65536 / (3 x 256), in steps of 8) where the compiler otherwise took 133 on sm_75, one block
// per SM. sm_90's code needs two more than that (the build fails on any spill): two blocks.
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ == 900
inline constexpr int kBestMatchBlocksPerSm = 2;
#else
inline constexpr int kBestMatchBlocksPerSm = 3;
#endif

// Tensor-core best-match kernel: the fused kernel's tiles and threads (so the same launches),
// the common bits counted by the 1-bit MMA, 8 x 8 pairs over 128 bits a step; the 992 bits
// padded to 1024 take 8 steps. Each of the 8 warps counts 16 candidates of the tile (two
// 8-row A fragments, kept in registers for the whole block) against 32 references of each
// reference tile (four 8-column B fragments), so every B fragment read from shared memory
// serves two MMAs.
inline constexpr int kTensorSteps = 8;      // 128-bit steps per pair
inline constexpr int kTensorStepWords = 4;  // 32-bit words per step
inline constexpr int kTensorWarpCandidates = 16;
inline constexpr int kTensorWarpReferences = 32;
inline constexpr int kTensorCandidateParts = kBestMatchTile / kTensorWarpCandidates;  // 4
inline constexpr int kTensorReferenceParts = kBestMatchTile / kTensorWarpReferences;  // 2
// Partial bests per candidate: the 4 lanes of its row in each reference part.
inline constexpr int kTensorSlots = kTensorReferenceParts * 4;
static_assert(kTensorCandidateParts * kTensorReferenceParts * 32 == kBestMatchThreads,
              "one warp per 16 x 32 part of a tile");
static_assert(kTensorSteps * kTensorStepWords >= FP_WORDS, "the steps cover the fingerprint");
// 80 registers a thread, as the fused kernel's bounds. From 10.0 on, where the compiler
// emulates the MMA with more registers, two blocks (128 registers).
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 1000
inline constexpr int kTensorBlocksPerSm = 2;
#else
inline constexpr int kTensorBlocksPerSm = 3;
#endif

// Branch-free bit count (pairs, nibbles, bytes, then the byte sum from the top byte of a
// multiply): the portable form, exact for every word.
TAVRIN_HD inline int PopCountSwar(std::uint32_t v) {
  std::uint32_t x = v - ((v >> 1) & 0x55555555u);
  x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0Fu;
  return static_cast<int>((x * 0x01010101u) >> 24);
}

// The hardware count where there is one.
TAVRIN_HD inline int PopCount(std::uint32_t v) {
#if defined(__CUDA_ARCH__)
  return __popc(v);
#elif defined(__POPCNT__)
  return __builtin_popcount(v);
#else  // without the instruction the builtin is a library call; the inline form is faster
  return PopCountSwar(v);
#endif
}

// Copies `count` entries of a candidate row into shared memory, thread t taking entries
// t, t + threads, ...: a row longer than the block is staged completely.
TAVRIN_HD inline void StageQuery(int* shared_query, const std::int32_t* row, int count, int t,
                                 int threads) {
  for (int s = t; s < count; s += threads) shared_query[s] = row[s];
}

// Bits shared by the query (`words` words, contiguous) and a reference column of words
// `stride` apart.
TAVRIN_HD inline int WordsCommon(const int* query, const std::int32_t* column, int stride,
                                 int words) {
  int c = 0;
  for (int w = 0; w < words; ++w)
    c += PopCount(static_cast<std::uint32_t>(query[w]) &
                  static_cast<std::uint32_t>(column[static_cast<std::int64_t>(w) * stride]));
  return c;
}

// Thread t's cells of one sparse Tc row: columns t, t + threads, ... below `columns`.
TAVRIN_HD inline void SparseRowCells(const int* query, int a, const std::int32_t* target_mags,
                                     const std::int32_t* target_matrix, int target_stride,
                                     int columns, int t, int threads, float* row) {
  for (int j = t; j < columns; j += threads) {
    const int b = target_mags[j];
    // An empty compound reads no column (a library of empty compounds may have no matrix).
    const int c = b == 0 ? 0 : SparseCommon(query, a, target_matrix + j, target_stride, b);
    row[j] = Tanimoto(a, b, c);
  }
}

// Thread t's cells of one compressed Tc row over `words` words per compound.
TAVRIN_HD inline void WordRowCells(const int* query, int a, const std::int32_t* target_mags,
                                   const std::int32_t* target_matrix, int target_stride, int words,
                                   int columns, int t, int threads, float* row) {
  for (int j = t; j < columns; j += threads) {
    const int c = words == 0 ? 0 : WordsCommon(query, target_matrix + j, target_stride, words);
    row[j] = Tanimoto(a, target_mags[j], c);
  }
}

// A self-comparison pairs candidate Offset + r with reference Offset + r: that cell of row r
// becomes 0.0 (it still takes part in the reduction). A reference slice that starts after the
// batch's first candidate sees a negative Offset: columns below 0 are not its own.
TAVRIN_HD inline void ExcludeSelfCell(int real_targets, float* tc_matrix, int offset, int pitch,
                                      int r) {
  const int j = offset + r;
  if (r < kBatchRows && j >= 0 && j < real_targets)
    tc_matrix[static_cast<std::int64_t>(r) * pitch + j] = 0.0f;
}

// --- Best-match reduction. A slot holds (value, index); index -1 = no compound yet. Slots
// merge by TakesOver(), so the result ties to the smallest reference index whatever order the
// slots are merged in.

// Thread t's slot after scanning columns t, t + threads, ... below n of one Tc row.
TAVRIN_HD inline void ScanRow(const float* row, int n, int t, int threads, float* slot_value,
                              int* slot_index) {
  float v = -1.0f;
  int k = -1;
  for (int j = t; j < n; j += threads) {
    if (TakesOver(row[j], j, v, k)) {
      v = row[j];
      k = j;
    }
  }
  *slot_value = v;
  *slot_index = k;
}

// One step of the tree: slot t takes slot t + s over when that is better (t < s).
TAVRIN_HD inline void MergeSlots(float* values, int* indexes, int t, int s) {
  if (TakesOver(values[t + s], indexes[t + s], values[t], indexes[t])) {
    values[t] = values[t + s];
    indexes[t] = indexes[t + s];
  }
}

// The row's result from slot 0: an empty reference library gives 0.0 with index -1.
TAVRIN_HD inline float BestValue(float slot_value, int slot_index) {
  return slot_index < 0 ? 0.0f : slot_value;
}

// --- Best-match kernels. Lanes merge by FractionBeats().
// What block (x, y) of a best-match launch compares: candidate tile x, and the y-th of
// grid_y shares of the references, in whole tiles. Empty when either part is; otherwise every
// bound lies within the launch's int parameters.
struct BestMatchBlock {
  std::int64_t cand_lo;
  std::int64_t cand_hi;
  std::int64_t ref_lo;
  std::int64_t ref_hi;
  TAVRIN_HD bool Empty() const { return cand_lo >= cand_hi || ref_lo >= ref_hi; }
};

TAVRIN_HD inline BestMatchBlock BestMatchBlockRange(int candidate_begin, int candidate_end,
                                                    int reference_begin, int reference_end,
                                                    unsigned x, unsigned y, unsigned grid_y) {
  const std::int64_t cand_lo = candidate_begin + static_cast<std::int64_t>(x) * kBestMatchTile;
  const std::int64_t cand_hi =
      cand_lo + kBestMatchTile < candidate_end ? cand_lo + kBestMatchTile : candidate_end;
  const std::int64_t span = reference_end - reference_begin;
  const std::int64_t share = (span + grid_y - 1) / grid_y;
  const std::int64_t chunk = (share + kBestMatchTile - 1) / kBestMatchTile * kBestMatchTile;
  const std::int64_t ref_lo = reference_begin + static_cast<std::int64_t>(y) * chunk;
  const std::int64_t ref_hi = ref_lo + chunk < reference_end ? ref_lo + chunk : reference_end;
  return {cand_lo, cand_hi, ref_lo, ref_hi};
}

// The key best matches are merged by: the Tc's bits above, the index's complement below, so
// the largest key is the highest Tc (non-negative floats order as their bits) at the smallest
// index. Key 0 is no match: Tc 0.0 at index -1.
TAVRIN_HD inline unsigned long long BestMatchKey(std::uint32_t tc_bits, int index) {
  return (static_cast<unsigned long long>(tc_bits) << 32) | static_cast<std::uint32_t>(~index);
}

// --- Histogram. Counter of warp w, bin k of the pass and lane l.
TAVRIN_HD inline int HistCounter(int w, int k, int l) {
  return (w * kHistPassBins + k) * 32 + l;
}

// Blocks cover `values` entries in runs of `batch` x 192; the host passes this batch.
TAVRIN_HD inline int HistBatch(int values) {
  constexpr std::int64_t kThreads = kHistBlocks * kHistThreads;
  return static_cast<int>((static_cast<std::int64_t>(values) + kThreads - 1) / kThreads);
}

// Thread t of block b counts its values of bins pass*20 .. pass*20+19 into its own counters.
TAVRIN_HD inline void HistCount(const float* data, int values, int batch, int pass, int b, int t,
                                unsigned* counters) {
  const int w = t / 32;
  const int l = t % 32;
  for (int q = 0; q < batch; ++q) {
    const std::int64_t idx = static_cast<std::int64_t>(b) * batch * kHistThreads +
                             static_cast<std::int64_t>(q) * kHistThreads + t;
    if (idx >= values) break;
    const int k = HistogramBin(data[idx]) - pass * kHistPassBins;
    if (k >= 0 && k < kHistPassBins) ++counters[HistCounter(w, k, l)];
  }
}

// Folds the six warps' counters into warp 0's: thread t handles counters t, t + 192, ...
// below 640.
TAVRIN_HD inline void HistFoldWarps(unsigned* counters, int t) {
  constexpr int kWarpCounters = kHistPassBins * 32;
  for (int x = t; x < kWarpCounters; x += kHistThreads) {
    unsigned sum = counters[x];
    for (int u = 1; u < kHistWarps; ++u) sum += counters[x + kWarpCounters * u];
    counters[x] = sum;
  }
}

// Sum of the 32 lane counters of bin k of the pass (k < 20).
TAVRIN_HD inline int HistLaneSum(const unsigned* counters, int k) {
  unsigned sum = 0;
  for (int l = 0; l < 32; ++l) sum += counters[HistCounter(0, k, l)];
  return static_cast<int>(sum);
}

// Folds one reference slice's best (value, slice-local index) into the running best of a
// row. Slices come in index order, so a tie keeps the running best; index -1 = none yet.
TAVRIN_HD inline void MergeSliceRow(float slice_value, int slice_index, int index_base,
                                    float* best_value, int* best_index) {
  if (slice_index < 0) return;
  if (*best_index < 0 || slice_value > *best_value) {
    *best_value = slice_value;
    *best_index = index_base + slice_index;
  }
}

// Final bin k: the sum of bin k over `dim` partial histograms `n` apart, onto entry k.
// Unsigned: the entries past bin 99 are never written and may hold anything.
TAVRIN_HD inline void AddPartials(int* data, int dim, int n, int k) {
  if (k >= n || dim <= 1) return;
  auto sum = static_cast<unsigned>(data[k]);
  for (int m = 1; m < dim; ++m) sum += static_cast<unsigned>(data[k + m * n]);
  data[k] = static_cast<int>(sum);
}

}  // namespace tavrin::gpu
