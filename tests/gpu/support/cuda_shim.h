// What CUDA source needs to compile as host C++, for running the device module's own kernels
// on the CPU in tests (kernel_shim.h runs them). Included before the .cu file; never by
// product code.
//
// The kernel source is compiled several times (shim_module.cpp, TAVRIN_SHIM_COPY = 0, 1, ...),
// one copy per block that runs at once: each copy's __shared__ variables (namespace scope in
// the kernel source) go into a linker section of their own, which the runner fills with
// garbage before every block it runs on that copy, so a kernel that reads shared memory it did
// not write gets noise, not zeros.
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
#if !defined(TAVRIN_SHIM_COPY)
#define TAVRIN_SHIM_COPY 0
#endif
#define TAVRIN_SHIM_STRING2(x) #x
#define TAVRIN_SHIM_STRING(x) TAVRIN_SHIM_STRING2(x)
#define __shared__ __attribute__((section("tavrin_shared" TAVRIN_SHIM_STRING(TAVRIN_SHIM_COPY))))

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

// The 1-bit tensor-core MMA (m8n8k128, AND and population count) of the calling thread's
// warp, with the fragment layout the PTX ISA documents (tests/gpu/support/mma_layout.h): a
// warp-wide exchange that all 32 lanes must reach together, as the instruction demands.
#define TAVRIN_CUDA_SHIM 1
void ShimMmaAndPopc(std::uint32_t a, std::uint32_t b, int* d0, int* d1);
