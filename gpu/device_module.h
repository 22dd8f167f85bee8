// The host-side handles of the device module: the six kernels' entries and the constant
// array of candidate magnitudes. The pipeline launches through these; fakes use any
// distinct addresses.
#pragma once

namespace tavrin::gpu {

struct DeviceModule {
  const void* tc_matrix_kernel = nullptr;      // TCMatrixKernel
  const void* int_tc_matrix_kernel = nullptr;  // IntTCMatrixKernel
  const void* exclude_self = nullptr;          // ExcludeSelf
  const void* get_max_tc_kernel = nullptr;     // GetMaxTCKernel
  const void* compute_tc_hist = nullptr;       // ComputeTCHist
  const void* add_byte = nullptr;              // addByte
  const void* const_mag_array = nullptr;       // constMagArray, 129 int32
};

// The compiled module (defined with the kernels; only in builds with CUDA).
const DeviceModule& CudaDeviceModule();

}  // namespace tavrin::gpu
