// The device module: the six classic kernels (Tc matrix per batch, self blanking, best-match
// reduction, histogram), the slice merge, the fused best-match kernel, the constant array of a
// batch's candidate magnitudes and the shared arrays.
//
// Tests compile this very file as host C++ through tests/gpu/support/cuda_shim.h, so it keeps
// to what the shim provides: kernels and device data in an anonymous namespace (the module's
// one outside name is CudaDeviceModule), __shared__ arrays at namespace scope, no device
// library calls beyond __syncthreads, __syncwarp, __popc, __float_as_uint and atomicMax.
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
// Each thread's best per candidate of its micro-tile, for the fold across the row's threads.
__shared__ int sRowCommon[kBestMatchTile][kBestMatchLanes];
__shared__ int sRowUnion[kBestMatchTile][kBestMatchLanes];
__shared__ int sRowIndex[kBestMatchTile][kBestMatchLanes];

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
  const std::int64_t cand_lo64 =
      candidate_begin + static_cast<std::int64_t>(blockIdx.x) * kBestMatchTile;
  const std::int64_t cand_hi64 =
      cand_lo64 + kBestMatchTile < candidate_end ? cand_lo64 + kBestMatchTile : candidate_end;
  // The references are shared out in whole tiles.
  const std::int64_t span = reference_end - reference_begin;
  const std::int64_t share = (span + gridDim.y - 1) / gridDim.y;
  const std::int64_t chunk = (share + kBestMatchTile - 1) / kBestMatchTile * kBestMatchTile;
  const std::int64_t ref_lo64 = reference_begin + static_cast<std::int64_t>(blockIdx.y) * chunk;
  const std::int64_t ref_hi64 = ref_lo64 + chunk < reference_end ? ref_lo64 + chunk : reference_end;
  if (cand_lo64 >= cand_hi64 || ref_lo64 >= ref_hi64) return;  // the whole block
  // Within the int parameters from here on: 32-bit indices keep registers for the counts.
  const int cand_lo = static_cast<int>(cand_lo64);
  const int cand_hi = static_cast<int>(cand_hi64);
  const int ref_lo = static_cast<int>(ref_lo64);
  const int ref_hi = static_cast<int>(ref_hi64);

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
  for (int l = t; l < kBestMatchTile; l += threads) {
    const int i = cand_lo + l;
    if (i >= cand_hi) continue;
    int c = -1;
    int u = 1;
    int j = -1;
    for (int lane = 0; lane < kBestMatchLanes; ++lane) {
      if (FractionBeats(sRowCommon[l][lane], sRowUnion[l][lane], sRowIndex[l][lane], c, u, j)) {
        c = sRowCommon[l][lane];
        u = sRowUnion[l][lane];
        j = sRowIndex[l][lane];
      }
    }
    if (j < 0) continue;
    const bool excluded = exclude_self != 0 && j - i == diagonal_shift;
    const float tc = excluded ? 0.0f : Tanimoto(sTileCandidateMags[l], d_reference_mags[j], c);
    atomicMax(d_best + i, BestMatchKey(__float_as_uint(tc), j));
  }
}

}  // namespace

const DeviceModule& CudaDeviceModule() {
  static const DeviceModule kModule{
      &TCMatrixKernel, &IntTCMatrixKernel, &ExcludeSelf,     &GetMaxTCKernel, &ComputeTCHist,
      &addByte,        &MergeSliceBest,    &BestMatchKernel, &constMagArray,
  };
  return kModule;
}

}  // namespace tavrin::gpu
