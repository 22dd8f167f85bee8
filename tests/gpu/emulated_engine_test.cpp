// Whole comparisons through the CUDA engine with the kernels emulated on the host: every
// histogram bin, best value and best index equals the definition's and the host engine's.
#include <gtest/gtest.h>

#include <string>

#include "engine/host_engine.h"
#include "gpu/cuda_engine_core.h"
#include "gpu/kernel_emulator.h"
#include "tests/gpu/test_libraries.h"

namespace tavrin::gpu_test {
namespace {

constexpr double kRelated = -1.0;

struct SizeCase {
  std::string name;
  int references;
  int candidates;  // -1: the reference fingerprints again, as in a self-comparison
  double density;  // kRelated or the probability of each bit
};

using EngineParam = std::tuple<SizeCase, bool /*sparse*/, bool /*exclude_self*/>;

class EmulatedCudaEngine : public testing::TestWithParam<EngineParam> {};

TEST_P(EmulatedCudaEngine, MatchesTheDefinitionAndTheHostEngineExactly) {
  const auto& [k, sparse, exclude_self] = GetParam();
  const auto ref =
      MakeFingerprints(k.references, k.density, 11u + static_cast<unsigned>(k.references));
  const auto cand = k.candidates < 0 ? ref : MakeFingerprints(k.candidates, k.density, 99);
  Comparison c = MakeComparison(ref, cand, sparse ? SPA_MAGIC : IFP_MAGIC, exclude_self);
  FakeDeviceRuntime runtime;
  gpu::KernelEmulator emulator(runtime);
  auto engine = gpu::MakeCudaEngineOn(runtime, emulator.Module(), "Emulated");
  std::atomic<std::int32_t> progress{0};
  c.request.progress = &progress;

  const CompareResult got = engine->Compare(c.request);
  ExpectSameResult(got, c.expected);
  std::string error;
  auto host = MakeHostEngine({}, &error);
  ASSERT_NE(host, nullptr) << error;
  ExpectSameResult(got, host->Compare(c.request));
  EXPECT_EQ(progress.load(), (static_cast<int>(cand.size()) + 127) / 128);
  EXPECT_TRUE(runtime.LiveAllocations().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, EmulatedCudaEngine,
    testing::Combine(
        testing::Values(SizeCase{"One", 1, -1, kRelated}, SizeCase{"Fifteen", 15, -1, kRelated},
                        SizeCase{"Sixteen", 16, -1, kRelated},
                        SizeCase{"Seventeen", 17, -1, kRelated},
                        SizeCase{"OneTwentySeven", 127, -1, kRelated},
                        SizeCase{"OneTwentyEight", 128, -1, kRelated},
                        SizeCase{"OneTwentyNine", 129, -1, kRelated},
                        SizeCase{"ThreeThousandSeventyThree", 3073, -1, 0.015},
                        SizeCase{"ThreeThousandSeventyThreeCandidates", 300, 3073, kRelated},
                        SizeCase{"MoreReferencesThanCandidates", 700, 20, kRelated},
                        SizeCase{"CandidatesOfOverFiveHundredPositions", 40, 30, 0.6},
                        SizeCase{"NoReferences", 0, 130, kRelated},
                        SizeCase{"NoCandidates", 20, 0, kRelated},
                        SizeCase{"NoCompounds", 0, 0, kRelated}),
        testing::Bool(), testing::Bool()),
    [](const auto& tp) {
      return std::get<0>(tp.param).name + (std::get<1>(tp.param) ? "Sparse" : "Compressed") +
             (std::get<2>(tp.param) ? "ExcludingSelf" : "");
    });

TEST(CudaEngineOnFake, RefusesLibrariesOfDifferentFormats) {
  const auto fps = MakeFingerprints(3, kRelated, 1);
  FakeDeviceRuntime runtime;
  gpu::KernelEmulator emulator(runtime);
  auto engine = gpu::MakeCudaEngineOn(runtime, emulator.Module(), "Emulated");
  CompareRequest request;
  request.reference = test::BuildLibrary(fps, SPA_MAGIC, ROLE_REFERENCE);
  request.candidate = test::BuildLibrary(fps, IFP_MAGIC, ROLE_CANDIDATE);
  const CompareResult got = engine->Compare(request);
  EXPECT_EQ(got.code, kCompareBadLibrary);
  EXPECT_EQ(got.message, "the reference library is in spa format but the candidate library in ifp");
  EXPECT_EQ(runtime.Count("malloc"), 0);
}

TEST(CudaEngineOnFake, ReportsAPipelineCodeWithItsReason) {
  const auto fps = MakeFingerprints(20, kRelated, 1);
  FakeDeviceRuntime runtime;
  gpu::KernelEmulator emulator(runtime);
  runtime.FailMalloc(3);
  auto engine = gpu::MakeCudaEngineOn(runtime, emulator.Module(), "Emulated GPU");
  EXPECT_EQ(engine->Name(), "cuda");
  EXPECT_EQ(engine->Detail(), "Emulated GPU");
  const CompareResult got = engine->Compare(MakeComparison(fps, fps, IFP_MAGIC, false).request);
  EXPECT_EQ(got.code, 4);
  EXPECT_EQ(got.message,
            "could not allocate 2560 bytes of device memory for the candidate matrix "
            "(cudaMalloc: injected failure)");
  EXPECT_TRUE(got.best_tc.empty());
  EXPECT_EQ(got.hist, TCHist{});
}

}  // namespace
}  // namespace tavrin::gpu_test
