// The CUDA engine's public face. Always present: in a build without CUDA (or on a machine
// without a device or driver) the query reports 0 devices and no engine is made.
#pragma once

#include <cstddef>
#include <memory>

#include "engine/comparison.h"

namespace tavrin {

// Device 0's name (NUL-terminated, at most 256 bytes with the NUL), global memory in bytes,
// clock rate in kHz and multiprocessor count. Returns the device count: >= 1 devices,
// 0 no device or no driver, -1 any other runtime error.
int QueryCudaDevice(char* name, std::size_t* global_mem, int* clock_rate,
                    int* multi_processors);

// Null when the build has no CUDA engine or no device is usable.
std::unique_ptr<ComparisonEngine> MakeCudaEngine();

// True when this build contains CUDA device code.
bool CudaBuilt();

}  // namespace tavrin
