// The host side of a device comparison: uploads both libraries, walks the candidates in
// batches of 128 (Tanimoto kernel, optional self-match blanking, best-match reduction),
// builds the histogram on the device and copies it back. Written against DeviceRuntime so
// that the same control flow runs on a GPU and against the test fake.
//
// Device naming: Target = the reference library (columns of the Tc matrix), Ref = the
// candidate library (one block per candidate row).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/comparison.h"
#include "gpu/device_module.h"
#include "platform/device_runtime.h"

namespace tavrin::gpu {

// Return codes besides kCompareOk (1). The allocation codes follow the allocation order.
inline constexpr int kPipelineSymbolCopyFailed = 0;   // candidate magnitudes -> constMagArray
inline constexpr int kPipelineAllocTargetMag = 2;     // d_TargetMagArray
inline constexpr int kPipelineAllocTargetMatrix = 3;  // d_TargetMatrix
inline constexpr int kPipelineAllocRefMatrix = 4;     // d_RefMatrix
inline constexpr int kPipelineAllocTCMatrix = 5;      // d_TCMatrix
inline constexpr int kPipelineAllocMaxIndex = 6;      // d_MaxTCIndex
inline constexpr int kPipelineAllocMaxValue = 7;      // d_MaxTCValue
inline constexpr int kPipelineAllocSparseHist = 8;    // d_TCHist, sparse pipeline
inline constexpr int kPipelineAllocIntHist = 9;       // d_TCHist, compressed pipeline
// Further codes: kCompareCancelled, kCompareBadLibrary (arguments the kernels cannot take,
// refused before anything is allocated), kCompareDeviceError (a copy, launch or wait failed).

// Largest dynamic shared memory a launch may ask for without opting in (all GPUs since 2.x).
inline constexpr int kMaxDynamicSharedBytes = 48 * 1024;

struct PipelineContext {
  PipelineContext(DeviceRuntime& device_runtime, const DeviceModule& device_module)
      : runtime(device_runtime), module(device_module) {}

  DeviceRuntime& runtime;
  const DeviceModule& module;
  // When set: per candidate (nRefCount entries) the best Tc and the reference index that
  // gave it (ties: smallest index; -1 for an empty reference library).
  float* best_tc = nullptr;
  std::int32_t* best_index = nullptr;
  const std::atomic<bool>* cancel = nullptr;  // polled before each batch
  std::string error;  // what went wrong, set whenever the result is not kCompareOk
};

// Both pipelines take the thirteen arguments in this order:
//   nTargetCount      reference count padded to a multiple of 16
//   nTargetRealCount  reference count
//   nTargetDim        entries per reference compound
//   target_mags       nTargetCount magnitudes (0 past the real count)
//   target_matrix     dimension-major: entry s of reference j at [s * nTargetCount + j]
//   nRefCount         candidate count
//   candidate_count   the same count again (unused)
//   nRefDim           entries per candidate row, a multiple of 16
//   candidate_mags    nRefCount magnitudes
//   candidate_matrix  compound-major: entry s of candidate i at [i * nRefDim + s]
//   self_comparison   nonzero: Tc(i, i) counts as 0.0 (for i < nTargetRealCount)
//   hist              out: 100 bins, bin k counts candidates whose best Tc v has
//                     HistogramBin(v) == k; written only on success
//   progress          out: 1-based number of the batch of 128 candidates under way
// and return kCompareOk or one of the codes above; every device buffer is freed before
// returning. Sparse entries are ascending set-bit positions (the first `magnitude` entries
// of a compound); compressed entries are 32-bit words of the bitmap.
int CompareSparseLibraries(PipelineContext& context, int nTargetCount, int nTargetRealCount,
                           int nTargetDim, const std::int32_t* target_mags,
                           const std::int32_t* target_matrix, int nRefCount, int candidate_count,
                           int nRefDim, const std::int32_t* candidate_mags,
                           const std::int32_t* candidate_matrix, int self_comparison,
                           std::int32_t* hist, std::atomic<std::int32_t>* progress);

int CompareIntLibraries(PipelineContext& context, int nTargetCount, int nTargetRealCount,
                        int nTargetDim, const std::int32_t* target_mags,
                        const std::int32_t* target_matrix, int nRefCount, int candidate_count,
                        int nRefDim, const std::int32_t* candidate_mags,
                        const std::int32_t* candidate_matrix, int self_comparison,
                        std::int32_t* hist, std::atomic<std::int32_t>* progress);

// Either of the two, for callers that pick one by format.
using PipelineFunction = int (*)(PipelineContext&, int, int, int, const std::int32_t*,
                                 const std::int32_t*, int, int, int, const std::int32_t*,
                                 const std::int32_t*, int, std::int32_t*,
                                 std::atomic<std::int32_t>*);

// The same on the first CUDA device with the real runtime (kCompareNoDevice in builds
// without CUDA).
int CompareSparseLibraries(int nTargetCount, int nTargetRealCount, int nTargetDim,
                           const std::int32_t* target_mags, const std::int32_t* target_matrix,
                           int nRefCount, int candidate_count, int nRefDim,
                           const std::int32_t* candidate_mags, const std::int32_t* candidate_matrix,
                           int self_comparison, std::int32_t* hist,
                           std::atomic<std::int32_t>* progress);

int CompareIntLibraries(int nTargetCount, int nTargetRealCount, int nTargetDim,
                        const std::int32_t* target_mags, const std::int32_t* target_matrix,
                        int nRefCount, int candidate_count, int nRefDim,
                        const std::int32_t* candidate_mags, const std::int32_t* candidate_matrix,
                        int self_comparison, std::int32_t* hist,
                        std::atomic<std::int32_t>* progress);

}  // namespace tavrin::gpu
