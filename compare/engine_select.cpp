#include "compare/engine_select.h"

#include <atomic>
#include <cstdio>
#include <utility>

#include "compare/device_check.h"
#include "engine/host_engine.h"

namespace tavrin {

namespace {

constexpr double kDeviceStartSeconds = 0.2;
constexpr double kBusBytesPerSecond = 12e9;
constexpr double kBitmapBytes = 128;  // one compound's 31 words and its magnitude
constexpr double kHostPairsPerSecondPerThread = 1e9;
constexpr double kHostPruningGain = 4;

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2g s", s);
  return text;
}

// "auto" with a usable device: each comparison goes where ChooseAutoEngine says it is done
// sooner. Name() and Detail() are those of the engine of the last comparison (the device's
// before any); when that was the host, Detail() says why.
class AutoEngine final : public ComparisonEngine {
 public:
  AutoEngine(std::unique_ptr<ComparisonEngine> cuda, std::unique_ptr<ComparisonEngine> host,
             DeviceInfo device, CudaPipeline pipeline)
      : m_cuda(std::move(cuda)),
        m_host(std::move(host)),
        m_device(std::move(device)),
        m_pipeline(pipeline) {}

  std::string Name() const override { return Current().Name(); }
  std::string Detail() const override {
    if (m_on_device) return m_cuda->Detail();
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_host->Detail() + "; " + m_why_host;
  }
  std::string Kernel() const override { return Current().Kernel(); }
  int Threads() const override { return Current().Threads(); }
  // The host's: a device block ignores it, and small blocks (those a prepared reference
  // helps) go to the host.
  std::shared_ptr<const PreparedReference> Prepare(const FingerprintLibrary& reference,
                                                   int threads) override {
    return m_host->Prepare(reference, threads);
  }
  // Searches run on the host: the device has none.
  bool SupportsSearch() const override { return true; }

  CompareResult CompareChecked(const CompareRequest& request) override {
    const AutoChoice choice = ChooseAutoEngine(m_device, m_pipeline, m_host->Threads(),
                                               request.reference.nCount, request.candidate.nCount);
    if (!choice.device) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_why_host = "estimated faster than the CUDA device here (" + Seconds(choice.host_seconds) +
                   " against " + Seconds(choice.device_seconds) + ")";
    }
    m_on_device = choice.device;
    return Current().CompareBlock(request);
  }

 protected:
  CompareResult SearchChecked(const CompareRequest& request, const SearchSpec& spec,
                              const NeighbourSink& sink) override {
    m_on_device = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_why_host = "searches run on the host";
    }
    return m_host->SearchBlock(request, spec, sink);
  }

 private:
  ComparisonEngine& Current() const { return m_on_device ? *m_cuda : *m_host; }

  std::unique_ptr<ComparisonEngine> m_cuda;
  std::unique_ptr<ComparisonEngine> m_host;
  DeviceInfo m_device;
  CudaPipeline m_pipeline;
  std::atomic<bool> m_on_device{true};
  mutable std::mutex m_mutex;
  std::string m_why_host;
};

DeviceCheckRecord& ProcessCheckRecord() {
  static DeviceCheckRecord record;
  return record;
}

}  // namespace

bool ParseEngineKind(const std::string& text, EngineKind* kind) {
  if (text == "auto") {
    *kind = EngineKind::kAuto;
  } else if (text == "host") {
    *kind = EngineKind::kHost;
  } else if (text == "cuda") {
    *kind = EngineKind::kCuda;
  } else {
    return false;
  }
  return true;
}

EngineSelectOptions EngineOptionsFor(const std::string& engine, int threads,
                                     const EnvironmentSettings& environment) {
  EngineSelectOptions options;
  options.engine = engine;
  if (options.engine.empty() && !environment.engine.empty()) {
    options.engine = environment.engine;
    options.engine_origin = "TAVRIN_ENGINE";
  }
  options.threads = threads;
  options.kernel = environment.kernel;
  options.prune = environment.prune;
  options.cuda_pipeline = environment.cuda_pipeline;
  return options;
}

