// Whole comparisons through the CUDA engine with the kernels emulated on the host: every
// histogram bin, best value and best index equals the definition's.
#include <gtest/gtest.h>

#include <string>

#include "gpu/cuda_engine_core.h"
#include "gpu/kernel_emulator.h"
#include "tests/gpu/test_libraries.h"

namespace tavrin::gpu_test {
namespace {

struct SizeCase {
  std::string name;
  int references;
  int candidates;  // -1: the reference fingerprints again, as in a self-comparison
  double density;
};

using EngineParam = std::tuple<SizeCase, bool /*sparse*/, bool /*exclude_self*/>;

class EmulatedCudaEngine : public testing::TestWithParam<EngineParam> {};

TEST_P(EmulatedCudaEngine, MatchesTheDefinitionExactly) {
  const auto& [k, sparse, exclude_self] = GetParam();
  auto ref = RandomFingerprints(k.references, 11u + static_cast<unsigned>(k.references), k.density);
  auto cand = k.candidates < 0 ? ref : RandomFingerprints(k.candidates, 99, k.density);
  SortByMagnitude(ref);
  SortByMagnitude(cand);
  FakeDeviceRuntime runtime;
  gpu::KernelEmulator emulator(runtime);
  auto engine = gpu::MakeCudaEngineOn(runtime, emulator.Module(), "Emulated");
  std::atomic<std::int32_t> progress{0};
  CompareRequest request = MakeRequest(ref, cand, sparse ? SPA_MAGIC : IFP_MAGIC, exclude_self);
  request.progress = &progress;

  ExpectSameResult(engine->Compare(request), DefinitionCompare(ref, cand, exclude_self));
  EXPECT_EQ(progress.load(), (static_cast<int>(cand.size()) + 127) / 128);
  EXPECT_TRUE(runtime.LiveAllocations().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, EmulatedCudaEngine,
    testing::Combine(
        testing::Values(SizeCase{"One", 1, -1, 0.3}, SizeCase{"Fifteen", 15, -1, 0.3},
                        SizeCase{"Sixteen", 16, -1, 0.3}, SizeCase{"Seventeen", 17, -1, 0.3},
                        SizeCase{"OneTwentySeven", 127, -1, 0.3},
                        SizeCase{"OneTwentyEight", 128, -1, 0.3},
                        SizeCase{"OneTwentyNine", 129, -1, 0.3},
                        SizeCase{"ThreeThousandSeventyThree", 3073, -1, 0.03},
                        SizeCase{"ThreeThousandSeventyThreeCandidates", 300, 3073, 0.1},
                        SizeCase{"MoreReferencesThanCandidates", 700, 20, 0.3},
                        SizeCase{"CandidatesOfOverFiveHundredPositions", 40, 30, 1.0},
                        SizeCase{"NoReferences", 0, 130, 0.3}, SizeCase{"NoCandidates", 20, 0, 0.3},
                        SizeCase{"NoCompounds", 0, 0, 0.3}),
        testing::Bool(), testing::Bool()),
    [](const auto& tp) {
      return std::get<0>(tp.param).name + (std::get<1>(tp.param) ? "Sparse" : "Compressed") +
             (std::get<2>(tp.param) ? "ExcludingSelf" : "");
    });

TEST(CudaEngineOnFake, RefusesLibrariesOfDifferentFormats) {
  auto fps = RandomFingerprints(3, 1, 0.3);
  FakeDeviceRuntime runtime;
  gpu::KernelEmulator emulator(runtime);
  auto engine = gpu::MakeCudaEngineOn(runtime, emulator.Module(), "Emulated");
  CompareRequest request = MakeRequest(fps, fps, SPA_MAGIC, false);
  request.candidate = MakeLibrary(fps, IFP_MAGIC, ROLE_CANDIDATE);
  const CompareResult got = engine->Compare(request);
  EXPECT_EQ(got.code, kCompareBadLibrary);
  EXPECT_EQ(got.message, "the reference library is in spa format but the candidate library in ifp");
  EXPECT_EQ(runtime.Count("malloc"), 0);
}

TEST(CudaEngineOnFake, ReportsAPipelineCodeWithItsReason) {
  auto fps = RandomFingerprints(20, 1, 0.3);
  SortByMagnitude(fps);
  FakeDeviceRuntime runtime;
  gpu::KernelEmulator emulator(runtime);
  runtime.FailMalloc(3);
  auto engine = gpu::MakeCudaEngineOn(runtime, emulator.Module(), "Emulated GPU");
  EXPECT_EQ(engine->Name(), "cuda");
  EXPECT_EQ(engine->Detail(), "Emulated GPU");
  const CompareResult got = engine->Compare(MakeRequest(fps, fps, IFP_MAGIC, false));
  EXPECT_EQ(got.code, 4);
  EXPECT_EQ(got.message,
            "could not allocate 2560 bytes of device memory for the candidate matrix "
            "(cudaMalloc: injected failure)");
  EXPECT_TRUE(got.best_tc.empty());
  EXPECT_EQ(got.hist, TCHist{});
}

}  // namespace
}  // namespace tavrin::gpu_test
