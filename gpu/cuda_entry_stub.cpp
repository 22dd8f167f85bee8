// The CUDA engine's entry points in builds without CUDA: no device, no engine.
#include "gpu/cuda_engine.h"
#include "gpu/pipeline.h"

namespace tavrin {

int QueryCudaDevice(char* name, std::size_t* global_mem, int* clock_rate, int* multi_processors) {
  (void)name;
  (void)global_mem;
  (void)clock_rate;
  (void)multi_processors;
  return 0;
}

std::unique_ptr<ComparisonEngine> MakeCudaEngine() {
  return nullptr;
}

bool CudaBuilt() {
  return false;
}

namespace gpu {

int CompareSparseLibraries(int, int, int, const std::int32_t*, const std::int32_t*, int, int, int,
                           const std::int32_t*, const std::int32_t*, int, std::int32_t*,
                           std::atomic<std::int32_t>*) {
  return kCompareNoDevice;
}

int CompareIntLibraries(int, int, int, const std::int32_t*, const std::int32_t*, int, int, int,
                        const std::int32_t*, const std::int32_t*, int, std::int32_t*,
                        std::atomic<std::int32_t>*) {
  return kCompareNoDevice;
}

}  // namespace gpu
}  // namespace tavrin
