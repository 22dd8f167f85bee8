// The device module's own source (gpu/tc_kernels.cu) compiled as host C++: the kernels the
// tests run are the kernels the GPU runs. Its one outside name is renamed so that a test
// binary can also link the real module.
#include "tests/gpu/support/cuda_shim.h"

#define CudaDeviceModule ShimDeviceModule
#include "gpu/tc_kernels.cu"
#undef CudaDeviceModule

#include "tests/gpu/support/kernel_shim.h"

namespace tavrin::gpu {
namespace {
// The dynamic shared array: as much as a launch may ask for without opting in.
__shared__ int sharedQuery[gpu_test::kShimDynamicSharedBytes / sizeof(int)];
}  // namespace
}  // namespace tavrin::gpu
