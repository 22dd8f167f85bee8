#include "gpu/cuda_engine_core.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

#include "gpu/device_bitmaps.h"
#include "gpu/pipeline.h"
#include "library/library_check.h"
#include "library/library_format.h"

namespace tavrin::gpu {

namespace {

class CudaEngine : public ComparisonEngine {
 public:
  CudaEngine(DeviceRuntime& runtime, const DeviceModule& module, DeviceHealth& health,
             std::string device_name, CudaEngineOptions options)
      : m_runtime(runtime),
        m_module(module),
        m_health(health),
        m_device_name(std::move(device_name)),
        m_options(options) {}

  std::string Name() const override { return "cuda"; }
  std::string Detail() const override { return m_device_name; }
  std::string Kernel() const override { return m_device_name; }
  int Threads() const override { return 1; }

  CompareResult CompareChecked(const CompareRequest& request) override {
    CompareResult result;
    const FingerprintLibrary& ref = request.reference;
    const FingerprintLibrary& cand = request.candidate;
    auto refuse = [&](CompareCode code, std::string text, Culprit culprit) {
      result.code = code;
      result.message = std::move(text);
      result.culprit = culprit;
      return result;
    };
    if (PairCheck check = CheckComparablePair(ref, cand); !check.status.ok()) {
      return refuse(CompareCode::kBadLibrary, std::move(check.status.message),
                    check.side == PairSide::kReference   ? Culprit::kReference
                    : check.side == PairSide::kCandidate ? Culprit::kCandidate
                                                         : Culprit::kNone);
    }
    const auto format = static_cast<std::uint32_t>(ref.nFormat);
    if (request.reference_offset < 0 || request.candidate_offset < 0 ||
        request.reference_offset + ref.nCount > INT32_MAX) {
      return refuse(CompareCode::kBadLibrary,
                    "the block's global indices lie outside 0.." + std::to_string(INT32_MAX),
                    Culprit::kNone);
    }

    const std::size_t n = static_cast<std::size_t>(std::max(cand.nCount, 0));
    result.best_tc.assign(n, 0.0f);
    result.best_index.assign(n, -1);
    std::atomic<std::int32_t> own_progress{0};
    std::atomic<std::int32_t>* progress =
        request.progress != nullptr ? request.progress : &own_progress;
    PipelineContext context(m_runtime, m_module);
    context.best_tc = result.best_tc.data();
    context.best_index = result.best_index.data();
    context.cancel = request.cancel;
    context.slice_references = m_options.slice_references;
    context.launch_pairs = m_options.launch_pairs;
    context.device_blocks = m_options.device_blocks;
    // Candidate i of the block is reference i + shift of the block when both are one compound.
    context.diagonal_shift = request.candidate_offset - request.reference_offset;
    context.candidate_offset = request.candidate_offset;
    const int self = request.exclude_self ? 1 : 0;

    std::lock_guard<std::mutex> lock(m_health.mutex);
    if (!m_health.unusable.empty())
      return refuse(CompareCode::kDeviceError, m_health.unusable, Culprit::kNone);
    std::optional<BitmapPair> bitmaps;
    if (m_options.pipeline == CudaPipeline::kBestMatch)
      bitmaps = MakeDeviceBitmaps(ref, cand, m_options.host_threads, nullptr);
    if (bitmaps) {
      result.code =
          CompareBitmapLibraries(context, bitmaps->reference, bitmaps->candidate, self, progress);
    } else {
      const PipelineFunction pipeline = format == SPA_MAGIC
                                            ? PipelineFunction{&CompareSparseLibraries}
                                            : PipelineFunction{&CompareIntLibraries};
      result.code =
          pipeline(context, ref.nPaddedCount, ref.nCount, ref.nPaddedDim, ref.pMagArray.get(),
                   ref.pMatrix.get(), cand.nCount, cand.nCount, cand.nPaddedDim,
                   cand.pMagArray.get(), cand.pMatrix.get(), self, result.hist.data(), progress);
      // The device's own histogram must be the one of the best values it found.
      if (result.code == CompareCode::kOk && result.hist != HistogramOf(result.best_tc)) {
        result.code = CompareCode::kDeviceError;
        context.error = "device error: the device's histogram does not count its best matches";
      }
    }
    // Compare() builds the histogram from the best values, as for every engine.
    result.hist = {};
    if (result.code != CompareCode::kOk) {
      result.message = context.error;
      if (result.code == CompareCode::kDeviceError) result.message += Recover();
      result.best_tc.clear();
      result.best_index.clear();
      return result;
    }
    const auto base = static_cast<std::int32_t>(request.reference_offset);
    for (std::int32_t& j : result.best_index) {
      if (j >= 0) j += base;
    }
    return result;
  }

