// The CUDA engine on a real GPU against the definition (and so against every other engine):
// both formats, the bundled sample and random libraries of awkward sizes, self-comparison on
// and off. Skipped where there is no CUDA device.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

#include "gpu/cuda_engine.h"
#include "tests/gpu/test_libraries.h"

namespace tavrin::gpu_test {
namespace {

bool HaveDevice() {
  std::array<char, 256> name{};
  std::size_t mem = 0;
  int clock = 0;
  int mps = 0;
  return QueryCudaDevice(name.data(), &mem, &clock, &mps) >= 1;
}

void ExpectSameAsDefinition(std::vector<Fingerprint> ref, std::vector<Fingerprint> cand,
                            bool sparse, bool exclude_self) {
  SortByMagnitude(ref);
  SortByMagnitude(cand);
  auto engine = MakeCudaEngine();
  ASSERT_NE(engine, nullptr);
  const CompareRequest request =
      MakeRequest(ref, cand, sparse ? SPA_MAGIC : IFP_MAGIC, exclude_self);
  ExpectSameResult(engine->Compare(request), DefinitionCompare(ref, cand, exclude_self));
}

using DeviceParam = std::tuple<int, bool /*sparse*/, bool /*exclude_self*/>;

class CudaEngineOnDevice : public testing::TestWithParam<DeviceParam> {};

TEST_P(CudaEngineOnDevice, MatchesTheDefinitionOnRandomLibraries) {
  if (!HaveDevice()) GTEST_SKIP() << "no CUDA device";
  const auto& [count, sparse, exclude_self] = GetParam();
  const auto fps = RandomFingerprints(count, 21u + static_cast<unsigned>(count), 0.35);
  ExpectSameAsDefinition(fps, fps, sparse, exclude_self);
  if (!exclude_self)
    ExpectSameAsDefinition(fps, RandomFingerprints(count + 5, 3, 0.35), sparse, false);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CudaEngineOnDevice,
                         testing::Combine(testing::Values(1, 15, 16, 17, 127, 128, 129, 3073),
                                          testing::Bool(), testing::Bool()),
                         [](const auto& tp) {
                           return std::to_string(std::get<0>(tp.param)) +
                                  (std::get<1>(tp.param) ? "Sparse" : "Compressed") +
                                  (std::get<2>(tp.param) ? "ExcludingSelf" : "");
                         });

class CudaEngineOnSample : public testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(CudaEngineOnSample, MatchesTheDefinitionOnTheBundledSample) {
  if (!HaveDevice()) GTEST_SKIP() << "no CUDA device";
  const std::string path = std::string(TAVRIN_SOURCE_DIR) + "/data/sample.txt";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no bundled sample at " << path;
  const auto& [sparse, exclude_self] = GetParam();
  const auto fps = ReadUnityFingerprints(path);
  ASSERT_FALSE(fps.empty());
  ExpectSameAsDefinition(fps, fps, sparse, exclude_self);
}

INSTANTIATE_TEST_SUITE_P(Formats, CudaEngineOnSample,
                         testing::Combine(testing::Bool(), testing::Bool()), [](const auto& tp) {
                           return std::string(std::get<0>(tp.param) ? "Sparse" : "Compressed") +
                                  (std::get<1>(tp.param) ? "ExcludingSelf" : "");
                         });

TEST(CudaEngineOnDevice, IsNamedCudaAndDescribesTheDevice) {
  if (!HaveDevice()) GTEST_SKIP() << "no CUDA device";
  auto engine = MakeCudaEngine();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->Name(), "cuda");
  EXPECT_FALSE(engine->Detail().empty());
}

}  // namespace
}  // namespace tavrin::gpu_test
