#include "gpu/cuda_engine_core.h"

#include <algorithm>
#include <climits>
#include <string>
#include <cstring>
#include <mutex>

#include "gpu/pipeline.h"
#include "library/library_check.h"
#include "library/library_format.h"

namespace tavrin::gpu {

namespace {

constexpr std::size_t kNameBytes = 256;

class CudaEngine : public ComparisonEngine {
 public:
  CudaEngine(DeviceRuntime& runtime, const DeviceModule& module, std::string device_name)
      : m_runtime(runtime), m_module(module), m_device_name(std::move(device_name)) {}

  std::string Name() const override { return "cuda"; }
  std::string Detail() const override { return m_device_name; }
  std::string Kernel() const override { return m_device_name; }
  int Threads() const override { return 1; }

  CompareResult CompareBlock(const CompareRequest& request) override {
    CompareResult result;
    const FingerprintLibrary& ref = request.reference;
    const FingerprintLibrary& cand = request.candidate;
    auto refuse = [&](std::string text, Culprit culprit) {
      result.code = kCompareBadLibrary;
      result.message = std::move(text);
      result.culprit = culprit;
      return result;
    };
    if (PairCheck check = CheckComparablePair(ref, cand); !check.status.ok()) {
      return refuse(std::move(check.status.message),
                    check.side == PairSide::kReference   ? Culprit::kReference
                    : check.side == PairSide::kCandidate ? Culprit::kCandidate
                                                         : Culprit::kNone);
    }
    const auto format = static_cast<std::uint32_t>(ref.nFormat);
    if (request.reference_offset < 0 || request.candidate_offset < 0 ||
        request.reference_offset + ref.nCount > INT32_MAX) {
      return refuse("the block's global indices lie outside 0.." + std::to_string(INT32_MAX),
                    Culprit::kNone);
    }
    // The device blanks the diagonal of the block it holds; a block whose own compounds sit
    // elsewhere would lose the wrong pairs.
    if (request.exclude_self && request.candidate_offset != request.reference_offset) {
      return refuse("the CUDA engine leaves out self-matches only in blocks whose candidates "
                    "and references start at the same global index",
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

    std::lock_guard<std::mutex> lock(DeviceMutex());
    const PipelineFunction pipeline = format == SPA_MAGIC
                                          ? PipelineFunction{&CompareSparseLibraries}
                                          : PipelineFunction{&CompareIntLibraries};
    result.code =
        pipeline(context, ref.nPaddedCount, ref.nCount, ref.nPaddedDim, ref.pMagArray.get(),
                 ref.pMatrix.get(), cand.nCount, cand.nCount, cand.nPaddedDim, cand.pMagArray.get(),
                 cand.pMatrix.get(), request.exclude_self ? 1 : 0, result.hist.data(), progress);
    if (result.code != kCompareOk) {
      result.message = context.error;
      result.best_tc.clear();
      result.best_index.clear();
    } else {
      const auto base = static_cast<std::int32_t>(request.reference_offset);
      for (std::int32_t& j : result.best_index) {
        if (j >= 0) j += base;
      }
    }
    // The device's own histogram is rebuilt from the best values by Compare().
    result.hist = {};
    return result;
  }

 private:
  static std::mutex& DeviceMutex() {
    static std::mutex mutex;
    return mutex;
  }

  DeviceRuntime& m_runtime;
  const DeviceModule& m_module;
  std::string m_device_name;
};

}  // namespace

int QueryCudaDevice(DeviceRuntime& runtime, char* name, std::size_t* global_mem, int* clock_rate,
                    int* multi_processors) {
  const DeviceCount count = runtime.GetDeviceCount();
  if (count.state == DeviceCountState::kNoDevice) return 0;
  if (count.state == DeviceCountState::kError) return -1;
  if (count.count <= 0) return count.count;
  // The comparisons run on the runtime's default device, which is device 0.
  (void)runtime.SetDevice(0);
  DeviceProperties properties;
  if (runtime.GetDeviceProperties(0, &properties).Ok()) {
    const std::size_t length = std::min(properties.name.size(), kNameBytes - 1);
    std::memcpy(name, properties.name.data(), length);
    name[length] = '\0';
    *global_mem = properties.total_global_mem;
    *clock_rate = properties.clock_rate_khz;
    *multi_processors = properties.multi_processor_count;
  }
  return count.count;
}

std::unique_ptr<ComparisonEngine> MakeCudaEngineOn(DeviceRuntime& runtime,
                                                   const DeviceModule& module,
                                                   std::string device_name) {
  return std::make_unique<CudaEngine>(runtime, module, std::move(device_name));
}

}  // namespace tavrin::gpu
