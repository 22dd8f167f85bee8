// The CUDA engine's public face. Always present: in a build without CUDA the device query
// says so and no engine is made.
//
// The device is queried once, when a front end starts (QueryCudaDevice); the engine choice
// and the window's device band both read that one DeviceInfo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/comparison.h"

namespace tavrin {

enum class CudaDeviceState {
  kReady,         // device 0 can compare
  kNotBuilt,      // this build has no CUDA engine
  kNoDevice,      // no NVIDIA device, or no driver installed
  kDriverTooOld,  // the installed driver supports an older CUDA than this build needs
  kTooOldDevice,  // device 0's compute capability is below the lowest this build has code for
  kError,         // the runtime failed otherwise
};

struct DeviceInfo {
  CudaDeviceState state = CudaDeviceState::kNotBuilt;
  int count = 0;               // CUDA devices found
  std::string name;            // device 0, which the engine uses
  std::size_t global_mem = 0;  // bytes
  int clock_rate_khz = 0;
  int multi_processors = 0;
  int major = 0;  // compute capability
  int minor = 0;
  // CUDA versions as 1000 * major + 10 * minor: what the driver supports (0 = no driver) and
  // what this build's runtime needs.
  int driver_version = 0;
  int runtime_version = 0;
  std::string why_not;  // state != kReady: the reason, in words for the user
  // This build has device code for it that runs the 1-bit tensor-core MMA: compute capability
  // 8.0 or newer, and code built for a capability from 8.0 up to the device's.
  bool tensor_code = false;

  bool Ready() const { return state == CudaDeviceState::kReady; }
  // A driver or device exists, so that not using it deserves a word to the user.
  bool Present() const { return driver_version > 0 || count > 0; }
};

// "12.2" for 12020.
std::string CudaVersionText(int version);

// Queries the CUDA runtime for device 0.
DeviceInfo QueryCudaDevice();

// The lowest compute capability this build has device code for, as 10 * major + minor (75
// for sm_75); 0 in a build without CUDA.
int LowestBuiltCapability();

// True when this build contains CUDA device code.
bool CudaBuilt();

// The best-match pipelines (tensor, fused) take libraries that keep the format's promises and
// leave the others to the classic one.
enum class CudaPipeline {
  kTensor,   // the best-match kernel on the 1-bit tensor-core MMA (compute capability >= 8.0)
  kFused,    // the fused best-match kernel, on 32-bit population counts
  kClassic,  // the six-kernel pipeline with a Tc matrix per batch of 128 candidates
};

// "tensor", "fused" or "classic", and "best-match" (the fused pipeline's former name, which
// users' scripts still set); false for anything else.
bool ParseCudaPipeline(const std::string& text, CudaPipeline* pipeline);
const char* CudaPipelineName(CudaPipeline pipeline);

// Why the tensor pipeline cannot run on `device` ("" when it can): the device is not ready,
// is older than compute capability 8.0, or this build has no code for it with the MMA.
std::string TensorPipelineRefusal(const DeviceInfo& device);

// The pipeline when none is asked for: tensor on compute capability 8.0 to 9.0 where it can
// run (it must still pass the start-up check), fused elsewhere: older devices have no 1-bit
// AND MMA, and on 10.0 and newer the compiler emulates it, so it is measured before use there.
CudaPipeline DefaultCudaPipeline(const DeviceInfo& device);

struct CudaEngineOptions {
  CudaPipeline pipeline = CudaPipeline::kFused;
  int host_threads = 0;  // threads that check and convert libraries on the host; 0 = all
  // Launch sizes (0 = the pipelines' defaults): references per classic launch, pairs per
  // best-match launch, blocks that fill the device.
  std::int32_t slice_references = 0;
  std::int64_t launch_pairs = 0;
  int device_blocks = 0;
};

// The engine on device 0 as `device` describes it; null, with the reason in `why_not`, when
// the device is not ready or an earlier failure left it unusable for this process.
std::unique_ptr<ComparisonEngine> MakeCudaEngine(const DeviceInfo& device,
                                                 const CudaEngineOptions& options,
                                                 std::string* why_not = nullptr);

// Pairs per second the engine reaches on `device`, estimated from its multiprocessors and
// clock, at about three quarters of the peak: the fused kernel is bound by the 32-bit
// population counts (16 per clock and multiprocessor, 31 per pair); the tensor-core kernel by
// the integer work around its MMA (64 operations per clock and multiprocessor, about 12 per
// pair: the union, the exact comparison, the selects, the staging); the classic pipeline,
// with its Tc matrix in memory and a wait per batch, by about a thirtieth of the fused one.
double EstimatedDevicePairsPerSecond(const DeviceInfo& device, CudaPipeline pipeline);

}  // namespace tavrin
