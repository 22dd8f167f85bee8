// The CUDA engine's entry points in builds with CUDA: the real runtime and the compiled
// device module.
#include <array>

#include "gpu/cuda_engine.h"
#include "gpu/cuda_engine_core.h"
#include "gpu/pipeline.h"
#include "platform/cuda_device_runtime.h"

namespace tavrin {

namespace {
CudaDeviceRuntime& Runtime() {
  static CudaDeviceRuntime runtime;
  return runtime;
}
}  // namespace

int QueryCudaDevice(char* name, std::size_t* global_mem, int* clock_rate, int* multi_processors) {
  return gpu::QueryCudaDevice(Runtime(), name, global_mem, clock_rate, multi_processors);
}

std::unique_ptr<ComparisonEngine> MakeCudaEngine() {
  std::array<char, 256> name{};
  std::size_t global_mem = 0;
  int clock_rate = 0;
  int multi_processors = 0;
  if (QueryCudaDevice(name.data(), &global_mem, &clock_rate, &multi_processors) < 1) return nullptr;
  return gpu::MakeCudaEngineOn(Runtime(), gpu::CudaDeviceModule(), name.data());
}

bool CudaBuilt() {
  return true;
}

namespace gpu {

int CompareSparseLibraries(int nTargetCount, int nTargetRealCount, int nTargetDim,
                           const std::int32_t* target_mags, const std::int32_t* target_matrix,
                           int nRefCount, int candidate_count, int nRefDim,
                           const std::int32_t* candidate_mags, const std::int32_t* candidate_matrix,
                           int self_comparison, std::int32_t* hist,
                           std::atomic<std::int32_t>* progress) {
  PipelineContext context(Runtime(), CudaDeviceModule());
  return CompareSparseLibraries(context, nTargetCount, nTargetRealCount, nTargetDim, target_mags,
                                target_matrix, nRefCount, candidate_count, nRefDim, candidate_mags,
                                candidate_matrix, self_comparison, hist, progress);
}

int CompareIntLibraries(int nTargetCount, int nTargetRealCount, int nTargetDim,
                        const std::int32_t* target_mags, const std::int32_t* target_matrix,
                        int nRefCount, int candidate_count, int nRefDim,
                        const std::int32_t* candidate_mags, const std::int32_t* candidate_matrix,
                        int self_comparison, std::int32_t* hist,
                        std::atomic<std::int32_t>* progress) {
  PipelineContext context(Runtime(), CudaDeviceModule());
  return CompareIntLibraries(context, nTargetCount, nTargetRealCount, nTargetDim, target_mags,
                             target_matrix, nRefCount, candidate_count, nRefDim, candidate_mags,
                             candidate_matrix, self_comparison, hist, progress);
}

}  // namespace gpu
}  // namespace tavrin
