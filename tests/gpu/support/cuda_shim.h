// What CUDA source needs to compile as host C++, for running the device module's own kernels
// on the CPU in tests (kernel_shim.h runs them). Included before the .cu file; never by
// product code.
//
// __shared__ variables (namespace scope in the kernel source) all go into one linker section,
// which the runner fills with garbage before every block, so a kernel that reads shared memory
// it did not write gets noise, not zeros. Blocks run one after another, so one copy serves.
#pragma once

#include <bit>
#include <cstdint>

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline
#define __launch_bounds__(...)
#define __constant__
#define __align__(n) __attribute__((aligned(n)))
#define __shared__ __attribute__((section("tavrin_shared")))

// The built-in indices, set by the runner for each thread it runs.
struct ShimDim3 {
  unsigned x = 0;
  unsigned y = 0;
  unsigned z = 0;
};
extern thread_local ShimDim3 threadIdx;
extern thread_local ShimDim3 blockIdx;
extern thread_local ShimDim3 blockDim;
extern thread_local ShimDim3 gridDim;

// Barrier of the whole block; of the calling thread's warp (all 32 lanes: the only mask the
// kernels use).
void __syncthreads();
void __syncwarp(unsigned mask = 0xffffffffu);

inline int __popc(unsigned v) {
  return std::popcount(v);
}
inline unsigned __float_as_uint(float f) {
  return std::bit_cast<unsigned>(f);
}
// Atomic on the host: returns the old value, as on the device.
unsigned long long atomicMax(unsigned long long* address, unsigned long long value);
