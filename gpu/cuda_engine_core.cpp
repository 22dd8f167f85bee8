#include "gpu/cuda_engine_core.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include "gpu/device_bitmaps.h"
#include "gpu/pipeline.h"
#include "library/library_check.h"
#include "library/library_format.h"

namespace tavrin::gpu {

namespace {

// The Linux driver a CUDA major version needs at least (its minor versions run on it too).
std::string MinimumDriverText(int cuda_major) {
  switch (cuda_major) {
    case 11:
      return " to 450 or newer";
    case 12:
      return " to 525 or newer";
    case 13:
      return " to 580 or newer";
    default:
      return "";
  }
}

// Device memory left to the runtime and to other users of the device when planning a
// comparison, and how often a comparison is tried again with half the memory after running out.
constexpr std::size_t kReservedDeviceBytes = std::size_t{256} << 20;
constexpr int kMemoryAttempts = 4;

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
  std::string Detail() const override {
    return m_device_name + ", " + CudaPipelineName(m_options.pipeline) + " pipeline";
  }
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
      return refuse(CompareCode::kBadLibrary, std::move(check.status.message), check.culprit);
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
    context.tensor_cores = m_options.pipeline == CudaPipeline::kTensor;
    // Candidate i of the block is reference i + shift of the block when both are one compound.
    context.diagonal_shift = request.candidate_offset - request.reference_offset;
    context.candidate_offset = request.candidate_offset;
    const int self = request.exclude_self ? 1 : 0;

    std::lock_guard<std::mutex> lock(m_health.mutex);
    if (!m_health.unusable.empty())
      return refuse(CompareCode::kDeviceError, m_health.unusable, Culprit::kNone);
    if (DeviceStatus entered = m_runtime.Enter(); !entered.Ok()) {
      m_health.unusable =
          "the CUDA device is unusable until tavrin restarts (no device context: " + entered.text +
          ")";
      return refuse(CompareCode::kDeviceError, m_health.unusable, Culprit::kNone);
    }
    struct Leave {
      DeviceRuntime& runtime;
      ~Leave() { runtime.Leave(); }
    } leave{m_runtime};

