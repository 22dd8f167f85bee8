// The CUDA engine over any DeviceRuntime: the device query and the ComparisonEngine that
// drives the pipelines. cuda_entry.cpp binds these to the real runtime; tests bind them to
// the fake, with the kernels' own source run on the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/comparison.h"
#include "gpu/cuda_engine.h"
#include "gpu/device_module.h"
#include "platform/device_runtime.h"

namespace tavrin::gpu {

// Device 0 as `runtime` reports it.
DeviceInfo QueryDevice(DeviceRuntime& runtime);

// What a process has learnt about one device. Once a device error leaves it unusable (the
// reset after it failed), every engine on it refuses with `unusable` until the process ends.
struct DeviceHealth {
  std::mutex mutex;  // also serialises comparisons: the constant array is shared
  std::string unusable;
};

// An engine named "cuda" whose Detail() is `device_name`. `runtime`, `module` and `health`
// must outlive it. After a device error the engine resets the device, so the next comparison
// starts clean; the error's message says so, or that the device is unusable until restart.
std::unique_ptr<ComparisonEngine> MakeCudaEngineOn(DeviceRuntime& runtime,
                                                   const DeviceModule& module, DeviceHealth& health,
                                                   std::string device_name,
                                                   CudaEngineOptions options = {});

}  // namespace tavrin::gpu
