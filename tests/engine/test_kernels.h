// Kernels the tests choose from: the built-in ones, then portable builds of kernels this
// processor may not run natively: the AVX-512 kernels through SIMDe, and the bit-sliced kernel
// in the generic vector code that the NEON build uses.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/host_engine.h"
#include "engine/host_kernels.h"

namespace tavrin::test {

std::shared_ptr<const std::vector<detail::KernelEntry>> TestKernelTable();

// Names in TestKernelTable(), and those of them this processor runs.
std::vector<std::string> TestKernels();
std::vector<std::string> RunnableTestKernels();

// Options that choose `kernel` from TestKernelTable().
HostEngineOptions TestKernelOptions(const std::string& kernel, int threads, bool prune);

}  // namespace tavrin::test
