// Runs a classic pipeline against the fake runtime with the kernels' own source run on the
// host.
#pragma once

#include <atomic>
#include <string>

#include "engine/comparison.h"
#include "gpu/pipeline.h"
#include "tests/gpu/support/kernel_shim.h"
#include "tests/gpu/test_libraries.h"

namespace tavrin::gpu_test {

struct PipelineHarness {
  FakeDeviceRuntime runtime;
  KernelShim shim{runtime};
  std::string error;
  std::int64_t diagonal_shift = 0;
  std::int32_t slice_references = 0;

  CompareCode Run(const FingerprintLibrary& ref, const FingerprintLibrary& cand,
                  int self_comparison, TCHist& hist, std::atomic<std::int32_t>& progress,
                  const std::atomic<bool>* cancel = nullptr, float* best_tc = nullptr,
                  std::int32_t* best_index = nullptr) {
    gpu::PipelineContext context(runtime, shim.Module());
    context.cancel = cancel;
    context.diagonal_shift = diagonal_shift;
    context.slice_references = slice_references;
    context.best_tc = best_tc;
    context.best_index = best_index;
    const gpu::PipelineFunction pipeline = ref.nFormat == static_cast<std::int32_t>(SPA_MAGIC)
                                               ? gpu::PipelineFunction{&gpu::CompareSparseLibraries}
                                               : gpu::PipelineFunction{&gpu::CompareIntLibraries};
    const CompareCode code =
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
  return {
      test::BuildLibrary(MakeFingerprints(ref_count, -1, seed), format, ROLE_REFERENCE),
      test::BuildLibrary(MakeFingerprints(cand_count, -1, seed + 1000), format, ROLE_CANDIDATE)};
}

}  // namespace tavrin::gpu_test