    std::optional<BitmapPair> bitmaps;
    if (m_options.pipeline != CudaPipeline::kClassic)
      bitmaps = MakeDeviceBitmaps(ref, cand, m_options.host_threads, nullptr);
    if (bitmaps) {
      result.code =
          ComparePlanned(context, bitmaps->reference, bitmaps->candidate, self, progress, result);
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
  // The best-match pipeline in parts that fit the device's free memory: references in parts
  // (outer) against candidates in parts (inner), each part's best matches folded into
  // `result` (higher Tc, or the smaller index, which the earlier reference part holds). Out of
  // memory all the same (another process took it meanwhile): again with half the memory, a
  // few times.
  CompareCode ComparePlanned(PipelineContext& context, const DeviceBitmaps& reference,
                             const DeviceBitmaps& candidate, int self,
                             std::atomic<std::int32_t>* progress, CompareResult& result) {
    std::size_t free_bytes = 0;
    std::size_t total_bytes = 0;
    if (DeviceStatus status = m_runtime.MemoryInfo(&free_bytes, &total_bytes); !status.Ok()) {
      context.error = "device error: " + status.text;
      return CompareCode::kDeviceError;
    }
    // Room for the runtime's own needs and for other users of the device.
    std::size_t budget = free_bytes - std::min(free_bytes, kReservedDeviceBytes);
    budget = budget / 10 * 9;
    CompareCode code = CompareCode::kOutOfMemory;
    for (int attempt = 0; attempt < kMemoryAttempts; ++attempt, budget /= 2) {
      const MemoryPlan plan = PlanParts(reference, candidate, budget);
      if (plan.reference_part == 0) break;  // not even one compound of each fits
      code = RunParts(context, reference, candidate, self, progress, plan, result);
      if (code != CompareCode::kOutOfMemory) return code;
    }
    if (code == CompareCode::kOutOfMemory)
      context.error += "; the device has " + std::to_string(free_bytes >> 20) +
                       " MiB free, too little for the smallest part of this comparison";
    return code;
  }

  struct MemoryPlan {
    std::int64_t reference_part = 0;  // compounds per part; 0: nothing fits
    std::int64_t candidate_part = 0;
  };

  // The whole comparison when it fits; otherwise all candidates against as many references as
  // half the budget holds (the candidates then cross the bus once per reference part), and
  // the candidates in parts only when the references alone overflow that half.
  static MemoryPlan PlanParts(const DeviceBitmaps& reference, const DeviceBitmaps& candidate,
                              std::size_t budget) {
    const std::int64_t refs = std::max<std::int32_t>(reference.count, 1);
    const std::int64_t cands = std::max<std::int32_t>(candidate.count, 1);
    const std::int64_t stride = std::max<std::int64_t>(candidate.stride, FP_WORDS);
    if (BitmapDeviceBytes(refs, cands, stride) <= budget) return {refs, cands};
    const std::size_t per_ref = BitmapDeviceBytes(1, 0, stride);
    const std::size_t per_cand = BitmapDeviceBytes(0, 1, stride);
    MemoryPlan plan;
    if (BitmapDeviceBytes(0, cands, stride) <= budget / 2) {
      plan.candidate_part = cands;
      plan.reference_part = static_cast<std::int64_t>((budget - cands * per_cand) / per_ref);
    } else {
      plan.reference_part = std::min<std::int64_t>(refs, budget / 2 / per_ref);
      plan.candidate_part =
          static_cast<std::int64_t>((budget - plan.reference_part * per_ref) / per_cand);
    }
    plan.reference_part = std::min(plan.reference_part, refs);
    plan.candidate_part = std::min(plan.candidate_part, cands);
    if (plan.reference_part <= 0 || plan.candidate_part <= 0) return {};
    return plan;
  }

  CompareCode RunParts(PipelineContext& context, const DeviceBitmaps& reference,
                       const DeviceBitmaps& candidate, int self,
                       std::atomic<std::int32_t>* progress, const MemoryPlan& plan,
                       CompareResult& result) {
    if (plan.reference_part >= reference.count && plan.candidate_part >= candidate.count)
      return CompareBitmapLibraries(context, reference, candidate, self, progress);
    std::vector<float> part_tc;
    std::vector<std::int32_t> part_index;
    const std::int64_t base_shift = context.diagonal_shift;
    const std::int64_t base_offset = context.candidate_offset;
    for (std::int64_t r0 = 0; r0 < std::max<std::int64_t>(reference.count, 1);
         r0 += plan.reference_part) {
      DeviceBitmaps refs = reference;
      refs.count = static_cast<std::int32_t>(
          std::min<std::int64_t>(plan.reference_part, reference.count - r0));
      if (reference.matrix != nullptr) refs.matrix = reference.matrix + r0;
      if (reference.mags != nullptr) refs.mags = reference.mags + r0;
      for (std::int64_t c0 = 0; c0 < candidate.count; c0 += plan.candidate_part) {
        DeviceBitmaps cands = candidate;
        cands.count = static_cast<std::int32_t>(
            std::min<std::int64_t>(plan.candidate_part, candidate.count - c0));
        cands.matrix = candidate.matrix + c0 * candidate.stride;
        cands.mags = candidate.mags + c0;
        part_tc.assign(static_cast<std::size_t>(cands.count), 0.0f);
        part_index.assign(static_cast<std::size_t>(cands.count), -1);
        PipelineContext part = context;
        part.best_tc = part_tc.data();
        part.best_index = part_index.data();
        // Candidate i of the part pairs with itself at reference i + c0 + shift - r0 of it.
        part.diagonal_shift = base_shift + c0 - r0;
        part.candidate_offset = base_offset + c0;
        const CompareCode code = CompareBitmapLibraries(part, refs, cands, self, progress);
        if (code != CompareCode::kOk) {
          context.error = part.error;
          return code;
        }
        for (std::int32_t k = 0; k < cands.count; ++k) {
          const auto i = static_cast<std::size_t>(c0 + k);
          const auto kk = static_cast<std::size_t>(k);
          if (part_index[kk] < 0) continue;
          if (result.best_index[i] < 0 || part_tc[kk] > result.best_tc[i]) {
            result.best_tc[i] = part_tc[kk];
            result.best_index[i] = static_cast<std::int32_t>(part_index[kk] + r0);
          }
        }
      }
    }
    context.error.clear();
    return CompareCode::kOk;
  }

  // After a device error: a fresh device context for the next comparison, or the device
  // marked unusable. Returns what to add to the error's message.
  std::string Recover() {
    const DeviceStatus status = m_runtime.Recover();
    if (status.Ok()) return "; the device was recovered for the next comparison";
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

DeviceInfo QueryDevice(DeviceRuntime& runtime, int lowest_capability) {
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
      info.why_not =
          "the NVIDIA driver supports CUDA " + CudaVersionText(count.driver_version) +
          " but this build needs CUDA " + CudaVersionText(count.runtime_version / 1000 * 1000) +
          " or newer: update the driver" + MinimumDriverText(count.runtime_version / 1000);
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
  // Without code for its architecture every launch would fail; say so before any is tried.
  if (info.major * 10 + info.minor < lowest_capability) {
    info.state = CudaDeviceState::kTooOldDevice;
    info.why_not = "CUDA device 0 (" + info.name + ") has compute capability " +
                   std::to_string(info.major) + "." + std::to_string(info.minor) +
                   " but this build has device code for " + std::to_string(lowest_capability / 10) +
                   "." + std::to_string(lowest_capability % 10) +
                   " and newer only: build tavrin with a CUDA toolkit that still supports it "
                   "(CUDA 12.x for 6.0 to 7.2) and CMAKE_CUDA_ARCHITECTURES set to it";
  }
  return info;
}

bool TensorCodeFor(int capability, const std::vector<int>& real, const std::vector<int>& ptx) {
  if (capability < 80) return false;
  if (real.empty() && ptx.empty()) return true;
  const auto runs_real = [&](int arch) {
    return arch >= 80 && arch <= capability && arch / 10 == capability / 10;
  };
  const auto runs_ptx = [&](int arch) { return arch >= 80 && arch <= capability; };
  return std::any_of(real.begin(), real.end(), runs_real) ||
         std::any_of(ptx.begin(), ptx.end(), runs_ptx);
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
  if (text == "tensor") {
    *pipeline = CudaPipeline::kTensor;
  } else if (text == "fused" || text == "best-match") {
    *pipeline = CudaPipeline::kFused;
  } else if (text == "classic") {
    *pipeline = CudaPipeline::kClassic;
  } else {
    return false;
  }
  return true;
}

const char* CudaPipelineName(CudaPipeline pipeline) {
  switch (pipeline) {
    case CudaPipeline::kTensor:
      return "tensor";
    case CudaPipeline::kClassic:
      return "classic";
    case CudaPipeline::kFused:
      break;
  }
  return "fused";
}

std::string TensorPipelineRefusal(const DeviceInfo& device) {
  if (!device.Ready()) return device.why_not;
  const int capability = device.major * 10 + device.minor;
  const std::string version = std::to_string(device.major) + "." + std::to_string(device.minor);
  if (capability < 80)
    return "the tensor pipeline needs compute capability 8.0 or newer, and CUDA device 0 (" +
           device.name + ") has " + version;
  if (!device.tensor_code)
    return "this build has no device code with the tensor-core MMA that runs on compute "
           "capability " +
           version + " (add " + std::to_string(capability) + " to CMAKE_CUDA_ARCHITECTURES)";
  return "";
}

CudaPipeline DefaultCudaPipeline(const DeviceInfo& device) {
  const int capability = device.major * 10 + device.minor;
  return capability <= 90 && TensorPipelineRefusal(device).empty() ? CudaPipeline::kTensor
                                                                   : CudaPipeline::kFused;
}

double EstimatedDevicePairsPerSecond(const DeviceInfo& device, CudaPipeline pipeline) {
  constexpr double kPopCountsPerClock = 16.0;   // per multiprocessor, compute capability >= 5
  constexpr double kIntegerOpsPerClock = 64.0;  // per multiprocessor, 7.5 to 9.0
  constexpr double kTensorOpsPerPair = 12.0;
  constexpr double kEfficiency = 0.75;
  constexpr double kClassicShare = 1.0 / 30;
  const double clocks = device.multi_processors * (device.clock_rate_khz * 1e3);
  const double fused = clocks * kPopCountsPerClock / FP_WORDS * kEfficiency;
  switch (pipeline) {
    case CudaPipeline::kTensor:
      return clocks * kIntegerOpsPerClock / kTensorOpsPerPair * kEfficiency;
    case CudaPipeline::kClassic:
      return fused * kClassicShare;
    case CudaPipeline::kFused:
      break;
  }
  return fused;
}

}  // namespace tavrin
