// The CUDA engine over any DeviceRuntime: the device query and the ComparisonEngine that
// drives the pipelines. cuda_engine.h binds these to the real runtime; tests bind them to
// the fake.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "engine/comparison.h"
#include "gpu/device_module.h"
#include "platform/device_runtime.h"

namespace tavrin::gpu {

// Device 0's name (at most 255 characters and the NUL), global memory in bytes, clock rate
// in kHz and multiprocessor count. Returns the device count: >= 1 devices, 0 no device or no
// driver, -1 any other runtime error. The destinations change only when a device is found.
int QueryCudaDevice(DeviceRuntime& runtime, char* name, std::size_t* global_mem, int* clock_rate,
                    int* multi_processors);

// An engine named "cuda" whose Detail() is `device_name`. `runtime` and `module` must
// outlive it. Comparisons are serialised: the device module's constant array is shared.
std::unique_ptr<ComparisonEngine> MakeCudaEngineOn(DeviceRuntime& runtime,
                                                   const DeviceModule& module,
                                                   std::string device_name);

}  // namespace tavrin::gpu
