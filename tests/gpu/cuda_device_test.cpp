// The CUDA engine on a real GPU against the definition and the host engine: both pipelines,
// both formats, the bundled sample (indexed and loaded as the program does) and random
// libraries of awkward sizes, self-comparison on and off, comparisons over several launches,
// and the start-up check. Skipped where there is no CUDA device.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "compare/device_check.h"
#include "engine/host_engine.h"
#include "gpu/cuda_engine.h"
#include "indexing/indexer.h"
#include "library/loader.h"
#include "tests/gpu/test_libraries.h"
#include "tests/support/scratch_dir.h"

namespace tavrin::gpu_test {
namespace {

const DeviceInfo& Device() {
  static const DeviceInfo device = QueryCudaDevice();
  return device;
}

bool HaveDevice() {
  return Device().Ready();
}

std::unique_ptr<ComparisonEngine> DeviceEngine(CudaPipeline pipeline) {
  CudaEngineOptions options;
  options.pipeline = pipeline;
  return MakeCudaEngine(Device(), options);
}

CompareResult OnHost(const CompareRequest& request) {
  std::string error;
  auto host = MakeHostEngine({}, &error);
  EXPECT_NE(host, nullptr) << error;
  return host ? host->Compare(request) : CompareResult{};
}

using DeviceParam = std::tuple<int, bool /*sparse*/, bool /*exclude_self*/, CudaPipeline>;

std::string PipelineSuffix(CudaPipeline pipeline) {
  return pipeline == CudaPipeline::kClassic ? "Classic" : "BestMatch";
}

class CudaEngineOnDevice : public ::testing::TestWithParam<DeviceParam> {};

TEST_P(CudaEngineOnDevice, MatchesTheDefinitionAndTheHostEngine) {
  if (!HaveDevice()) GTEST_SKIP() << "no CUDA device";
  const auto& [count, sparse, exclude_self, pipeline] = GetParam();
  const auto fps = MakeFingerprints(count, -1, 21u + static_cast<unsigned>(count));
  const auto others = MakeFingerprints(count + 5, -1, 3);
  for (const auto* cand : {&fps, &others}) {
    if (exclude_self && cand != &fps) continue;
    const Comparison c = MakeComparison(fps, *cand, sparse ? SPA_MAGIC : IFP_MAGIC, exclude_self);
    auto engine = DeviceEngine(pipeline);
    ASSERT_NE(engine, nullptr);
    const CompareResult got = engine->Compare(c.request);
    ExpectSameResult(got, c.expected);
    ExpectSameResult(got, OnHost(c.request));
  }
}

// 40000: a classic launch covers 32768 references, so the reference library takes two.
INSTANTIATE_TEST_SUITE_P(
    Sizes, CudaEngineOnDevice,
    ::testing::Combine(::testing::Values(1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 3073, 40000),
                       ::testing::Bool(), ::testing::Bool(),
                       ::testing::Values(CudaPipeline::kBestMatch, CudaPipeline::kClassic)),
    [](const auto& tp) {
      return std::to_string(std::get<0>(tp.param)) +
             (std::get<1>(tp.param) ? "Sparse" : "Compressed") +
             (std::get<2>(tp.param) ? "ExcludingSelf" : "") + PipelineSuffix(std::get<3>(tp.param));
    });

// 20000 x 20000 pairs take two best-match launches of the default size.
TEST(CudaEngineOnDevice, ALargeComparisonOverSeveralLaunchesMatchesTheHostEngine) {
  if (!HaveDevice()) GTEST_SKIP() << "no CUDA device";
  const auto fps = MakeFingerprints(20000, -1, 5);
  const Comparison c = MakeComparison(fps, fps, IFP_MAGIC, true);
  auto engine = DeviceEngine(CudaPipeline::kBestMatch);
  ASSERT_NE(engine, nullptr);
  ExpectSameResult(engine->Compare(c.request), OnHost(c.request));
}

// The start-up check a selection runs, on this device, with both pipelines.
TEST(CudaEngineOnDevice, PassesTheStartUpCheck) {
  if (!HaveDevice()) GTEST_SKIP() << "no CUDA device";
  std::string error;
  auto host = MakeHostEngine({}, &error);
  ASSERT_NE(host, nullptr) << error;
  for (const CudaPipeline pipeline : {CudaPipeline::kBestMatch, CudaPipeline::kClassic}) {
    CudaEngineOptions options;
    options.pipeline = pipeline;
    auto checked = MakeCudaEngine(Device(), StartupCheckOptions(options));
    ASSERT_NE(checked, nullptr);
    EXPECT_EQ(CheckEngineAgainst(*checked, *host), "") << CudaPipelineName(pipeline);
    auto engine = DeviceEngine(pipeline);
    ASSERT_NE(engine, nullptr);
    const DeviceTiming timing = TimeDeviceEngine(*engine, *host, TimingShape{});
    EXPECT_EQ(timing.failure, "") << CudaPipelineName(pipeline);
    EXPECT_GT(timing.pairs_per_second, 0);
    std::printf("%s: %.3g pairs/s measured\n", CudaPipelineName(pipeline), timing.pairs_per_second);
  }
}

class CudaEngineOnSample : public ::testing::TestWithParam<std::tuple<bool, bool, CudaPipeline>> {};

TEST_P(CudaEngineOnSample, MatchesTheHostEngineOnTheIndexedSample) {
  if (!HaveDevice()) GTEST_SKIP() << "no CUDA device";
  const std::string sample = std::string(TAVRIN_SOURCE_DIR) + "/data/sample.txt";
  ASSERT_TRUE(std::filesystem::exists(sample)) << sample;
  const auto& [sparse, exclude_self, pipeline] = GetParam();
  const std::uint32_t magic = sparse ? SPA_MAGIC : IFP_MAGIC;
  tavrin::testing::ScratchDir dir;
  CompareRequest request;
  request.exclude_self = exclude_self;
  for (const bool reference : {true, false}) {
    const std::string path = (dir / (reference ? "ref" : "cand")).string();
    std::atomic<std::int32_t> progress{0};
    CollectingSink sink;
    const IndexResult indexed = IndexUnityFile(
        magic, progress, reference ? ROLE_REFERENCE : ROLE_CANDIDATE, sample, path, sink);
    ASSERT_TRUE(indexed.ok()) << ::testing::PrintToString(sink.Texts());
    FingerprintLibrary& lib = reference ? request.reference : request.candidate;
    LoadFingerprintLibrary(path, magic, reference ? ROLE_REFERENCE : ROLE_CANDIDATE, lib, sink);
    ASSERT_TRUE(lib.Loaded()) << ::testing::PrintToString(sink.Texts());
  }
  auto engine = DeviceEngine(pipeline);
  ASSERT_NE(engine, nullptr);
  ExpectSameResult(engine->Compare(request), OnHost(request));
}

INSTANTIATE_TEST_SUITE_P(Formats, CudaEngineOnSample,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(),
                                            ::testing::Values(CudaPipeline::kBestMatch,
                                                              CudaPipeline::kClassic)),
                         [](const auto& tp) {
                           return std::string(std::get<0>(tp.param) ? "Sparse" : "Compressed") +
                                  (std::get<1>(tp.param) ? "ExcludingSelf" : "") +
                                  PipelineSuffix(std::get<2>(tp.param));
                         });

TEST(CudaEngineOnDevice, IsNamedCudaAndDescribesTheDevice) {
  if (!HaveDevice()) GTEST_SKIP() << "no CUDA device";
  auto engine = DeviceEngine(CudaPipeline::kBestMatch);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->Name(), "cuda");
  EXPECT_FALSE(engine->Detail().empty());
}

}  // namespace
}  // namespace tavrin::gpu_test
