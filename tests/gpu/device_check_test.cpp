// The start-up check run on the CUDA engine with the device kernels' own source run on the
// host: its launch shapes walk what large comparisons walk on a device (several reference
// tiles per block, merges across launches, several reference ranges or slices), and its timed
// comparison gives a rate and agrees with the host engine.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "compare/device_check.h"
#include "engine/host_engine.h"
#include "gpu/cuda_engine_core.h"
#include "gpu/kernel_steps.h"
#include "tests/gpu/support/kernel_shim.h"

namespace tavrin::gpu_test {
namespace {

struct Launches {
  int best_match = 0;
  bool several_tiles_per_block = false;  // a block of some launch walked two tiles or more
  std::set<int> reference_ranges;        // first reference of each best-match launch
  int slice_merges = 0;                  // classic: slices folded together
};

// The check on the shim, with every launch recorded before it runs.
Launches CheckOnShim(CudaPipeline pipeline) {
  FakeDeviceRuntime runtime;
  KernelShim shim(runtime, Schedule::kLowestFirst);
  gpu::DeviceHealth health;
  Launches seen;
  runtime.SetLaunchHook([&](const KernelLaunch& launch) {
    const std::string name = launch.name;
    if (name == "BestMatchKernel" || name == "TensorBestMatchKernel") {
      ++seen.best_match;
      const int begin = *static_cast<const int*>(launch.args[6]);
      const int end = *static_cast<const int*>(launch.args[7]);
      seen.reference_ranges.insert(begin);
      const int tiles = (end - begin + gpu::kBestMatchTile - 1) / gpu::kBestMatchTile;
      if (tiles >= 2 * static_cast<int>(launch.grid_y)) seen.several_tiles_per_block = true;
    }
    if (name == "MergeSliceBest") ++seen.slice_merges;
    return shim.Run(launch);
  });
  CudaEngineOptions options;
  options.pipeline = pipeline;
  auto engine =
      gpu::MakeCudaEngineOn(runtime, shim.Module(), health, "Shim", StartupCheckOptions(options));
  std::string error;
  auto host = MakeHostEngine({}, &error);
  EXPECT_NE(host, nullptr) << error;
  EXPECT_EQ(CheckEngineAgainst(*engine, *host), "");
  return seen;
}

class BestMatchStartUpCheck : public testing::TestWithParam<CudaPipeline> {};

TEST_P(BestMatchStartUpCheck, WalksSeveralTilesPerBlockAndMergesAcrossLaunchesAndRanges) {
  const Launches seen = CheckOnShim(GetParam());
  EXPECT_TRUE(seen.several_tiles_per_block);
  // Three comparisons of 140 or 130 candidates in ranges of 64, two reference ranges each.
  EXPECT_GE(seen.best_match, 12);
  EXPECT_GE(seen.reference_ranges.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Pipelines, BestMatchStartUpCheck,
                         testing::Values(CudaPipeline::kTensor, CudaPipeline::kFused),
                         [](const auto& tp) { return std::string(CudaPipelineName(tp.param)); });

TEST(StartUpCheck, MergesReferenceSlicesInTheClassicPipeline) {
  const Launches seen = CheckOnShim(CudaPipeline::kClassic);
  EXPECT_EQ(seen.best_match, 0);
  EXPECT_GT(seen.slice_merges, 0);
}

TEST(StartUpCheck, TimesTheDeviceOnAComparisonThatAgreesWithTheHost) {
  FakeDeviceRuntime runtime;
  KernelShim shim(runtime, Schedule::kLowestFirst);
  gpu::DeviceHealth health;
  auto engine = gpu::MakeCudaEngineOn(runtime, shim.Module(), health, "Shim");
  std::string error;
  auto host = MakeHostEngine({}, &error);
  ASSERT_NE(host, nullptr) << error;
  const DeviceTiming timing = TimeDeviceEngine(*engine, *host, TimingShape{300, 100, 100, 0, 40});
  EXPECT_EQ(timing.failure, "");
  EXPECT_GT(timing.pairs_per_second, 0);
}

}  // namespace
}  // namespace tavrin::gpu_test