AutoChoice ChooseAutoEngine(const DeviceInfo& device, CudaPipeline pipeline, int host_threads,
                            std::int64_t references, std::int64_t candidates) {
  AutoChoice choice;
  const double pairs = static_cast<double>(references) * static_cast<double>(candidates);
  const double device_rate = EstimatedDevicePairsPerSecond(device, pipeline);
  if (device_rate <= 0) return choice;
  choice.device_seconds =
      kDeviceStartSeconds +
      static_cast<double>(references + candidates) * kBitmapBytes / kBusBytesPerSecond +
      pairs / device_rate;
  choice.host_seconds =
      pairs / (std::max(host_threads, 1) * kHostPairsPerSecondPerThread * kHostPruningGain);
  choice.device = choice.device_seconds < choice.host_seconds;
  return choice;
}

EngineSelection SelectEngine(const EngineSelectOptions& options, const DeviceInfo& device) {
  return SelectEngineWith(options, device, &MakeCudaEngine, ProcessCheckRecord());
}

EngineSelection SelectEngineWith(const EngineSelectOptions& options, const DeviceInfo& device,
                                 const CudaEngineMaker& make_cuda, DeviceCheckRecord& check) {
  EngineSelection selection;
  const std::string requested = options.engine.empty() ? "auto" : options.engine;
  EngineKind kind = EngineKind::kAuto;
  if (!ParseEngineKind(requested, &kind)) {
    selection.error =
        options.engine_origin + " \"" + requested + "\" is unknown (use auto, host or cuda)";
    return selection;
  }
  if (options.prune != "" && options.prune != "on" && options.prune != "off") {
    selection.error = "TAVRIN_PRUNE \"" + options.prune + "\" is unknown (use on or off)";
    return selection;
  }
  CudaEngineOptions cuda_options;
  if (!options.cuda_pipeline.empty() &&
      !ParseCudaPipeline(options.cuda_pipeline, &cuda_options.pipeline)) {
    selection.error = "TAVRIN_CUDA_PIPELINE \"" + options.cuda_pipeline +
                      "\" is unknown (use best-match or classic)";
    return selection;
  }
  cuda_options.host_threads = options.threads;

  HostEngineOptions host_options;
  host_options.threads = options.threads;
  host_options.kernel = options.kernel;
  host_options.prune = options.prune != "off";
  std::string error;
  std::unique_ptr<ComparisonEngine> host;
  if (kind != EngineKind::kCuda) {
    host = MakeHostEngine(host_options, &error);
    if (!host) {
      selection.error = error.empty() ? "the host engine could not be made" : error;
      return selection;
    }
  }

  std::unique_ptr<ComparisonEngine> cuda;
  std::string why_not;
  bool check_failed = false;
  if (kind != EngineKind::kHost) {
    cuda = make_cuda(device, cuda_options, &why_not);
    if (cuda) {
      // The first time in the process, the device must give the host engine's results.
      std::lock_guard<std::mutex> lock(check.mutex);
      if (!check.done) {
        auto checker = host ? nullptr : MakeHostEngine(host_options, &error);
        ComparisonEngine* reference = host ? host.get() : checker.get();
        if (reference != nullptr) {
          const std::string difference = CheckEngineAgainst(*cuda, *reference);
          if (!difference.empty())
            check.failure =
                "the CUDA device's results differ from the host engine's on the "
                "start-up check (" +
                difference + "); it is not used in this run";
          check.done = true;
        }
      }
      if (!check.failure.empty()) {
        cuda.reset();
        why_not = check.failure;
        check_failed = true;
      }
    }
  }

  if (kind == EngineKind::kCuda) {
    if (!cuda) {
      selection.error = "the CUDA engine was asked for, but " + why_not;
      return selection;
    }
    selection.engine = std::move(cuda);
  } else if (cuda) {
    selection.engine = std::make_unique<AutoEngine>(std::move(cuda), std::move(host), device,
                                                    cuda_options.pipeline);
  } else {
    // A machine without NVIDIA driver or device hears nothing of CUDA; one with them is told
    // why it is not used.
    if (kind == EngineKind::kAuto && (device.Present() || check_failed))
      selection.note = "comparing on the host: " + why_not;
    selection.engine = std::move(host);
  }
  selection.kernel = selection.engine->Kernel();
  selection.threads = selection.engine->Threads();
  selection.pruning = selection.engine->Name() == "host" && host_options.prune;
  return selection;
}

}  // namespace tavrin
