// The CUDA engine's entry points in builds without CUDA: no device, no engine.
#include "gpu/cuda_engine.h"

namespace tavrin {

namespace {
constexpr const char* kNotBuilt = "this build of tavrin has no CUDA engine";
}  // namespace

DeviceInfo QueryCudaDevice() {
  DeviceInfo info;
  info.state = CudaDeviceState::kNotBuilt;
  info.why_not = kNotBuilt;
  return info;
}

std::unique_ptr<ComparisonEngine> MakeCudaEngine(const DeviceInfo& device,
                                                 const CudaEngineOptions& options,
                                                 std::string* why_not) {
  (void)device;
  (void)options;
  if (why_not != nullptr) *why_not = kNotBuilt;
  return nullptr;
}

bool CudaBuilt() {
  return false;
}

int LowestBuiltCapability() {
  return 0;
}

}  // namespace tavrin
