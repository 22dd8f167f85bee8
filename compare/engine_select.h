// Picks the comparison engine: "host" and "cuda" force one; "auto" compares on the CUDA
// device when it is ready, has passed its start-up check and is estimated faster than the
// host for the comparison at hand (decided per comparison), on the host otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/comparison.h"
#include "gpu/cuda_engine.h"
#include "platform/environment.h"

namespace tavrin {

enum class EngineKind { kAuto, kHost, kCuda };

// "auto", "host" or "cuda"; false for anything else.
bool ParseEngineKind(const std::string& text, EngineKind* kind);

struct EngineSelectOptions {
  std::string engine;  // "auto", "host" or "cuda"; "" = auto
  // Where `engine` came from, as the user knows it, for the message about a wrong value.
  std::string engine_origin = "engine";
  int threads = 0;     // host engine threads; 0 = all cores
  std::string kernel;  // host SIMD kernel; "" = the best this CPU runs
  // Host engine magnitude-bound pruning: "on" or "" (the default), or "off" to count every
  // pair, for benchmarks (TAVRIN_PRUNE). Results are the same either way.
  std::string prune;
  std::string cuda_pipeline;  // "best-match" or "classic"; "" = best-match
};

// What a front end asks for: the command's own choices where it made them (an empty engine
// or kernel means none), else what the environment says (TAVRIN_ENGINE, TAVRIN_KERNEL,
// TAVRIN_PRUNE, TAVRIN_CUDA_PIPELINE).
EngineSelectOptions EngineOptionsFor(const std::string& engine, int threads,
                                     const EnvironmentSettings& environment);

struct EngineSelection {
  std::unique_ptr<ComparisonEngine> engine;  // null when the request cannot be met
  std::string error;                         // why not, in words for the user
  std::string kernel;    // host: the SIMD kernel in use; cuda: the device's name
  int threads = 0;       // host threads the engine runs; cuda: 1 (one host thread drives it)
  bool pruning = false;  // the engine skips pairs whose magnitudes cannot give a best match
  // "auto" compares on the host although a CUDA driver or device is present: why.
  std::string note;
};

// `device` is the front end's one query of the device (QueryCudaDevice()).
EngineSelection SelectEngine(const EngineSelectOptions& options, const DeviceInfo& device);

// The start-up check's verdict, kept for the process: the device is checked once.
struct DeviceCheckRecord {
  std::mutex mutex;
  bool done = false;
  std::string failure;  // "" when the device agreed with the host engine
};

using CudaEngineMaker = std::function<std::unique_ptr<ComparisonEngine>(
    const DeviceInfo& device, const CudaEngineOptions& options, std::string* why_not)>;

// SelectEngine with the CUDA engine made by `make_cuda` and the check kept in `check` (tests
// bind an engine that runs the kernels on the host, and a record of their own).
EngineSelection SelectEngineWith(const EngineSelectOptions& options, const DeviceInfo& device,
                                 const CudaEngineMaker& make_cuda, DeviceCheckRecord& check);

// The rule "auto" applies to each comparison: the device when its estimated time is below the
// host's. Device: a fixed 0.2 s to start (context, module, first allocations), the bitmaps
// over the bus at 12 GB/s, and the pairs at EstimatedDevicePairsPerSecond. Host: the pairs at
// 1e9 per thread (the brute-force rate of the AVX2 kernels on one core) made 4 times faster by
// pruning (from none on diverse libraries to 12 times on related chemistry).
struct AutoChoice {
  bool device = false;
  double device_seconds = 0;
  double host_seconds = 0;
};
AutoChoice ChooseAutoEngine(const DeviceInfo& device, CudaPipeline pipeline, int host_threads,
                            std::int64_t references, std::int64_t candidates);

}  // namespace tavrin
