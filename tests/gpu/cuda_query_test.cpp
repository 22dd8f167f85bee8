// The device query: how the runtime's answers become one DeviceInfo, and what a machine
// without a GPU or driver reports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "gpu/cuda_engine.h"
#include "gpu/cuda_engine_core.h"
#include "tests/support/fake_device_runtime.h"

namespace tavrin {
namespace {

// What the runtime's count query returns; the runtime here is CUDA 13.0.
DeviceCount Counted(DeviceCountState state, int count, int driver_version,
                    DeviceStatus status = {}) {
  DeviceCount result;
  result.state = state;
  result.count = count;
  result.status = std::move(status);
  result.driver_version = driver_version;
  result.runtime_version = 13000;
  return result;
}

struct QueryCase {
  std::string name;
  DeviceCount count;
  CudaDeviceState state;
  std::string why_not;  // "" for a ready device
};

class DeviceQuery : public testing::TestWithParam<QueryCase> {};

TEST_P(DeviceQuery, DescribesDeviceZeroOrSaysWhyThereIsNone) {
  const QueryCase& k = GetParam();
  FakeDeviceRuntime runtime;
  runtime.SetDeviceCount(k.count);
  runtime.SetProperties({"Test GPU", 8589934592u, 1710000, 46, 8, 6});
  const DeviceInfo info = gpu::QueryDevice(runtime);
  EXPECT_EQ(info.state, k.state);
  EXPECT_EQ(info.why_not, k.why_not);
  EXPECT_EQ(info.driver_version, k.count.driver_version);
  if (k.state == CudaDeviceState::kReady) {
    EXPECT_EQ(info.count, k.count.count);
    EXPECT_EQ(info.name, "Test GPU");
    EXPECT_EQ(info.global_mem, 8589934592u);
    EXPECT_EQ(info.clock_rate_khz, 1710000);
    EXPECT_EQ(info.multi_processors, 46);
    EXPECT_EQ(info.major * 10 + info.minor, 86);
  } else {
    EXPECT_EQ(info.name, "");
    EXPECT_EQ(runtime.Count("properties"), 0);
  }
  EXPECT_EQ(runtime.Count("count"), 1);  // one query of the runtime
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceQuery,
    testing::Values(
        QueryCase{"OneDevice", Counted(DeviceCountState::kOk, 1, 13000), CudaDeviceState::kReady,
                  ""},
        QueryCase{"TwoDevicesDescribeDeviceZero", Counted(DeviceCountState::kOk, 2, 13000),
                  CudaDeviceState::kReady, ""},
        QueryCase{"NoDriver", Counted(DeviceCountState::kNoDevice, 0, 0),
                  CudaDeviceState::kNoDevice, "no CUDA device found (no NVIDIA driver installed)"},
        QueryCase{"DriverButNoDevice", Counted(DeviceCountState::kNoDevice, 0, 13000),
                  CudaDeviceState::kNoDevice, "no CUDA device found"},
        QueryCase{"DriverTooOldIsNamedWithTheVersionNeeded",
                  Counted(DeviceCountState::kDriverTooOld, 0, 12020),
                  CudaDeviceState::kDriverTooOld,
                  "the NVIDIA driver supports CUDA 12.2 but this build needs CUDA 13.0 or newer: "
                  "update the driver to 580 or newer"},
        QueryCase{"ZeroDevicesCounted", Counted(DeviceCountState::kOk, 0, 13000),
                  CudaDeviceState::kNoDevice, "no CUDA device found"},
        QueryCase{"OtherRuntimeError",
                  Counted(DeviceCountState::kError, 0, 13000,
                          {3, "cudaGetDeviceCount: initialization error"}),
                  CudaDeviceState::kError,
                  "the CUDA runtime failed while looking for a device (cudaGetDeviceCount: "
                  "initialization error)"}),
    [](const auto& tp) { return tp.param.name; });

struct CapabilityCase {
  std::string name;
  int major, minor;
  bool ready;
};

class DeviceCapability : public testing::TestWithParam<CapabilityCase> {};

// A build for 7.5 and newer has no code a Volta (7.0) or Pascal (6.x) device can run: the
// query says so, with what the build needs, before a start-up check could fail on it.
TEST_P(DeviceCapability, IsCheckedAgainstTheLowestArchitectureBuilt) {
  const CapabilityCase& k = GetParam();
  FakeDeviceRuntime runtime;
  runtime.SetProperties({"Old GPU", 1u << 30, 1380000, 80, k.major, k.minor});
  const DeviceInfo info = gpu::QueryDevice(runtime, 75);
  EXPECT_EQ(info.Ready(), k.ready);
  EXPECT_TRUE(info.Present());
  if (k.ready) {
    EXPECT_EQ(info.why_not, "");
  } else {
    EXPECT_EQ(info.state, CudaDeviceState::kTooOldDevice);
    EXPECT_EQ(info.why_not, "CUDA device 0 (Old GPU) has compute capability " +
                                std::to_string(k.major) + "." + std::to_string(k.minor) +
                                " but this build has device code for 7.5 and newer only: build "
                                "tavrin with a CUDA toolkit that still supports it (CUDA 12.x for "
                                "6.0 to 7.2) and CMAKE_CUDA_ARCHITECTURES set to it");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceCapability,
                         testing::Values(CapabilityCase{"Pascal", 6, 1, false},
                                         CapabilityCase{"Volta", 7, 0, false},
                                         CapabilityCase{"Turing", 7, 5, true},
                                         CapabilityCase{"Blackwell", 12, 0, true}),
                         [](const auto& tp) { return tp.param.name; });

TEST(DeviceCapability, TheBuildNamesItsLowestArchitecture) {
  EXPECT_EQ(LowestBuiltCapability() > 0, CudaBuilt());
}

// Where no CUDA driver is installed (this project's CI machines), the real query must say
// "no device", not "error", and no engine is made.
TEST(DeviceQuery, AMachineWithoutADriverHasNoDevice) {
  void* driver = dlopen("libcuda.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (driver != nullptr) {
    dlclose(driver);
    GTEST_SKIP() << "a CUDA driver is installed here";
  }
  const DeviceInfo info = QueryCudaDevice();
  EXPECT_EQ(info.state, CudaBuilt() ? CudaDeviceState::kNoDevice : CudaDeviceState::kNotBuilt);
  EXPECT_FALSE(info.Present());
  std::string why;
  EXPECT_EQ(MakeCudaEngine(info, {}, &why), nullptr);
  EXPECT_EQ(why, info.why_not);
}

TEST(CudaBuild, SaysWhetherDeviceCodeIsBuiltIn) {
#if defined(TAVRIN_HAVE_CUDA)
  EXPECT_TRUE(CudaBuilt());
#else
  EXPECT_FALSE(CudaBuilt());
#endif
}

// --- The pipelines: names, which one a device gets, and why the tensor one may not run.

TEST(CudaPipelineNames, ParseTheirNamesAndTheFusedPipelinesFormerOne) {
  const std::pair<const char*, CudaPipeline> names[] = {{"tensor", CudaPipeline::kTensor},
                                                        {"fused", CudaPipeline::kFused},
                                                        {"best-match", CudaPipeline::kFused},
                                                        {"classic", CudaPipeline::kClassic}};
  for (const auto& [text, want] : names) {
    CudaPipeline got = CudaPipeline::kClassic;
    EXPECT_TRUE(ParseCudaPipeline(text, &got)) << text;
    EXPECT_EQ(got, want) << text;
  }
  CudaPipeline untouched = CudaPipeline::kClassic;
  EXPECT_FALSE(ParseCudaPipeline("Tensor", &untouched));
  EXPECT_EQ(CudaPipelineName(CudaPipeline::kTensor), std::string("tensor"));
  EXPECT_EQ(CudaPipelineName(CudaPipeline::kFused), std::string("fused"));
  EXPECT_EQ(CudaPipelineName(CudaPipeline::kClassic), std::string("classic"));
}

struct TensorCase {
  std::string name;
  int major, minor;
  // Capabilities built as real code and as PTX; both empty: not known ("native").
  std::vector<int> real, ptx;
  CudaPipeline by_default;
  std::string refusal;  // "" when the tensor pipeline can run
};

class TensorPipeline : public testing::TestWithParam<TensorCase> {};

TEST_P(TensorPipeline, RunsFromCapabilityEightWithCodeForItAndIsTheDefaultUpToNine) {
  const TensorCase& k = GetParam();
  DeviceInfo device;
  device.state = CudaDeviceState::kReady;
  device.name = "Test GPU";
  device.major = k.major;
  device.minor = k.minor;
  device.tensor_code = gpu::TensorCodeFor(k.major * 10 + k.minor, k.real, k.ptx);
  EXPECT_EQ(TensorPipelineRefusal(device), k.refusal);
  EXPECT_EQ(DefaultCudaPipeline(device), k.by_default);
}

std::string NoCodeFor(const std::string& version, const std::string& arch) {
  return "this build has no device code with the tensor-core MMA that runs on compute "
         "capability " +
         version + " (add " + arch + " to CMAKE_CUDA_ARCHITECTURES)";
}

// The default build: 75;80-real;86-real;89-real;90-real;100-real;120.
const std::vector<int> kReal = {75, 80, 86, 89, 90, 100, 120};
const std::vector<int> kPtx = {75, 120};
INSTANTIATE_TEST_SUITE_P(
    Devices, TensorPipeline,
    testing::Values(
        TensorCase{"Turing", 7, 5, kReal, kPtx, CudaPipeline::kFused,
                   "the tensor pipeline needs compute capability 8.0 or newer, and CUDA device 0 "
                   "(Test GPU) has 7.5"},
        TensorCase{"A100", 8, 0, kReal, kPtx, CudaPipeline::kTensor, ""},
        TensorCase{"Orin", 8, 7, kReal, kPtx, CudaPipeline::kTensor, ""},
        TensorCase{"H100", 9, 0, kReal, kPtx, CudaPipeline::kTensor, ""},
        // Allowed when asked for: the compiler emulates the MMA there.
        TensorCase{"B200", 10, 0, kReal, kPtx, CudaPipeline::kFused, ""},
        // No 11.x code, and the 12.0 PTX is too new: the driver would compile the 7.5 PTX.
        TensorCase{"Thor", 11, 0, kReal, kPtx, CudaPipeline::kFused, NoCodeFor("11.0", "110")},
        TensorCase{"NativeBuild", 8, 6, {}, {}, CudaPipeline::kTensor, ""},
        TensorCase{
            "BuildOfTuringOnly", 8, 6, {75}, {75}, CudaPipeline::kFused, NoCodeFor("8.6", "86")},
        TensorCase{"BuildForANewerDeviceOnly",
                   8,
                   0,
                   {75, 86},
                   {75},
                   CudaPipeline::kFused,
                   NoCodeFor("8.0", "80")},
        // Real code of another major version does not run; PTX from 8.0 up does.
        TensorCase{"AmperesRealCodeOnHopper",
                   9,
                   0,
                   {75, 80},
                   {75},
                   CudaPipeline::kFused,
                   NoCodeFor("9.0", "90")},
        TensorCase{"AmperesPtxOnHopper", 9, 0, {75}, {75, 80}, CudaPipeline::kTensor, ""}),
    [](const auto& tp) { return tp.param.name; });

TEST(TensorPipeline, IsRefusedOnADeviceThatIsNotReadyWithItsReason) {
  DeviceInfo device;
  device.state = CudaDeviceState::kNoDevice;
  device.why_not = "no CUDA device found";
  EXPECT_EQ(TensorPipelineRefusal(device), "no CUDA device found");
  EXPECT_EQ(DefaultCudaPipeline(device), CudaPipeline::kFused);
}

TEST(CudaVersionText, WritesMajorDotMinor) {
  EXPECT_EQ(CudaVersionText(12020), "12.2");
  EXPECT_EQ(CudaVersionText(13000), "13.0");
  EXPECT_EQ(CudaVersionText(11080), "11.8");
}

}  // namespace
}  // namespace tavrin
