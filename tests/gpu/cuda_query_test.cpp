// The device query: how the runtime's answers become a device count, and what a machine
// without a GPU or driver reports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "gpu/cuda_engine.h"
#include "gpu/cuda_engine_core.h"
#include "platform/fake_device_runtime.h"

namespace tavrin {
namespace {

struct QueryCase {
  std::string name;
  DeviceCount count;
  int expected;
  bool fills;  // the destinations receive device 0's properties
};

class DeviceQuery : public testing::TestWithParam<QueryCase> {};

TEST_P(DeviceQuery, ReportsTheCountAndFillsDeviceZero) {
  const QueryCase& k = GetParam();
  FakeDeviceRuntime runtime;
  runtime.SetDeviceCount(k.count);
  runtime.SetProperties({"Test GPU", 8589934592u, 1710000, 46});
  std::array<char, 256> name{};
  std::size_t mem = 1;
  int clock = 2;
  int mps = 3;
  EXPECT_EQ(gpu::QueryCudaDevice(runtime, name.data(), &mem, &clock, &mps), k.expected);
  if (k.fills) {
    EXPECT_STREQ(name.data(), "Test GPU");
    EXPECT_EQ(mem, 8589934592u);
    EXPECT_EQ(clock, 1710000);
    EXPECT_EQ(mps, 46);
  } else {
    EXPECT_STREQ(name.data(), "");
    EXPECT_EQ(mem, 1u);
    EXPECT_EQ(runtime.Count("properties"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceQuery,
    testing::Values(
        QueryCase{"OneDevice", {DeviceCountState::kOk, 1, {}}, 1, true},
        QueryCase{"TwoDevicesDescribeDeviceZero", {DeviceCountState::kOk, 2, {}}, 2, true},
        QueryCase{"NoDeviceOrNoDriverIsZero", {DeviceCountState::kNoDevice, 0, {}}, 0, false},
        QueryCase{"ZeroDevicesCounted", {DeviceCountState::kOk, 0, {}}, 0, false},
        QueryCase{"OtherRuntimeErrorIsMinusOne",
                  {DeviceCountState::kError, 0, {3, "cudaGetDeviceCount: initialization error"}},
                  -1,
                  false}),
    [](const auto& tp) { return tp.param.name; });

TEST(DeviceQuery, CutsALongNameToTheBuffer) {
  FakeDeviceRuntime runtime;
  runtime.SetProperties({std::string(300, 'x'), 1, 1, 1});
  std::array<char, 257> name{};
  name[256] = '!';
  std::size_t mem = 0;
  int clock = 0;
  int mps = 0;
  ASSERT_EQ(gpu::QueryCudaDevice(runtime, name.data(), &mem, &clock, &mps), 1);
  EXPECT_EQ(std::string(name.data()), std::string(255, 'x'));
  EXPECT_EQ(name[256], '!');
}

// Where no CUDA driver is installed (this project's CI machines), the real query must say
// "no device", not "error", and no engine is made.
TEST(DeviceQuery, AMachineWithoutADriverHasNoDevice) {
  void* driver = dlopen("libcuda.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (driver != nullptr) {
    dlclose(driver);
    GTEST_SKIP() << "a CUDA driver is installed here";
  }
  std::array<char, 256> name{};
  std::size_t mem = 0;
  int clock = 0;
  int mps = 0;
  EXPECT_EQ(QueryCudaDevice(name.data(), &mem, &clock, &mps), 0);
  EXPECT_EQ(MakeCudaEngine(), nullptr);
}

TEST(CudaBuild, SaysWhetherDeviceCodeIsBuiltIn) {
#if defined(TAVRIN_HAVE_CUDA)
  EXPECT_TRUE(CudaBuilt());
#else
  EXPECT_FALSE(CudaBuilt());
#endif
}

}  // namespace
}  // namespace tavrin
