// Runs a pipeline against the fake runtime with the kernels emulated on the host.
#pragma once

#include <atomic>
#include <string>

#include "engine/comparison.h"
#include "gpu/kernel_emulator.h"
#include "gpu/pipeline.h"
#include "platform/fake_device_runtime.h"
#include "tests/gpu/test_libraries.h"

namespace tavrin::gpu_test {

struct PipelineHarness {
  FakeDeviceRuntime runtime;
  gpu::KernelEmulator emulator{runtime};
  std::string error;

  int Run(const FingerprintLibrary& ref, const FingerprintLibrary& cand, int self_comparison,
          TCHist& hist, std::atomic<std::int32_t>& progress,
          const std::atomic<bool>* cancel = nullptr) {
    gpu::PipelineContext context(runtime, emulator.Module());
    context.cancel = cancel;
    const gpu::PipelineFunction pipeline = ref.nFormat == static_cast<std::int32_t>(SPA_MAGIC)
                                               ? gpu::PipelineFunction{&gpu::CompareSparseLibraries}
                                               : gpu::PipelineFunction{&gpu::CompareIntLibraries};
    const int code =
        pipeline(context, ref.nPaddedCount, ref.nCount, ref.nPaddedDim, ref.pMagArray.get(),
                 ref.pMatrix.get(), cand.nPaddedCount, cand.nCount, cand.nPaddedDim,
                 cand.pMagArray.get(), cand.pMatrix.get(), self_comparison, hist.data(), &progress);
    error = context.error;
    return code;
  }
};

// Reference and candidate libraries of random fingerprints in one format.
struct LibraryPair {
  FingerprintLibrary reference;
  FingerprintLibrary candidate;
};

inline LibraryPair RandomPair(int ref_count, int cand_count, std::uint32_t format,
                              std::uint32_t seed = 1) {
  auto ref = RandomFingerprints(ref_count, seed, 0.3);
  auto cand = RandomFingerprints(cand_count, seed + 1000, 0.3);
  SortByMagnitude(ref);
  SortByMagnitude(cand);
  return {MakeLibrary(ref, format, ROLE_REFERENCE), MakeLibrary(cand, format, ROLE_CANDIDATE)};
}

}  // namespace tavrin::gpu_test
