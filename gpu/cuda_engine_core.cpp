#include "gpu/cuda_engine_core.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "gpu/pipeline.h"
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

  CompareResult Compare(const CompareRequest& request) override {
    CompareResult result;
    const FingerprintLibrary& ref = request.reference;
    const FingerprintLibrary& cand = request.candidate;
    auto refuse = [&](std::string text) {
      result.code = kCompareBadLibrary;
      result.message = std::move(text);
      return result;
    };
    if (!ref.Loaded() || !cand.Loaded())
      return refuse("both a reference and a candidate library must be loaded");
    if (ref.nFormat != cand.nFormat)
      return refuse(std::string("the reference library is in ") +
                    FormatName(static_cast<std::uint32_t>(ref.nFormat)) +
                    " format but the candidate library in " +
                    FormatName(static_cast<std::uint32_t>(cand.nFormat)));
    const auto format = static_cast<std::uint32_t>(ref.nFormat);
    if (format != SPA_MAGIC && format != IFP_MAGIC) return refuse("unknown library format");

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
      result.hist = {};
      result.best_tc.clear();
      result.best_index.clear();
    }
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
