// The CUDA engine's entry points in builds with CUDA: the real runtime and the compiled
// device module.
#include "gpu/cuda_device_runtime.h"
#include "gpu/cuda_engine.h"
#include "gpu/cuda_engine_core.h"

namespace tavrin {

namespace {
CudaDeviceRuntime& Runtime() {
  static CudaDeviceRuntime runtime;
  return runtime;
}

gpu::DeviceHealth& Health() {
  static gpu::DeviceHealth health;
  return health;
}
}  // namespace

DeviceInfo QueryCudaDevice() {
  DeviceInfo info = gpu::QueryDevice(Runtime(), LowestBuiltCapability());
  if (info.Ready())
    info.tensor_code =
        gpu::TensorCodeFor(info.major * 10 + info.minor, {TAVRIN_CUDA_REAL_CAPABILITIES},
                           {TAVRIN_CUDA_PTX_CAPABILITIES});
  return info;
}

int LowestBuiltCapability() {
  return TAVRIN_CUDA_LOWEST_CAPABILITY;
}

std::unique_ptr<ComparisonEngine> MakeCudaEngine(const DeviceInfo& device,
                                                 const CudaEngineOptions& options,
                                                 std::string* why_not) {
  std::string why;
  if (!device.Ready()) {
    why = device.why_not;
  } else if (options.pipeline == CudaPipeline::kTensor) {
    why = TensorPipelineRefusal(device);
  }
  if (why.empty()) {
    std::lock_guard<std::mutex> lock(Health().mutex);
    why = Health().unusable;
  }
  if (!why.empty()) {
    if (why_not != nullptr) *why_not = why;
    return nullptr;
  }
  return gpu::MakeCudaEngineOn(Runtime(), gpu::CudaDeviceModule(), Health(), device.name, options);
}

bool CudaBuilt() {
  return true;
}

}  // namespace tavrin
