// The device module's own source (gpu/tc_kernels.cu) compiled as host C++: the kernels the
// tests run are the kernels the GPU runs. Built once per block that the shim runs at once
// (TAVRIN_SHIM_COPY = 0 .. kShimCopies - 1), each copy with its own shared and constant
// memory; its one outside name is renamed per copy so that a test binary can also link the
// real module.
#include "tests/gpu/support/cuda_shim.h"

#define TAVRIN_SHIM_PASTE2(a, b) a##b
#define TAVRIN_SHIM_PASTE(a, b) TAVRIN_SHIM_PASTE2(a, b)
#define CudaDeviceModule TAVRIN_SHIM_PASTE(ShimDeviceModuleCopy, TAVRIN_SHIM_COPY)
#include "gpu/tc_kernels.cu"
#undef CudaDeviceModule

#include "tests/gpu/support/kernel_shim.h"

namespace tavrin::gpu {
namespace {
// The dynamic shared array: as much as a launch may ask for without opting in.
__shared__ int sharedQuery[gpu_test::kShimDynamicSharedBytes / sizeof(int)];
}  // namespace
}  // namespace tavrin::gpu
