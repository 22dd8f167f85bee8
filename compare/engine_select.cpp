#include "compare/engine_select.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>

#include "compare/device_check.h"
#include "engine/host_engine.h"

namespace tavrin {

namespace {

constexpr double kBusBytesPerSecond = 12e9;
constexpr double kReferenceBytes = 128;  // 31 words and the magnitude
constexpr double kCandidateBytes = 140;  // a 32-word row, the magnitude and the best match
constexpr int kPruneSlice = 256;
constexpr int kPruningSample = 32;

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2g s", s);
  return text;
}

bool DeviceSide(CompareCode code) {
  return code != CompareCode::kOk && code != CompareCode::kCancelled &&
         code != CompareCode::kBadLibrary;
}

// "auto" with a usable device: each comparison goes where ChooseAutoEngine says it is done
// sooner; one the device fails to do (out of memory, a device error) is done on the host with
// a note. Name() and Detail() are those of the engine of the last comparison (the device's
// before any); when that was the host, Detail() says why.
class AutoEngine final : public ComparisonEngine {
 public:
  AutoEngine(std::unique_ptr<ComparisonEngine> cuda, std::unique_ptr<ComparisonEngine> host,
             EngineChoice figures, std::shared_ptr<EngineChoiceLog> log)
      : m_cuda(std::move(cuda)),
        m_host(std::move(host)),
        m_figures(std::move(figures)),
        m_log(std::move(log)) {}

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
    EngineChoice inputs = m_figures;
    inputs.references = request.reference.nCount;
    inputs.candidates = request.candidate.nCount;
    EngineChoice choice =
        ChooseAutoEngine(inputs, [&] { return EstimatePruningGain(request, kPruningSample); });
    if (choice.engine != "cuda") {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_why_host = choice.reason;
    }
    m_on_device = choice.engine == "cuda";
    CompareResult result = Current().CompareBlock(request);
    if (m_on_device && DeviceSide(result.code)) {
      const std::string why = result.message;
      m_on_device = false;
      result = m_host->CompareBlock(request);
      result.notes.insert(result.notes.begin(), "the CUDA device could not compare (" + why +
                                                    "); compared on the host instead");
      choice.engine = "host";
      choice.reason = "the CUDA device failed: " + why;
      std::lock_guard<std::mutex> lock(m_mutex);
      m_why_host = choice.reason;
    }
    m_log->Record(choice);
    return result;
  }

 protected:
  CompareResult SearchChecked(const CompareRequest& request, const SearchQuery& query,
                              const NeighbourSink& sink) override {
    m_on_device = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_why_host = "searches run on the host";
    }
    return m_host->SearchBlock(request, query, sink);
  }

 private:
  ComparisonEngine& Current() const { return m_on_device ? *m_cuda : *m_host; }

  std::unique_ptr<ComparisonEngine> m_cuda;
  std::unique_ptr<ComparisonEngine> m_host;
  EngineChoice m_figures;  // what the estimates start from
  std::shared_ptr<EngineChoiceLog> m_log;
  std::atomic<bool> m_on_device{true};
  mutable std::mutex m_mutex;
  std::string m_why_host;
};

// Common bits of candidate bitmap `words` and reference j.
int CommonBits(const std::uint32_t* words, const FingerprintLibrary& ref, std::int32_t j,
               bool sparse) {
  const auto stride = static_cast<std::size_t>(ref.nPaddedCount);
  int c = 0;
  if (sparse) {
    for (std::int32_t m = 0; m < ref.pMagArray[j]; ++m) {
      const std::int32_t x = ref.pMatrix[static_cast<std::size_t>(m) * stride + j];
      if (x >= 0 && x < FP_BITS) c += static_cast<int>(words[x / 32] >> (x % 32) & 1u);
    }
    return c;
  }
  const int nwords = std::min<int>(ref.nDim, FP_WORDS);
  for (int w = 0; w < nwords; ++w)
    c += std::popcount(
        words[w] &
        static_cast<std::uint32_t>(
            ref.pMatrix[static_cast<std::size_t>(w) * stride + static_cast<std::size_t>(j)]));
  return c;
}

