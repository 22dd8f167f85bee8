// Whole comparisons through the CUDA engine with the device kernels' own source run on the
// host: every pipeline, both formats, with and without self-exclusion; every histogram bin,
// best value and best index equals the definition's and the host engine's. Also the engine's
// recovery after device errors.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "engine/host_engine.h"
#include "gpu/cuda_engine_core.h"
#include "tests/engine/blocks.h"
#include "tests/gpu/support/kernel_shim.h"
#include "tests/gpu/test_libraries.h"

namespace tavrin::gpu_test {
namespace {

constexpr double kRelated = -1.0;

// A device made of the fake runtime and the kernels run on the host.
struct ShimDevice {
  std::unique_ptr<ComparisonEngine> Engine(CudaEngineOptions options = {},
                                           std::string name = "Shim") {
    return gpu::MakeCudaEngineOn(runtime, shim.Module(), health, std::move(name), options);
  }

  FakeDeviceRuntime runtime;
  KernelShim shim{runtime};
  gpu::DeviceHealth health;
};

struct SizeCase {
  std::string name;
  int references;
  int candidates;  // -1: the reference fingerprints again, as in a self-comparison
  double density;  // kRelated or the probability of each bit
};

using EngineParam = std::tuple<SizeCase, bool /*sparse*/, bool /*exclude_self*/, CudaPipeline>;

class CudaEngineOnShim : public testing::TestWithParam<EngineParam> {};

TEST_P(CudaEngineOnShim, MatchesTheDefinitionAndTheHostEngineExactly) {
  const auto& [k, sparse, exclude_self, pipeline] = GetParam();
  const auto ref =
      MakeFingerprints(k.references, k.density, 11u + static_cast<unsigned>(k.references));
  const auto cand = k.candidates < 0 ? ref : MakeFingerprints(k.candidates, k.density, 99);
  Comparison c = MakeComparison(ref, cand, sparse ? SPA_MAGIC : IFP_MAGIC, exclude_self);
  ShimDevice device;
  CudaEngineOptions options;
  options.pipeline = pipeline;
  // Small best-match launches, so that these sizes already take several of them (the
  // classic pipeline's reference slices are tested with the pipeline).
  options.launch_pairs = 64 * 128;
  options.device_blocks = 4;
  auto engine = device.Engine(options);
  std::atomic<std::int32_t> progress{0};
  c.request.progress = &progress;

  const CompareResult got = engine->Compare(c.request);
  ExpectSameResult(got, c.expected);
  std::string error;
  auto host = MakeHostEngine({}, &error);
  ASSERT_NE(host, nullptr) << error;
  ExpectSameResult(got, host->Compare(c.request));
  EXPECT_EQ(progress.load(), (static_cast<int>(cand.size()) + 127) / 128);
  EXPECT_TRUE(device.runtime.LiveAllocations().empty());
  // The best-match pipelines never build a Tc matrix, and each runs its own kernel only.
  const bool pairs = !cand.empty() && !ref.empty();
  EXPECT_EQ(device.runtime.LaunchCount("BestMatchKernel") > 0,
            pipeline == CudaPipeline::kFused && pairs);
  EXPECT_EQ(device.runtime.LaunchCount("TensorBestMatchKernel") > 0,
            pipeline == CudaPipeline::kTensor && pairs);
  EXPECT_EQ(device.runtime.LaunchCount("ComputeTCHist") > 0, pipeline == CudaPipeline::kClassic);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CudaEngineOnShim,
    testing::Combine(
        testing::Values(SizeCase{"One", 1, -1, kRelated}, SizeCase{"Fifteen", 15, -1, kRelated},
                        SizeCase{"Sixteen", 16, -1, kRelated},
                        SizeCase{"Seventeen", 17, -1, kRelated},
                        SizeCase{"OneTwentySeven", 127, -1, kRelated},
                        SizeCase{"OneTwentyEight", 128, -1, kRelated},
                        SizeCase{"OneTwentyNine", 129, -1, kRelated},
                        SizeCase{"MoreReferencesThanCandidates", 300, 20, kRelated},
                        SizeCase{"CandidatesOfOverFiveHundredPositions", 40, 30, 0.6},
                        SizeCase{"NoReferences", 0, 130, kRelated},
                        SizeCase{"NoCandidates", 20, 0, kRelated},
                        SizeCase{"NoCompounds", 0, 0, kRelated}),
        testing::Bool(), testing::Bool(),
        testing::Values(CudaPipeline::kTensor, CudaPipeline::kFused, CudaPipeline::kClassic)),
    [](const auto& tp) {
      return std::get<0>(tp.param).name + (std::get<1>(tp.param) ? "Sparse" : "Compressed") +
             (std::get<2>(tp.param) ? "ExcludingSelf" : "") +
             PipelineTestName(std::get<3>(tp.param));
    });

struct BlockCase {
  std::string name;
  CudaPipeline pipeline;
  bool sparse;
  bool exclude_self;
};

class CudaEngineBlocks : public testing::TestWithParam<BlockCase> {};

// A comparison cut into blocks with their global offsets, reference blocks folded with
// MergeBest, equals the whole: the self-matches of a block lie on a diagonal shifted by the
// difference of its offsets, and ties go to the smallest global index.
TEST_P(CudaEngineBlocks, MergedBlocksEqualTheWholeComparison) {
  const BlockCase& k = GetParam();
  const std::uint32_t format = k.sparse ? SPA_MAGIC : IFP_MAGIC;
  const auto fps = MakeFingerprints(150, kRelated, 77);
  ShimDevice device;
  CudaEngineOptions options;
  options.pipeline = k.pipeline;
  auto engine = device.Engine(options);
  const test::DefinedResult want = BestByDefinition(fps, fps, k.exclude_self, 0);

  // A block of one, an empty one, and blocks across the 128-candidate batch boundary.
  const CompareResult got = test::CompareInBlocks(*engine, fps, format, k.exclude_self,
                                                  {0, 1, 1, 70, 129, 150}, {0, 17, 140, 150});
  ASSERT_EQ(got.code, CompareCode::kOk) << got.message;
  EXPECT_EQ(got.best_tc, want.best_tc);
  EXPECT_EQ(got.best_index, want.best_index);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CudaEngineBlocks,
    testing::Values(BlockCase{"TensorCompressedExcludingSelf", CudaPipeline::kTensor, false, true},
                    BlockCase{"TensorSparseExcludingSelf", CudaPipeline::kTensor, true, true},
                    BlockCase{"FusedCompressedExcludingSelf", CudaPipeline::kFused, false, true},
                    BlockCase{"FusedSparse", CudaPipeline::kFused, true, false},
                    BlockCase{"ClassicCompressedExcludingSelf", CudaPipeline::kClassic, false,
                              true},
                    BlockCase{"ClassicSparseExcludingSelf", CudaPipeline::kClassic, true, true}),
    [](const auto& tp) { return tp.param.name; });

// Libraries that break the format's promises (a magnitude that is not the bit count) are
// compared by the classic pipeline, exactly as defined.
TEST(CudaEngineOnShim, ComparesLibrariesThatBreakThePromisesByTheClassicPipeline) {
  auto ref_raw = test::ToRaw(MakeFingerprints(20, kRelated, 3), IFP_MAGIC);
  const auto cand_raw = test::ToRaw(MakeFingerprints(10, kRelated, 4), IFP_MAGIC);
  ref_raw[7].magnitude += 3;
  CompareRequest request;
  request.reference = test::BuildLibrary(ref_raw, IFP_MAGIC, ROLE_REFERENCE);
  request.candidate = test::BuildLibrary(cand_raw, IFP_MAGIC, ROLE_CANDIDATE);
  ShimDevice device;
  auto engine = device.Engine();
  ExpectSameResult(engine->Compare(request),
                   test::CompareByDefinition(ref_raw, request.reference.nDim, cand_raw,
                                             request.candidate.nPaddedDim, IFP_MAGIC, false));
  EXPECT_EQ(device.runtime.LaunchCount("BestMatchKernel"), 0);
  EXPECT_EQ(device.runtime.LaunchCount("IntTCMatrixKernel"), 1);
}

TEST(CudaEngineOnShim, RefusesLibrariesOfDifferentFormats) {
  const auto fps = MakeFingerprints(3, kRelated, 1);
  ShimDevice device;
  auto engine = device.Engine();
  CompareRequest request;
  request.reference = test::BuildLibrary(fps, SPA_MAGIC, ROLE_REFERENCE);
  request.candidate = test::BuildLibrary(fps, IFP_MAGIC, ROLE_CANDIDATE);
  const CompareResult got = engine->Compare(request);
  EXPECT_EQ(got.code, CompareCode::kBadLibrary);
  EXPECT_EQ(got.message, "the reference library is in spa format but the candidate library in ifp");
  EXPECT_EQ(device.runtime.Count("malloc"), 0);
}

TEST(CudaEngineOnShim, ReportsAPipelineCodeWithItsReason) {
  const auto fps = MakeFingerprints(20, kRelated, 1);
  ShimDevice device;
  device.runtime.FailMalloc(3);
  CudaEngineOptions classic;
  classic.pipeline = CudaPipeline::kClassic;
  auto engine = device.Engine(classic, "Shim GPU");
  EXPECT_EQ(engine->Name(), "cuda");
  EXPECT_EQ(engine->Detail(), "Shim GPU, classic pipeline");
  const CompareResult got = engine->Compare(MakeComparison(fps, fps, IFP_MAGIC, false).request);
  EXPECT_EQ(got.code, CompareCode::kAllocCandidateMatrix);
  EXPECT_EQ(got.message,
            "could not allocate 2560 bytes of device memory for the candidate matrix "
            "(cudaMalloc: injected failure)");
  EXPECT_TRUE(got.best_tc.empty());
  EXPECT_EQ(got.hist, TCHist{});
  EXPECT_EQ(device.runtime.Count("recover"), 0);  // running out of memory leaves the device sound
}

struct MemoryCase {
  std::string name;
  std::size_t device_bytes;  // what allocations may take in all
  std::size_t overstated;    // what the free-memory query reports on top
  bool exclude_self;
};

class DeviceMemory : public testing::TestWithParam<MemoryCase> {};

// The best-match pipeline plans from the free memory the device reports (less a reserve of
// 256 MiB for the runtime and other users): a comparison that does not fit runs as reference
// parts against candidate parts, and one that runs out of memory all the same (the query
// overstated what was free) is tried again with half the memory. Either way the results are
// the whole comparison's, self-matches found on their shifted diagonals.
TEST_P(DeviceMemory, ComparisonsLargerThanTheFreeMemoryRunInPartsThatFit) {
  const MemoryCase& k = GetParam();
  const auto ref = MakeFingerprints(300, kRelated, 61);
  const auto cand = k.exclude_self ? ref : MakeFingerprints(200, kRelated, 62);
  const Comparison c = MakeComparison(ref, cand, IFP_MAGIC, k.exclude_self);
  ShimDevice device;
  device.runtime.SetDeviceMemory(k.device_bytes, k.overstated);
  auto engine = device.Engine();
  ExpectSameResult(engine->Compare(c.request), c.expected);
  EXPECT_GE(device.runtime.LaunchCount("BestMatchKernel"), 2);  // one per part at least
  EXPECT_TRUE(device.runtime.LiveAllocations().empty());
  EXPECT_EQ(device.runtime.EnterDepth(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceMemory,
    testing::Values(
        // 36 KB to plan with: 144 references against 126 candidates at a time; then 60 KB: all
        // 200 candidates against 250 references at a time.
        MemoryCase{"PartsOfBothLibraries", (std::size_t{256} << 20) + 40000, 0, true},
        MemoryCase{"PartsOfTheReferences", (std::size_t{256} << 20) + 66700, 0, false},
        // Plans for ~94 KB but only 40 KB are there: tried again with half, then a quarter.
        MemoryCase{"RetriedWithLessAfterRunningOut", 40000, (std::size_t{256} << 20) + 64000,
                   true}),
    [](const auto& tp) { return tp.param.name; });

TEST(DeviceMemory, AComparisonThatNeverFitsIsOutOfMemoryWithTheFreeMemoryNamed) {
  const auto fps = MakeFingerprints(100, kRelated, 5);
  ShimDevice device;
  device.runtime.SetDeviceMemory(100, std::size_t{300} << 20);
  auto engine = device.Engine();
  const CompareResult got = engine->Compare(MakeComparison(fps, fps, IFP_MAGIC, false).request);
  EXPECT_EQ(got.code, CompareCode::kOutOfMemory);
  EXPECT_NE(got.message.find("; the device has 300 MiB free, too little"), std::string::npos)
      << got.message;
  EXPECT_EQ(device.runtime.Count("recover"), 0);
  EXPECT_TRUE(device.runtime.LiveAllocations().empty());
}

struct RecoveryCase {
  std::string name;
  CudaPipeline pipeline;
  bool reset_fails;
};

class DeviceErrorRecovery : public testing::TestWithParam<RecoveryCase> {};

// A kernel killed by a watchdog leaves an error that every later call returns until the
// context is replaced: the engine replaces its own context (never resetting the device, which
// would take every other GPU library's context in the process with it).
TEST_P(DeviceErrorRecovery, ReplacesItsContextSoTheNextComparisonWorksOrSaysItCannot) {
  const RecoveryCase& k = GetParam();
  const auto fps = MakeFingerprints(40, kRelated, 8);
  Comparison c = MakeComparison(fps, fps, IFP_MAGIC, true);
  ShimDevice device;
  device.runtime.FailSynchronize(1, /*sticky=*/true);
  if (k.reset_fails) device.runtime.FailRecover();
  CudaEngineOptions options;
  options.pipeline = k.pipeline;
  auto engine = device.Engine(options);

  const CompareResult failed = engine->Compare(c.request);
  EXPECT_EQ(failed.code, CompareCode::kDeviceError);
  EXPECT_EQ(device.runtime.Count("recover"), 1);
  EXPECT_EQ(device.runtime.EnterDepth(), 0);
  const int calls = static_cast<int>(device.runtime.Calls().size());
  // Another engine on the same device, as the next comparison of the window makes.
  auto next_engine = device.Engine(options);
  const CompareResult next = next_engine->Compare(c.request);
  if (k.reset_fails) {
    const std::string unusable = "the CUDA device is unusable until tavrin restarts";
    EXPECT_NE(failed.message.find(unusable), std::string::npos) << failed.message;
    EXPECT_EQ(next.code, CompareCode::kDeviceError);
    EXPECT_EQ(next.message.rfind(unusable, 0), 0u) << next.message;
    EXPECT_EQ(static_cast<int>(device.runtime.Calls().size()), calls);  // the device is left alone
  } else {
    EXPECT_NE(failed.message.find("injected failure; the device was recovered"), std::string::npos)
        << failed.message;
    ExpectSameResult(next, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceErrorRecovery,
                         testing::Values(RecoveryCase{"Tensor", CudaPipeline::kTensor, false},
                                         RecoveryCase{"Fused", CudaPipeline::kFused, false},
                                         RecoveryCase{"Classic", CudaPipeline::kClassic, false},
                                         RecoveryCase{"ResetFails", CudaPipeline::kFused, true}),
                         [](const auto& tp) { return tp.param.name; });

}  // namespace
}  // namespace tavrin::gpu_test
