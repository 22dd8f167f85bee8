// The host (CPU) comparison engine: SIMD kernels picked once at run time, all cores,
// exact magnitude-bound pruning. Gives the same bins and best matches as every other engine.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/comparison.h"

namespace tavrin {

namespace detail {
struct KernelEntry;
}

struct HostEngineOptions {
  // "" = the best kernel this CPU runs; otherwise one of AvailableHostKernels().
  std::string kernel;
  int threads = 0;    // 0 = all cores
  bool prune = true;  // exact magnitude-bound pruning (never changes a result)
  // When set, the bit-sliced kernels add the pairs they count (benchmark statistics).
  std::atomic<std::int64_t>* pairs_counted = nullptr;
  // When set, counts the reference libraries the engine prepares: one per Prepare(), and one
  // per block that comes without a prepared reference (statistics for tests and benchmarks).
  std::atomic<std::int64_t>* references_prepared = nullptr;
  // The kernels to choose from, best first; null = those built in. Tests run portable builds
  // of SIMD kernels, and faulty kernels, through it.
  std::shared_ptr<const std::vector<detail::KernelEntry>> kernels = nullptr;
  // Gives `entries` zeroed int32 values, 64-byte aligned, or null when out of memory. Tests
  // inject failures here to reach CompareCode::kOutOfMemory.
  std::function<std::shared_ptr<std::int32_t[]>(std::size_t entries)> allocate =
      AllocateZeroedInt32;
};

// Kernel names this build knows, best first (e.g. "avx512", "avx2", "scalar"), and the ones
// this CPU can run.
std::vector<std::string> HostKernels();
std::vector<std::string> AvailableHostKernels();

// Null with `error` set when the requested kernel is unknown or not runnable here.
std::unique_ptr<ComparisonEngine> MakeHostEngine(const HostEngineOptions& options,
                                                 std::string* error = nullptr);

}  // namespace tavrin