DeviceCheckRecord& ProcessCheckRecord() {
  static DeviceCheckRecord record;
  return record;
}

// The start-up check of the pipeline `options` names, once per process and pipeline: the
// device must give the host engine's results on launch shapes that walk the paths of large
// comparisons, then `engine` (the one that will compare) is timed. Returns its failure, ""
// when it passed. `host` is the host engine to check against, or null to make one.
std::string CheckPipeline(const DeviceInfo& device, const CudaEngineOptions& options,
                          ComparisonEngine& engine, ComparisonEngine* host,
                          const HostEngineOptions& host_options, const CudaEngineMaker& make_cuda,
                          DeviceCheckRecord& check) {
  std::lock_guard<std::mutex> lock(check.mutex);
  PipelineCheck& record = check.pipelines[options.pipeline];
  if (record.done) return record.failure;
  std::string error;
  auto checker = host != nullptr ? nullptr : MakeHostEngine(host_options, &error);
  ComparisonEngine* reference = host != nullptr ? host : checker.get();
  if (reference == nullptr) return "";  // nothing to check against: not checked
  std::string why_check;
  auto check_engine = make_cuda(device, StartupCheckOptions(options), &why_check);
  double fastest = 0;
  std::string difference =
      check_engine ? CheckEngineAgainst(*check_engine, *reference, &fastest) : why_check;
  if (difference.empty()) {
    const DeviceTiming timing = TimeDeviceEngine(engine, *reference, check.shape);
    difference = timing.failure;
    record.device_pairs_per_second = timing.pairs_per_second;
    record.device_fixed_seconds = fastest;
  }
  record.failure = difference;
  record.done = true;
  return difference;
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

EngineChoice ChooseAutoEngine(EngineChoice c, const std::function<double()>& pruning_gain) {
  const double pairs = static_cast<double>(c.references) * static_cast<double>(c.candidates);
  if (c.device_pairs_per_second <= 0 || c.host_pairs_per_second <= 0 || pairs <= 0) {
    c.engine = "host";
    c.reason = pairs <= 0 ? "no pairs to compare" : "no measured rate to compare with";
    return c;
  }
  // The references in parts of half the device memory, the candidates once per part.
  const double reference_bytes = static_cast<double>(c.references) * kReferenceBytes;
  const double candidate_bytes = static_cast<double>(c.candidates) * kCandidateBytes;
  const double room = static_cast<double>(c.device_memory) / 2;
  c.candidate_passes = room > 0 && reference_bytes + candidate_bytes > 2 * room
                           ? static_cast<int>(std::min(1e6, std::ceil(reference_bytes / room)))
                           : 1;
  c.transfer_seconds =
      (reference_bytes + candidate_bytes * c.candidate_passes) / kBusBytesPerSecond;
  c.device_seconds =
      c.device_fixed_seconds + c.transfer_seconds + pairs / c.device_pairs_per_second;
  const double host_unpruned = pairs / (std::max(c.host_threads, 1) * c.host_pairs_per_second);
  if (c.device_seconds >= host_unpruned) {
    c.pruning_gain = 0;
  } else if (c.device_seconds * kMaxPruningGain < host_unpruned) {
    c.pruning_gain = 0;
  } else {
    c.pruning_gain = std::max(1.0, pruning_gain());
  }
  c.host_seconds = host_unpruned / (c.pruning_gain > 0                  ? c.pruning_gain
                                    : c.device_seconds >= host_unpruned ? 1.0
                                                                        : kMaxPruningGain);
  if (c.device_seconds < c.host_seconds) {
    c.engine = "cuda";
    c.reason = "the CUDA device is estimated faster here (" + Seconds(c.device_seconds) +
               " against " + Seconds(c.host_seconds) + " on the host)";
  } else {
    c.engine = "host";
    c.reason = "estimated faster than the CUDA device here (" + Seconds(c.host_seconds) +
               " against " + Seconds(c.device_seconds) + ")";
  }
  return c;
}

double EstimatePruningGain(const CompareRequest& request, int sample) {
  const FingerprintLibrary& ref = request.reference;
  const FingerprintLibrary& cand = request.candidate;
  const std::int32_t nref = ref.nCount;
  if (nref <= 0 || cand.nCount <= 0 || sample <= 0) return 1;
  const std::int32_t* mag = ref.pMagArray.get();
  if (!std::is_sorted(mag, mag + nref)) return 1;
  const bool sparse = ref.nFormat == static_cast<std::int32_t>(SPA_MAGIC);
  const int n = std::min(sample, cand.nCount);
  double counted = 0;
  for (int k = 0; k < n; ++k) {
    const std::int32_t i = static_cast<std::int32_t>(
        (static_cast<std::int64_t>(k) * 2 + 1) * cand.nCount / (2 * static_cast<std::int64_t>(n)));
    // The candidate as a bitmap.
    std::uint32_t words[FP_WORDS] = {};
    const std::int32_t* row = cand.pMatrix.get() + static_cast<std::size_t>(i) * cand.nPaddedDim;
    const std::int32_t a = cand.pMagArray[i];
    if (sparse) {
      for (std::int32_t m = 0; m < std::min(a, cand.nPaddedDim); ++m)
        if (row[m] >= 0 && row[m] < FP_BITS) words[row[m] / 32] |= 1u << (row[m] % 32);
    } else {
      for (int w = 0; w < std::min<int>(cand.nPaddedDim, FP_WORDS); ++w)
        words[w] = static_cast<std::uint32_t>(row[w]);
    }
    const std::int64_t self =
        request.exclude_self ? i + request.candidate_offset - request.reference_offset : -1;
    // The exact best over the references, searched outward from magnitude a until the bound
    // min(a, b) / max(a, b) falls below the best (so only where the best is yet unknown).
    double best = -1;
    auto visit = [&](std::int32_t j) {
      if (j == self) return;
      const int c = CommonBits(words, ref, j, sparse);
      const int u = a + mag[j] - c;
      best = std::max(best, u > 0 ? static_cast<double>(c) / u : 0.0);
    };
    auto bound = [&](std::int32_t j) {
      const double lo = std::min(a, mag[j]);
      const double hi = std::max(a, mag[j]);
      return hi > 0 ? lo / hi : 1.0;
    };
    const auto split = static_cast<std::int32_t>(std::lower_bound(mag, mag + nref, a) - mag);
    for (std::int32_t up = split, down = split - 1; up < nref || down >= 0;) {
      if (up < nref) {
        if (bound(up) < best) {
          up = nref;
        } else {
          visit(up++);
        }
      }
      if (down >= 0) {
        if (bound(down) < best) {
          down = -1;
        } else {
          visit(down--);
        }
      }
    }
    // The references the bound cannot rule out: magnitudes in [a t, a / t].
    std::int64_t window = nref;
    if (best > 0) {
      const auto lo = static_cast<std::int32_t>(std::ceil(a * best - 1e-9));
      const auto hi = static_cast<std::int32_t>(std::floor(a / best + 1e-9));
      window = std::upper_bound(mag, mag + nref, hi) - std::lower_bound(mag, mag + nref, lo);
    }
    counted += static_cast<double>(
        std::max<std::int64_t>(window, std::min<std::int64_t>(kPruneSlice, nref)));
  }
  return std::max(1.0, static_cast<double>(n) * nref / counted);
}

double MeasureHostPairRate(const std::string& kernel) {
  static std::mutex mutex;
  static std::map<std::string, double> rates;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = rates.find(kernel); it != rates.end()) return it->second;
  HostEngineOptions options;
  options.kernel = kernel;
  options.threads = 1;
  options.prune = false;
  std::string error;
  auto engine = MakeHostEngine(options, &error);
  double rate = 0;
  if (engine) {
    constexpr int kReferences = 4096;
    constexpr int kCandidates = 256;
    CompareRequest request;
    request.reference = RandomLibrary(kReferences, true, 0x4057u);
    request.candidate = RandomLibrary(kCandidates, false, 0x4058u);
    double fastest = 0;
    for (int run = 0; run < 2; ++run) {
      const auto start = std::chrono::steady_clock::now();
      (void)engine->CompareBlock(request);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      fastest = run == 0 ? seconds : std::min(fastest, seconds);
    }
    if (fastest > 0) rate = static_cast<double>(kReferences) * kCandidates / fastest;
  }
  rates[kernel] = rate;
  return rate;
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
  const bool pipeline_asked = !options.cuda_pipeline.empty();
  if (pipeline_asked && !ParseCudaPipeline(options.cuda_pipeline, &cuda_options.pipeline)) {
    selection.error = "TAVRIN_CUDA_PIPELINE \"" + options.cuda_pipeline +
                      "\" is unknown (use tensor, fused or classic)";
    return selection;
  }
  if (!pipeline_asked) cuda_options.pipeline = DefaultCudaPipeline(device);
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
  std::string pipeline_note;
  if (kind != EngineKind::kHost) {
    cuda = make_cuda(device, cuda_options, &why_not);
    std::string failure = cuda ? CheckPipeline(device, cuda_options, *cuda, host.get(),
                                               host_options, make_cuda, check)
                               : "";
    // The tensor pipeline chosen by default gives way to the fused one when it fails: a
    // fragment layout the device does not have would show here.
    if (!failure.empty() && !pipeline_asked && cuda_options.pipeline == CudaPipeline::kTensor) {
      pipeline_note =
          "the tensor pipeline's results differ from the host engine's on the start-up "
          "check (" +
          failure + "); comparing with the fused pipeline";
      cuda_options.pipeline = CudaPipeline::kFused;
      cuda = make_cuda(device, cuda_options, &why_not);
      failure = cuda ? CheckPipeline(device, cuda_options, *cuda, host.get(), host_options,
                                     make_cuda, check)
                     : "";
    }
    if (!failure.empty()) {
      cuda.reset();
      why_not = "the CUDA device's results differ from the host engine's on the start-up check (" +
                failure + "); it is not used in this run";
      check_failed = true;
    } else if (cuda && kind == EngineKind::kAuto) {
      std::lock_guard<std::mutex> lock(check.mutex);
      if (check.host_pairs_per_second <= 0)
        check.host_pairs_per_second = MeasureHostPairRate(host_options.kernel);
    }
  }

  EngineChoice choice;
  if (kind == EngineKind::kCuda) {
    if (!cuda) {
      selection.error = "the CUDA engine was asked for, but " + why_not +
                        (pipeline_note.empty() ? "" : " (" + pipeline_note + ")");
      return selection;
    }
    choice.engine = "cuda";
    choice.reason = "the CUDA engine was asked for";
    selection.engine = std::move(cuda);
  } else if (cuda) {
    EngineChoice figures;
    figures.host_threads = host->Threads();
    {
      std::lock_guard<std::mutex> lock(check.mutex);
      const PipelineCheck& measured = check.pipelines[cuda_options.pipeline];
      figures.host_pairs_per_second = check.host_pairs_per_second;
      figures.device_pairs_per_second = measured.device_pairs_per_second;
      figures.device_fixed_seconds = measured.device_fixed_seconds;
    }
    figures.device_memory = device.global_mem;
    choice = figures;
    choice.engine = "cuda";
    choice.reason = "chosen per comparison: the CUDA device where it is estimated faster";
    selection.choice = std::make_shared<EngineChoiceLog>(choice);
    selection.engine =
        std::make_unique<AutoEngine>(std::move(cuda), std::move(host), figures, selection.choice);
  } else {
    // A machine without NVIDIA driver or device hears nothing of CUDA; one with them is told
    // why it is not used.
    if (kind == EngineKind::kAuto && (device.Present() || check_failed))
      selection.note = "comparing on the host: " + why_not;
    choice.engine = "host";
    choice.reason = kind == EngineKind::kHost ? "the host engine was asked for"
                    : why_not.empty()         ? "no CUDA device"
                                              : why_not;
    selection.engine = std::move(host);
  }
  if (!pipeline_note.empty())
    selection.note = pipeline_note + (selection.note.empty() ? "" : "; " + selection.note);
  if (!selection.choice) selection.choice = std::make_shared<EngineChoiceLog>(choice);
  selection.kernel = selection.engine->Kernel();
  selection.threads = selection.engine->Threads();
  selection.pruning = selection.engine->Name() == "host" && host_options.prune;
  return selection;
}

}  // namespace tavrin
