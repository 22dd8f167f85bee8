// The device module: the six classic kernels (Tc matrix per batch, self blanking, best-match
// reduction, histogram), the slice merge, the fused and the tensor-core best-match kernels,
// the constant array of a batch's candidate magnitudes and the shared arrays.
//
// Tests compile this very file as host C++ through tests/gpu/support/cuda_shim.h, so it keeps
// to what the shim provides: kernels and device data in an anonymous namespace (the module's
// one outside name is CudaDeviceModule), __shared__ arrays at namespace scope, no device
// library calls beyond __syncthreads, __syncwarp, __popc, __float_as_uint, atomicMax and the
// 1-bit MMA (MmaAndPopc below).
#include <cstdint>

#include "engine/tanimoto.h"
#include "gpu/device_module.h"
#include "gpu/kernel_steps.h"
#include "library/library_format.h"

#if defined(__CUDACC__)
#define TAVRIN_UNROLL _Pragma("unroll")
#else
#define TAVRIN_UNROLL
#endif

// The 1-bit AND MMA exists from compute capability 8.0 on (and on the host, through the shim);
// code for older devices has the tensor-core kernel stop at once.
#if !defined(__CUDA_ARCH__) || __CUDA_ARCH__ >= 800
#define TAVRIN_TENSOR_MMA 1
#else
#define TAVRIN_TENSOR_MMA 0
#endif