 private:
  // After a device error: a fresh device state for the next comparison, or the device marked
  // unusable. Returns what to add to the error's message.
  std::string Recover() {
    const DeviceStatus status = m_runtime.Reset();
    if (status.Ok()) return "; the device was reset for the next comparison";
    m_health.unusable = "the CUDA device is unusable until tavrin restarts (" + status.text + ")";
    return "; " + m_health.unusable;
  }

  DeviceRuntime& m_runtime;
  const DeviceModule& m_module;
  DeviceHealth& m_health;
  std::string m_device_name;
  CudaEngineOptions m_options;
};

}  // namespace

DeviceInfo QueryDevice(DeviceRuntime& runtime) {
  DeviceInfo info;
  const DeviceCount count = runtime.GetDeviceCount();
  info.driver_version = count.driver_version;
  info.runtime_version = count.runtime_version;
  switch (count.state) {
    case DeviceCountState::kNoDevice:
      info.state = CudaDeviceState::kNoDevice;
      info.why_not = count.driver_version > 0 ? "no CUDA device found"
                                              : "no CUDA device found (no NVIDIA driver installed)";
      return info;
    case DeviceCountState::kDriverTooOld:
      info.state = CudaDeviceState::kDriverTooOld;
      info.why_not = "the NVIDIA driver supports CUDA " + CudaVersionText(count.driver_version) +
                     " but this build needs CUDA " +
                     CudaVersionText(count.runtime_version / 1000 * 1000) +
                     " or newer: update the driver";
      return info;
    case DeviceCountState::kError:
      info.state = CudaDeviceState::kError;
      info.why_not =
          "the CUDA runtime failed while looking for a device (" + count.status.text + ")";
      return info;
    case DeviceCountState::kOk:
      break;
  }
  info.count = count.count;
  if (count.count <= 0) {
    info.state = CudaDeviceState::kNoDevice;
    info.why_not = "no CUDA device found";
    return info;
  }
  // The comparisons run on the runtime's default device, which is device 0.
  DeviceProperties properties;
  DeviceStatus status = runtime.SetDevice(0);
  if (status.Ok()) status = runtime.GetDeviceProperties(0, &properties);
  if (!status.Ok()) {
    info.state = CudaDeviceState::kError;
    info.why_not = "CUDA device 0 could not be queried (" + status.text + ")";
    return info;
  }
  info.state = CudaDeviceState::kReady;
  info.name = properties.name;
  info.global_mem = properties.total_global_mem;
  info.clock_rate_khz = properties.clock_rate_khz;
  info.multi_processors = properties.multi_processor_count;
  info.major = properties.major;
  info.minor = properties.minor;
  return info;
}

std::unique_ptr<ComparisonEngine> MakeCudaEngineOn(DeviceRuntime& runtime,
                                                   const DeviceModule& module, DeviceHealth& health,
                                                   std::string device_name,
                                                   CudaEngineOptions options) {
  return std::make_unique<CudaEngine>(runtime, module, health, std::move(device_name), options);
}

}  // namespace tavrin::gpu

namespace tavrin {

std::string CudaVersionText(int version) {
  return std::to_string(version / 1000) + "." + std::to_string(version % 1000 / 10);
}

bool ParseCudaPipeline(const std::string& text, CudaPipeline* pipeline) {
  if (text == "best-match") {
    *pipeline = CudaPipeline::kBestMatch;
  } else if (text == "classic") {
    *pipeline = CudaPipeline::kClassic;
  } else {
    return false;
  }
  return true;
}

const char* CudaPipelineName(CudaPipeline pipeline) {
  return pipeline == CudaPipeline::kClassic ? "classic" : "best-match";
}

double EstimatedDevicePairsPerSecond(const DeviceInfo& device, CudaPipeline pipeline) {
  constexpr double kPopCountsPerClock = 16.0;  // per multiprocessor, compute capability >= 5
  constexpr double kEfficiency = 0.75;
  constexpr double kClassicShare = 1.0 / 30;
  const double peak =
      device.multi_processors * (device.clock_rate_khz * 1e3) * kPopCountsPerClock / FP_WORDS;
  return peak * kEfficiency * (pipeline == CudaPipeline::kClassic ? kClassicShare : 1.0);
}

}  // namespace tavrin
