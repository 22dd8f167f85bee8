// The CUDA engine over any DeviceRuntime: the device query and the ComparisonEngine that
// drives the pipelines. cuda_entry.cpp binds these to the real runtime; tests bind them to
// the fake, with the kernels' own source run on the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/comparison.h"
#include "gpu/cuda_engine.h"
#include "gpu/device_module.h"
#include "gpu/device_runtime.h"

namespace tavrin::gpu {

// Device 0 as `runtime` reports it. A device below `lowest_capability` (10 * major + minor;
// 0 = no limit) is not ready: no code of this build runs on it.
DeviceInfo QueryDevice(DeviceRuntime& runtime, int lowest_capability = 0);

// Whether this build's code runs the tensor-core kernel on a device of `capability` (10 *
// major + minor): real code for 8.0 or newer of the device's major version up to its own, or
// PTX for 8.0 or newer up to its own (the driver compiles it). Otherwise the device would get
// the kernel's stub for older architectures. `real` and `ptx` hold the capabilities built;
// both empty: not known, as for "native", and the start-up check guards the device.
bool TensorCodeFor(int capability, const std::vector<int>& real, const std::vector<int>& ptx);

// What a process has learnt about one device. Once a device error leaves it unusable (no
// fresh context could be made after it), every engine on it refuses with `unusable` until the
// process ends.
struct DeviceHealth {
  std::mutex mutex;  // also serialises comparisons: the constant array is shared
  std::string unusable;
};

// An engine named "cuda" whose Detail() is `device_name`. `runtime`, `module` and `health`
// must outlive it. Its device work runs in the runtime's own context (DeviceRuntime::Enter).
// After a device error the engine replaces that context, so the next comparison starts clean;
// the error's message says so, or that the device is unusable until restart. A comparison
// larger than the device's free memory runs in parts that fit (CudaEngine::ComparePlanned).
std::unique_ptr<ComparisonEngine> MakeCudaEngineOn(DeviceRuntime& runtime,
                                                   const DeviceModule& module, DeviceHealth& health,
                                                   std::string device_name,
                                                   CudaEngineOptions options = {});

}  // namespace tavrin::gpu