namespace tavrin::gpu {

namespace {

// Magnitudes of the batch's candidates; entry r is read by block r.
__constant__ int constMagArray[kConstMagEntries];

// The block's candidate row, sized by the launch (nRefDim entries).
extern __shared__ int sharedQuery[];

// GetMaxTCKernel: one (value, column) slot per thread.
__shared__ float sMaxTCValue[kMaxThreads];
__shared__ int sMaxTCIndex[kMaxThreads];

// ComputeTCHist: a private counter per thread and bin of the current pass.
__shared__ unsigned s_Hist[kHistCounters];

// BestMatchKernel: the block's candidate tile and the current reference tile, word-major so
// that a thread's four candidates (or references) of one word are adjacent.
__shared__ __align__(16) std::uint32_t sTileCandidates[FP_WORDS][kBestMatchTile];
__shared__ __align__(16) std::uint32_t sTileReferences[FP_WORDS][kBestMatchTile];
__shared__ int sTileCandidateMags[kBestMatchTile];
__shared__ int sTileReferenceMags[kBestMatchTile];
// Each thread's best per candidate of its micro-tile, for the fold across the row's threads
// (the tensor-core kernel fills the first kTensorSlots of a row).
__shared__ int sRowCommon[kBestMatchTile][kBestMatchLanes];
__shared__ int sRowUnion[kBestMatchTile][kBestMatchLanes];
__shared__ int sRowIndex[kBestMatchTile][kBestMatchLanes];

// TensorBestMatchKernel: the reference tile as B fragments, step-major: word q of step k of
// reference n at [k][n][q], so that the 32 lanes reading one fragment hit 32 banks.
__shared__ __align__(16) std::uint32_t
    sTensorReferences[kTensorSteps][kBestMatchTile][kTensorStepWords];

// The 1-bit tensor-core MMA of one warp (mma m8n8k128 with AND and population count, s32
// accumulators): d[r][c] += the bits set in both row r of A (8 x 128) and column c of B
// (128 x 8). Lane l holds bits 32 * (l % 4) .. + 31 of A's row l / 4 and of B's column l / 4,
// and d[l / 4][2 * (l % 4)] and d[l / 4][2 * (l % 4) + 1]. All 32 lanes call it together.
#if TAVRIN_TENSOR_MMA
__device__ __forceinline__ void MmaAndPopc(std::uint32_t a, std::uint32_t b, int& d0, int& d1) {
#if defined(__CUDA_ARCH__)
  asm volatile(
      "mma.sync.aligned.m8n8k128.row.col.s32.b1.b1.s32.and.popc {%0, %1}, {%2}, {%3}, {%0, %1};"
      : "+r"(d0), "+r"(d1)
      : "r"(a), "r"(b));
#elif defined(TAVRIN_CUDA_SHIM)
  ShimMmaAndPopc(a, b, &d0, &d1);
#else  // nvcc's host pass: device code is never run there
  (void)a;
  (void)b;
  (void)d0;
  (void)d1;
#endif
}
#endif

// Block r compares candidate Offset + r with every reference compound by merging position
// lists. nTargetDim is not needed: each compound's list length is its magnitude.
__global__ void __launch_bounds__(kSparseThreads)
    TCMatrixKernel(int nTargetCount, int nTargetRealCount, int nTargetDim, int* d_TargetMagArray,
                   int* d_TargetMatrix, int nRefCount, int nRefDim, int* d_RefMatrix,
                   float* d_TCMatrix, int Offset, int TCMatrixPitch) {
  (void)nTargetDim;
  const int r = static_cast<int>(blockIdx.x);
  const int t = static_cast<int>(threadIdx.x);
  const int threads = static_cast<int>(blockDim.x);
  const int i = Offset + r;
  if (static_cast<unsigned>(i) >= static_cast<unsigned>(nRefCount)) return;  // whole block
  const int a = constMagArray[r];
  StageQuery(sharedQuery, d_RefMatrix + static_cast<std::int64_t>(i) * nRefDim, a, t, threads);
  __syncthreads();
  SparseRowCells(sharedQuery, a, d_TargetMagArray, d_TargetMatrix, nTargetCount, nTargetRealCount,
                 t, threads, d_TCMatrix + static_cast<std::int64_t>(r) * TCMatrixPitch);
}

// Block r compares candidate Offset + r with every (padded) reference column by AND and
// population count over nTargetDim words.
__global__ void __launch_bounds__(kIntThreads)
    IntTCMatrixKernel(int nTargetCount, int nTargetRealCount, int nTargetDim, int* d_TargetMagArray,
                      int* d_TargetMatrix, int nRefCount, int nRefDim, int* d_RefMatrix,
                      float* d_TCMatrix, int Offset, int TCMatrixPitch) {
  (void)nTargetRealCount;
  const int r = static_cast<int>(blockIdx.x);
  const int t = static_cast<int>(threadIdx.x);
  const int threads = static_cast<int>(blockDim.x);
  const int i = Offset + r;
  if (static_cast<unsigned>(i) >= static_cast<unsigned>(nRefCount)) return;
  StageQuery(sharedQuery, d_RefMatrix + static_cast<std::int64_t>(i) * nRefDim, nRefDim, t,
             threads);
  __syncthreads();
  WordRowCells(sharedQuery, constMagArray[r], d_TargetMagArray, d_TargetMatrix, nTargetCount,
               nTargetDim, nTargetCount, t, threads,
               d_TCMatrix + static_cast<std::int64_t>(r) * TCMatrixPitch);
}

__global__ void __launch_bounds__(kExcludeThreads)
    ExcludeSelf(int nTargetRealCount, float* d_TCMatrix, int Offset, int TCMatrixPitch) {
  for (int r = static_cast<int>(threadIdx.x); r < kBatchRows; r += static_cast<int>(blockDim.x))
    ExcludeSelfCell(nTargetRealCount, d_TCMatrix, Offset, TCMatrixPitch, r);
}

// Block r reduces row r to its best value and the smallest column that holds it. Needs
// exactly kMaxThreads threads: one reduction slot each.
__global__ void __launch_bounds__(kMaxThreads)
    GetMaxTCKernel(int nTargetRealCount, float* d_MaxTCValue, int* d_MaxTCIndex, float* d_TCMatrix,
                   int TCMatrixPitch) {
  const int r = static_cast<int>(blockIdx.x);
  const int t = static_cast<int>(threadIdx.x);
  ScanRow(d_TCMatrix + static_cast<std::int64_t>(r) * TCMatrixPitch, nTargetRealCount, t,
          kMaxThreads, &sMaxTCValue[t], &sMaxTCIndex[t]);
  __syncthreads();
  for (int s = kMaxThreads / 2; s > 32; s /= 2) {
    if (t < s) MergeSlots(sMaxTCValue, sMaxTCIndex, t, s);
    __syncthreads();
  }
  // The first warp finishes alone; warps are not lock-step, so each step waits for the last.
  if (t < 32) {
    for (int s = 32; s > 0; s /= 2) {
      if (t < s) MergeSlots(sMaxTCValue, sMaxTCIndex, t, s);
      __syncwarp();
    }
  }
  if (t == 0) {
    d_MaxTCValue[r] = BestValue(sMaxTCValue[0], sMaxTCIndex[0]);
    d_MaxTCIndex[r] = sMaxTCIndex[0];
  }
}

// Block b writes the partial histogram of its run of values at d_TCHist[b * 128 ...], 20
// bins per pass so that every thread keeps private counters without atomics.
__global__ void __launch_bounds__(kHistThreads)
    ComputeTCHist(float* d_Data, int nRefCount, int* d_TCHist, int batch) {
  const int b = static_cast<int>(blockIdx.x);
  const int t = static_cast<int>(threadIdx.x);
  for (int pass = 0; pass < kHistPasses; ++pass) {
    for (int x = t; x < kHistCounters; x += kHistThreads) s_Hist[x] = 0;
    __syncthreads();
    HistCount(d_Data, nRefCount, batch, pass, b, t, s_Hist);
    __syncthreads();
    HistFoldWarps(s_Hist, t);
    __syncthreads();
    if (t < kHistPassBins)
      d_TCHist[b * kHistStride + pass * kHistPassBins + t] = HistLaneSum(s_Hist, t);
    __syncthreads();
  }
}

// Adds `dim` partial histograms, `N` apart, onto the first.
__global__ void __launch_bounds__(kAddByteThreads) addByte(int* d_Data, int dim, int N) {
  for (int k = static_cast<int>(threadIdx.x); k < N; k += static_cast<int>(blockDim.x))
    AddPartials(d_Data, dim, N, k);
}

__global__ void __launch_bounds__(kMergeSliceThreads)
    MergeSliceBest(int rows, const float* slice_value, const int* slice_index, int index_base,
                   float* best_value, int* best_index) {
  for (int r = static_cast<int>(threadIdx.x); r < rows; r += static_cast<int>(blockDim.x))
    MergeSliceRow(slice_value[r], slice_index[r], index_base, best_value + r, best_index + r);
}

// The end of a best-match block, after its partial bests are in sRowCommon, sRowUnion and
// sRowIndex (`slots` per candidate of the tile) and the candidates' magnitudes in
// sTileCandidateMags: each candidate's best over them (exactly, ties to the smallest index),
// merged into d_best with one atomic maximum.
__device__ __forceinline__ void MergeTileBests(int slots, int cand_lo, int cand_hi,
                                               const std::int32_t* d_reference_mags,
                                               int exclude_self, int diagonal_shift,
                                               unsigned long long* d_best, int t, int threads) {
  for (int l = t; l < kBestMatchTile; l += threads) {
    const int i = cand_lo + l;
    if (i >= cand_hi) continue;
    int c = -1;
    int u = 1;
    int j = -1;
    for (int slot = 0; slot < slots; ++slot) {
      if (FractionBeats(sRowCommon[l][slot], sRowUnion[l][slot], sRowIndex[l][slot], c, u, j)) {
        c = sRowCommon[l][slot];
        u = sRowUnion[l][slot];
        j = sRowIndex[l][slot];
      }
    }
    if (j < 0) continue;
    const bool excluded = exclude_self != 0 && j - i == diagonal_shift;
    const float tc = excluded ? 0.0f : Tanimoto(sTileCandidateMags[l], d_reference_mags[j], c);
    atomicMax(d_best + i, BestMatchKey(__float_as_uint(tc), j));
  }
}

// Block (x, y): candidate tile x of the launch against the y-th share of its references.
// Thread t holds candidates 4 * (t / 16) .. + 3 of the tile against references 4 * (t % 16)
// .. + 3 of each reference tile, and keeps per candidate the best (common, union, index) in
// registers, compared exactly as fractions. The block then folds its 16 threads per
// candidate and merges the result into d_best with one atomic maximum per candidate.
__global__ void __launch_bounds__(kBestMatchThreads, kBestMatchBlocksPerSm)
    BestMatchKernel(int candidate_begin, int candidate_end, const std::uint32_t* d_candidate_words,
                    int candidate_stride, int candidate_words, const std::int32_t* d_candidate_mags,
                    int reference_begin, int reference_end, const std::uint32_t* d_reference_words,
                    int reference_stride, const std::int32_t* d_reference_mags, int exclude_self,
                    int diagonal_shift, unsigned long long* d_best) {
  const int t = static_cast<int>(threadIdx.x);
  const int threads = static_cast<int>(blockDim.x);
  const BestMatchBlock block =
      BestMatchBlockRange(candidate_begin, candidate_end, reference_begin, reference_end,
                          blockIdx.x, blockIdx.y, gridDim.y);
  if (block.Empty()) return;  // the whole block
  // Within the int parameters from here on: 32-bit indices keep registers for the counts.
  const int cand_lo = static_cast<int>(block.cand_lo);
  const int cand_hi = static_cast<int>(block.cand_hi);
  const int ref_lo = static_cast<int>(block.ref_lo);
  const int ref_hi = static_cast<int>(block.ref_hi);

  // Consecutive threads read consecutive words of a candidate row.
  for (int x = t; x < kBestMatchTile * FP_WORDS; x += threads) {
    const int l = x / FP_WORDS;
    const int w = x % FP_WORDS;
    const int i = cand_lo + l;
    sTileCandidates[w][l] =
        i < cand_hi && w < candidate_words
            ? d_candidate_words[static_cast<std::int64_t>(i) * candidate_stride + w]
            : 0u;
  }
  for (int l = t; l < kBestMatchTile; l += threads)
    sTileCandidateMags[l] = cand_lo + l < cand_hi ? d_candidate_mags[cand_lo + l] : 0;

  const int quad_row = t / kBestMatchLanes;   // candidates 4 * quad_row ..
  const int quad_lane = t % kBestMatchLanes;  // references 4 * quad_lane ..
  // Per candidate the best (common, union) packed as common << 16 | union (both below 2^12
  // here), which keeps the launch bounds' registers free of spills, and its index; index -1:
  // none yet, so the first reference always takes over.
  int best_fraction[kBestMatchMicro];
  int best_index[kBestMatchMicro];
  for (int k = 0; k < kBestMatchMicro; ++k) {
    best_fraction[k] = 1;
    best_index[k] = -1;
  }

  for (int tile_offset = 0; tile_offset < ref_hi - ref_lo; tile_offset += kBestMatchTile) {
    const int tile = ref_lo + tile_offset;
    for (int x = t; x < kBestMatchTile * FP_WORDS; x += threads) {
      const int w = x / kBestMatchTile;
      const int l = x % kBestMatchTile;
      const int j = tile + l;
      sTileReferences[w][l] =
          j < ref_hi ? d_reference_words[static_cast<std::int64_t>(w) * reference_stride + j] : 0u;
    }
    for (int l = t; l < kBestMatchTile; l += threads)
      sTileReferenceMags[l] = tile + l < ref_hi ? d_reference_mags[tile + l] : 0;
    __syncthreads();

    int common[kBestMatchMicro][kBestMatchMicro] = {};
    TAVRIN_UNROLL
    for (int w = 0; w < FP_WORDS; ++w) {
      std::uint32_t q[kBestMatchMicro];
      std::uint32_t f[kBestMatchMicro];
      for (int k = 0; k < kBestMatchMicro; ++k) {
        q[k] = sTileCandidates[w][quad_row * kBestMatchMicro + k];
        f[k] = sTileReferences[w][quad_lane * kBestMatchMicro + k];
      }
      for (int k = 0; k < kBestMatchMicro; ++k)
        for (int m = 0; m < kBestMatchMicro; ++m) common[k][m] += __popc(q[k] & f[m]);
    }
    for (int k = 0; k < kBestMatchMicro; ++k) {
      const int l = quad_row * kBestMatchMicro + k;
      const int i = cand_lo + l;
      for (int m = 0; m < kBestMatchMicro; ++m) {
        const int n = quad_lane * kBestMatchMicro + m;
        const int j = tile + n;
        if (j >= ref_hi) continue;
        int c = common[k][m];
        int u = sTileCandidateMags[l] + sTileReferenceMags[n] - c;
        // Two empty compounds and an excluded self-match count as Tc 0.0.
        if (u == 0 || (exclude_self != 0 && j - i == diagonal_shift)) {
          c = 0;
          u = 1;
        }
        // References come in index order, so only a strictly higher Tc takes over.
        if (best_index[k] < 0 || c * (best_fraction[k] & 0xFFFF) > (best_fraction[k] >> 16) * u) {
          best_fraction[k] = c << 16 | u;
          best_index[k] = j;
        }
      }
    }
    __syncthreads();
  }

  for (int k = 0; k < kBestMatchMicro; ++k) {
    const int l = quad_row * kBestMatchMicro + k;
    sRowCommon[l][quad_lane] = best_fraction[k] >> 16;
    sRowUnion[l][quad_lane] = best_fraction[k] & 0xFFFF;
    sRowIndex[l][quad_lane] = best_index[k];
  }
  __syncthreads();
  MergeTileBests(kBestMatchLanes, cand_lo, cand_hi, d_reference_mags, exclude_self, diagonal_shift,
                 d_best, t, threads);
}

// One lane's pairs of one reference tile in TensorBestMatchKernel, in reference order: its
// candidates cand[0] and cand[1] against references n0 + 8 g + 2 quad and + 1 of the tile
// (g = 0 .. 3), the common bits in d[h][g][e]. kChecked: the tile reaches past the references
// or holds a self-match of the warp's candidates; no other tile needs either test.
#if TAVRIN_TENSOR_MMA
template <bool kChecked>
__device__ __forceinline__ void TensorTileBests(const int (&d)[2][4][2], const int (&mag)[2],
                                                const int (&cand)[2], int tile, int n0, int quad,
                                                int ref_hi, int exclude_self, int diagonal_shift,
                                                int (&best_c)[2], int (&best_u)[2],
                                                int (&best_j)[2]) {
  TAVRIN_UNROLL
  for (int g = 0; g < 4; ++g) {
    TAVRIN_UNROLL
    for (int e = 0; e < 2; ++e) {
      const int n = n0 + 8 * g + 2 * quad + e;
      const int j = tile + n;
      if (kChecked && j >= ref_hi) continue;
      const int b = sTileReferenceMags[n];
      TAVRIN_UNROLL
      for (int h = 0; h < 2; ++h) {
        int c = d[h][g][e];
        // An excluded self-match counts as Tc 0.0: no common bits.
        if (kChecked && exclude_self != 0 && j - cand[h] == diagonal_shift) c = 0;
        // Two empty compounds (union 0) count as Tc 0.0, as 0 / 1 does.
        const int s = mag[h] + b - c;
        const int u = s > 1 ? s : 1;
        // References come in index order, so only a strictly higher Tc takes over.
        if (c * best_u[h] > best_c[h] * u) {
          best_c[h] = c;
          best_u[h] = u;
          best_j[h] = j;
        }
      }
    }
  }
}
#endif

// Block (x, y): candidate tile x of the launch against the y-th share of its references, as
// BestMatchKernel does, with the common bits counted by the 1-bit MMA (compute capability 8.0
// and newer). Warp w counts candidates 16 * (w % 4) .. + 15 of the tile against references
// 32 * (w / 4) .. + 31 of each reference tile; lane l then holds the counts of candidates
// 16 * (w % 4) + l / 4 and + 8 against references 2 * (l % 4) and + 1 of each group of 8,
// and keeps per candidate the best (common, union, index), compared exactly as fractions.
// The block folds its 8 partial bests per candidate and merges the result into d_best with
// one atomic maximum per candidate.
__global__ void __launch_bounds__(kBestMatchThreads, kTensorBlocksPerSm)
    TensorBestMatchKernel(int candidate_begin, int candidate_end,
                          const std::uint32_t* d_candidate_words, int candidate_stride,
                          int candidate_words, const std::int32_t* d_candidate_mags,
                          int reference_begin, int reference_end,
                          const std::uint32_t* d_reference_words, int reference_stride,
                          const std::int32_t* d_reference_mags, int exclude_self,
                          int diagonal_shift, unsigned long long* d_best) {
#if !TAVRIN_TENSOR_MMA
  // The engine never launches this kernel below compute capability 8.0.
  __trap();
#else
  const int t = static_cast<int>(threadIdx.x);
  const int threads = static_cast<int>(blockDim.x);
  const BestMatchBlock block =
      BestMatchBlockRange(candidate_begin, candidate_end, reference_begin, reference_end,
                          blockIdx.x, blockIdx.y, gridDim.y);
  if (block.Empty()) return;  // the whole block
  // Within the int parameters from here on: 32-bit indices keep registers for the counts.
  const int cand_lo = static_cast<int>(block.cand_lo);
  const int cand_hi = static_cast<int>(block.cand_hi);
  const int ref_lo = static_cast<int>(block.ref_lo);
  const int ref_hi = static_cast<int>(block.ref_hi);
  const int warp = t / 32;
  const int lane = t % 32;
  const int group = lane / 4;  // the row of A and of the counts, the column of B
  const int quad = lane % 4;   // which 32 bits of a 128-bit step
  const int row0 = kTensorWarpCandidates * (warp % kTensorCandidateParts);
  const int n0 = kTensorWarpReferences * (warp / kTensorCandidateParts);

  // The A fragments of all steps, for the whole block, straight from the candidate rows:
  // word 4 k + quad of candidates row0 + group and row0 + 8 + group (zero past the rows).
  std::uint32_t a[2][kTensorSteps];
  int mag[2];
  int cand[2];
  TAVRIN_UNROLL
  for (int h = 0; h < 2; ++h) {
    const int i = cand_lo + row0 + 8 * h + group;
    cand[h] = i;
    mag[h] = i < cand_hi ? d_candidate_mags[i] : 0;
    TAVRIN_UNROLL
    for (int k = 0; k < kTensorSteps; ++k) {
      const int w = k * kTensorStepWords + quad;
      a[h][k] = i < cand_hi && w < candidate_words
                    ? d_candidate_words[static_cast<std::int64_t>(i) * candidate_stride + w]
                    : 0u;
    }
  }
  for (int l = t; l < kBestMatchTile; l += threads)
    sTileCandidateMags[l] = cand_lo + l < cand_hi ? d_candidate_mags[cand_lo + l] : 0;
  // Per candidate the best (common, union) and its index. Common -1 is below every Tc, so
  // the first reference always takes over; index -1: none yet.
  int best_c[2] = {-1, -1};
  int best_u[2] = {1, 1};
  int best_j[2] = {-1, -1};
  // The references the warp's candidates are paired with themselves at start here.
  const std::int64_t self_lo = static_cast<std::int64_t>(cand_lo) + row0 + diagonal_shift;

  for (int tile_offset = 0; tile_offset < ref_hi - ref_lo; tile_offset += kBestMatchTile) {
    const int tile = ref_lo + tile_offset;
    // The 32 threads of a warp store 8 references x 4 words of one step: 32 banks.
    for (int x = t; x < kTensorSteps * kBestMatchTile * kTensorStepWords; x += threads) {
      const int q = x % kTensorStepWords;
      const int n = x / kTensorStepWords % kBestMatchTile;
      const int k = x / (kTensorStepWords * kBestMatchTile);
      const int w = k * kTensorStepWords + q;
      const int j = tile + n;
      sTensorReferences[k][n][q] =
          j < ref_hi && w < FP_WORDS
              ? d_reference_words[static_cast<std::int64_t>(w) * reference_stride + j]
              : 0u;
    }
    for (int l = t; l < kBestMatchTile; l += threads)
      sTileReferenceMags[l] = tile + l < ref_hi ? d_reference_mags[tile + l] : 0;
    __syncthreads();

    int d[2][4][2] = {};
    TAVRIN_UNROLL
    for (int k = 0; k < kTensorSteps; ++k) {
      TAVRIN_UNROLL
      for (int g = 0; g < 4; ++g) {
        const std::uint32_t b = sTensorReferences[k][n0 + 8 * g + group][quad];
        MmaAndPopc(a[0][k], b, d[0][g][0], d[0][g][1]);
        MmaAndPopc(a[1][k], b, d[1][g][0], d[1][g][1]);
      }
    }
    const bool checked = ref_hi - tile < kBestMatchTile ||
                         (exclude_self != 0 && self_lo < tile + n0 + kTensorWarpReferences &&
                          self_lo + kTensorWarpCandidates > tile + n0);
    if (checked) {
      TensorTileBests<true>(d, mag, cand, tile, n0, quad, ref_hi, exclude_self, diagonal_shift,
                            best_c, best_u, best_j);
    } else {
      TensorTileBests<false>(d, mag, cand, tile, n0, quad, ref_hi, exclude_self, diagonal_shift,
                             best_c, best_u, best_j);
    }
    __syncthreads();
  }

  const int slot = warp / kTensorCandidateParts * 4 + quad;
  TAVRIN_UNROLL
  for (int h = 0; h < 2; ++h) {
    const int l = row0 + 8 * h + group;
    sRowCommon[l][slot] = best_c[h];
    sRowUnion[l][slot] = best_u[h];
    sRowIndex[l][slot] = best_j[h];
  }
  __syncthreads();
  MergeTileBests(kTensorSlots, cand_lo, cand_hi, d_reference_mags, exclude_self, diagonal_shift,
                 d_best, t, threads);
#endif
}

}  // namespace

const DeviceModule& CudaDeviceModule() {
  static const DeviceModule kModule{
      &TCMatrixKernel, &IntTCMatrixKernel, &ExcludeSelf,     &GetMaxTCKernel,        &ComputeTCHist,
      &addByte,        &MergeSliceBest,    &BestMatchKernel, &TensorBestMatchKernel, &constMagArray,
  };
  return kModule;
}

}  // namespace tavrin::gpu
