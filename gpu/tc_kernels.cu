// The device module: six kernels, the constant array of a batch's candidate magnitudes and
// the shared array that holds a block's candidate. The per-thread arithmetic lives in
// kernel_steps.h so the host emulation runs the very same steps.
#include <cstdint>

#include "engine/tanimoto.h"
#include "gpu/device_module.h"
#include "gpu/kernel_steps.h"

namespace tavrin::gpu {

// Magnitudes of the batch's candidates; entry r is read by block r.
__constant__ int constMagArray[kConstMagEntries];

// The block's candidate row, sized by the launch (nRefDim entries).
extern __shared__ int sharedQuery[];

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
  __shared__ float sMaxTCValue[kMaxThreads];
  __shared__ int sMaxTCIndex[kMaxThreads];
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
  __shared__ unsigned s_Hist[kHistCounters];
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

const DeviceModule& CudaDeviceModule() {
  static const DeviceModule kModule{
      reinterpret_cast<const void*>(&TCMatrixKernel),
      reinterpret_cast<const void*>(&IntTCMatrixKernel),
      reinterpret_cast<const void*>(&ExcludeSelf),
      reinterpret_cast<const void*>(&GetMaxTCKernel),
      reinterpret_cast<const void*>(&ComputeTCHist),
      reinterpret_cast<const void*>(&addByte),
      reinterpret_cast<const void*>(&constMagArray),
  };
  return kModule;
}

}  // namespace tavrin::gpu
