// The device module as the host sees it: each kernel's parameter list, written once here.
// tc_kernels.cu defines kernels of exactly these types (its DeviceModule does not compile
// otherwise), and the pipelines launch them through LaunchKernel (gpu/kernel_launch.h),
// which takes the arguments in this order with these types.
//
// Device naming in the parameters of the six classic kernels: Target = the reference
// library (columns of the Tc matrix), Ref = the candidate library (one block per candidate).
#pragma once

#include <cstdint>

namespace tavrin::gpu {

// TCMatrixKernel (sparse positions) and IntTCMatrixKernel (bitmap words): Tc of candidates
// Offset .. Offset + 127 against every reference into d_TCMatrix rows.
using TanimotoKernel = void(int nTargetCount, int nTargetRealCount, int nTargetDim,
                            int* d_TargetMagArray, int* d_TargetMatrix, int nRefCount, int nRefDim,
                            int* d_RefMatrix, float* d_TCMatrix, int Offset, int TCMatrixPitch);
// ExcludeSelf: cell [r][Offset + r] of the batch becomes 0.0.
using ExcludeSelfKernel = void(int nTargetRealCount, float* d_TCMatrix, int Offset,
                               int TCMatrixPitch);
// GetMaxTCKernel: best value and column of each batch row.
using MaxTcKernel = void(int nTargetRealCount, float* d_MaxTCValue, int* d_MaxTCIndex,
                         float* d_TCMatrix, int TCMatrixPitch);
// ComputeTCHist: 16 partial histograms of the best values.
using HistogramKernel = void(float* d_Data, int nRefCount, int* d_TCHist, int batch);
// addByte: folds `dim` partial histograms `N` apart onto the first.
using AddByteKernel = void(int* d_Data, int dim, int N);
// MergeSliceBest: folds the best matches of one reference slice (slice-local indices) into
// the batch's running best; ties keep the running best, which holds smaller indices.
using MergeSliceKernel = void(int rows, const float* slice_value, const int* slice_index,
                              int index_base, float* best_value, int* best_index);
// BestMatchKernel: candidates [candidate_begin, candidate_end) against references
// [reference_begin, reference_end), both as 31-word bitmaps with exact magnitudes; each
// candidate's best match is folded into d_best[i] as (Tc bits << 32 | ~index), so the largest
// key is the highest Tc at the smallest index. Where exclude_self is set, the pair with
// reference index i + diagonal_shift counts as Tc 0.0.
using FusedBestMatchKernel = void(int candidate_begin, int candidate_end,
                                  const std::uint32_t* d_candidate_words, int candidate_stride,
                                  int candidate_words, const std::int32_t* d_candidate_mags,
                                  int reference_begin, int reference_end,
                                  const std::uint32_t* d_reference_words, int reference_stride,
                                  const std::int32_t* d_reference_mags, int exclude_self,
                                  int diagonal_shift, unsigned long long* d_best);

struct DeviceModule {
  TanimotoKernel* tc_matrix_kernel = nullptr;      // TCMatrixKernel
  TanimotoKernel* int_tc_matrix_kernel = nullptr;  // IntTCMatrixKernel
  ExcludeSelfKernel* exclude_self = nullptr;       // ExcludeSelf
  MaxTcKernel* get_max_tc_kernel = nullptr;        // GetMaxTCKernel
  HistogramKernel* compute_tc_hist = nullptr;      // ComputeTCHist
  AddByteKernel* add_byte = nullptr;               // addByte
  MergeSliceKernel* merge_slice_best = nullptr;    // MergeSliceBest
  FusedBestMatchKernel* best_match = nullptr;      // BestMatchKernel
  // TensorBestMatchKernel: the same computation with the 1-bit tensor-core MMA; compute
  // capability 8.0 and newer only (below, it stops with a device error).
  FusedBestMatchKernel* tensor_best_match = nullptr;
  const void* const_mag_array = nullptr;  // constMagArray, 129 int32
};

// The compiled module (defined with the kernels; only in builds with CUDA).
const DeviceModule& CudaDeviceModule();

}  // namespace tavrin::gpu
