// The host (CPU) comparison engine: SIMD kernels picked once at run time, all cores,
// exact magnitude-bound pruning. Gives the same bins and best matches as every other engine.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/comparison.h"

namespace tavrin {

struct HostEngineOptions {
  // "" = the best kernel this CPU runs (or the TAVRIN_KERNEL environment variable when set);
  // otherwise one of AvailableHostKernels().
  std::string kernel;
  int threads = 0;     // 0 = all cores
  bool prune = true;   // exact magnitude-bound pruning (never changes a result)
};

// Kernel names this build knows, best first (e.g. "avx512", "avx2", "scalar"), and the ones
// this CPU can run.
std::vector<std::string> HostKernels();
std::vector<std::string> AvailableHostKernels();

// Null with `error` set when the requested kernel is unknown or not runnable here.
std::unique_ptr<ComparisonEngine> MakeHostEngine(const HostEngineOptions& options,
                                                 std::string* error = nullptr);

}  // namespace tavrin
