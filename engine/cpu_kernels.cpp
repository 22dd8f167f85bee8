// The kernels this build has and which of them this processor runs: each SIMD kernel is its own
// translation unit built with its own instruction set, probed here at run time.
#include <string>
#include <vector>

#include "engine/host_engine.h"
#include "engine/host_kernels.h"

namespace tavrin {

namespace detail {

namespace {

bool CpuRunsScalar() {
#if defined(TAVRIN_SCALAR_NEEDS_POPCNT)
  return __builtin_cpu_supports("popcnt");
#else
  return true;
#endif
}
#if defined(TAVRIN_HAVE_AVX512_KERNEL)
bool CpuRunsAvx512() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vpopcntdq");
}
#endif
#if defined(TAVRIN_HAVE_AVX512_SLICED_KERNEL)
bool CpuRunsAvx512Sliced() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}
#endif
#if defined(TAVRIN_HAVE_AVX2_KERNEL)
bool CpuRunsAvx2() {
  return __builtin_cpu_supports("avx2");
}
const SlicedKernel kAvx2Sliced{&Avx2PerCandidate, &Avx2PerReference, &SliceReferencesAvx2,
                               &Avx2SearchPerCandidate, &Avx2SearchPerReference};
#endif
#if defined(TAVRIN_HAVE_NEON_KERNEL)
bool CpuRunsNeon() {
  return true;  // Advanced SIMD is part of every ARM64 processor
}
const SlicedKernel kNeonSliced{&NeonPerCandidate, &NeonPerReference, &SliceReferencesPortable,
                               &NeonSearchPerCandidate, &NeonSearchPerReference};
#endif

}  // namespace

const std::vector<KernelEntry>& BuiltInKernels() {
  static const std::vector<KernelEntry> table = {
#if defined(TAVRIN_HAVE_AVX512_KERNEL)
    {"avx512", &Avx512Kernel, &CpuRunsAvx512, nullptr, &Avx512Counts},
#endif
#if defined(TAVRIN_HAVE_AVX512_SLICED_KERNEL)
    // After the VPOPCNTDQ kernel: on a processor with both, the one not measured stays second.
    {"avx512-sliced", nullptr, &CpuRunsAvx512Sliced, &kAvx512Sliced, nullptr},
#endif
#if defined(TAVRIN_HAVE_AVX2_KERNEL)
    {"avx2", nullptr, &CpuRunsAvx2, &kAvx2Sliced, nullptr},
    {"avx2-lookup", &Avx2LookupKernel, &CpuRunsAvx2, nullptr, &Avx2LookupCounts},
#endif
#if defined(TAVRIN_HAVE_NEON_KERNEL)
    {"neon", nullptr, &CpuRunsNeon, &kNeonSliced, nullptr},
#endif
    {"scalar", &ScalarKernel, &CpuRunsScalar, nullptr, &ScalarCounts},
  };
  return table;
}

}  // namespace detail

std::vector<std::string> HostKernels() {
  std::vector<std::string> names;
  for (const detail::KernelEntry& k : detail::BuiltInKernels()) names.emplace_back(k.name);
  return names;
}

std::vector<std::string> AvailableHostKernels() {
  std::vector<std::string> names;
  for (const detail::KernelEntry& k : detail::BuiltInKernels()) {
    if (k.runnable()) names.emplace_back(k.name);
  }
  return names;
}

}  // namespace tavrin
