// Picks the comparison engine: "host" and "cuda" force one; "auto" compares on the CUDA
// device when it is ready, has passed its start-up check and is estimated faster than the
// host for the comparison at hand (decided per comparison, from figures measured on this
// machine), on the host otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "compare/device_check.h"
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
  // "tensor", "fused" (or its former name "best-match") or "classic"; "" = the device's
  // default (DefaultCudaPipeline), the tensor one giving way to the fused one with a note
  // when it fails the start-up check.
  std::string cuda_pipeline;
};

// What a front end asks for: the command's own choices where it made them (an empty engine
// or kernel means none), else what the environment says (TAVRIN_ENGINE, TAVRIN_KERNEL,
// TAVRIN_PRUNE, TAVRIN_CUDA_PIPELINE).
EngineSelectOptions EngineOptionsFor(const std::string& engine, int threads,
                                     const EnvironmentSettings& environment);

// How the engine of a comparison was chosen: where it ran and why, and for "auto" with a
// usable device the two estimates and the figures they come from.
struct EngineChoice {
  std::string engine;       // "host" or "cuda": where the comparison ran
  std::string reason;       // one line, for the user
  double host_seconds = 0;  // estimated; 0 when no estimate was made
  double device_seconds = 0;
  std::int64_t references = 0;
  std::int64_t candidates = 0;
  // One thread of the host kernel counting every pair, measured in this process.
  double host_pairs_per_second = 0;
  int host_threads = 0;
  // How many times fewer pairs the host's magnitude bound leaves to count, estimated from a
  // sample of the candidates (1: none skipped); 0 when the choice did not depend on it.
  double pruning_gain = 0;
  double device_pairs_per_second = 0;  // measured by the start-up check
  double device_fixed_seconds = 0;     // per comparison, measured by the start-up check
  double transfer_seconds = 0;         // the bitmaps over the bus (12 GB/s)
  int candidate_passes = 1;            // the candidates cross once per part of the references
  std::size_t device_memory = 0;       // bytes
};

// The choice of the latest comparison of a selection, shared with the engine that makes it.
class EngineChoiceLog {
 public:
  explicit EngineChoiceLog(EngineChoice initial) : m_last(std::move(initial)) {}
  void Record(const EngineChoice& choice) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_last = choice;
    ++(choice.engine == "cuda" ? m_device : m_host);
  }
  EngineChoice Last() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_last;
  }
  // Comparisons (blocks of a set comparison each) run on each side so far.
  int DeviceComparisons() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_device;
  }
  int HostComparisons() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_host;
  }

 private:
  mutable std::mutex m_mutex;
  EngineChoice m_last;
  int m_device = 0;
  int m_host = 0;
};

struct EngineSelection {
  std::unique_ptr<ComparisonEngine> engine;  // null when the request cannot be met
  std::string error;                         // why not, in words for the user
  std::string kernel;    // host: the SIMD kernel in use; cuda: the device's name
  int threads = 0;       // host threads the engine runs; cuda: 1 (one host thread drives it)
  bool pruning = false;  // the engine skips pairs whose magnitudes cannot give a best match
  // "auto" compares on the host although a CUDA driver or device is present: why.
  std::string note;
  // How each comparison's engine is chosen; Last() is the latest comparison's choice (before
  // any, the selection's own: the engine made and why). Never null when `engine` is set.
  std::shared_ptr<EngineChoiceLog> choice;
};

// `device` is the front end's one query of the device (QueryCudaDevice()).
EngineSelection SelectEngine(const EngineSelectOptions& options, const DeviceInfo& device);

// One pipeline's start-up check: its verdict and the figures measured with it.
struct PipelineCheck {
  bool done = false;
  std::string failure;  // "" when the device agreed with the host engine; else the difference
  double device_pairs_per_second = 0;
  double device_fixed_seconds = 0;
};

// The start-up checks and the figures measured with them, kept for the process: the device
// is checked and timed once per pipeline, the host kernel timed once. Tests fill the figures
// in and set `done` to skip the measuring, or shrink `shape`.
struct DeviceCheckRecord {
  std::mutex mutex;
  std::map<CudaPipeline, PipelineCheck> pipelines;
  TimingShape shape;
  double host_pairs_per_second = 0;  // one thread, every pair counted
};

using CudaEngineMaker = std::function<std::unique_ptr<ComparisonEngine>(
    const DeviceInfo& device, const CudaEngineOptions& options, std::string* why_not)>;

// SelectEngine with the CUDA engine made by `make_cuda` and the check kept in `check` (tests
// bind an engine that runs the kernels on the host, and a record of their own).
EngineSelection SelectEngineWith(const EngineSelectOptions& options, const DeviceInfo& device,
                                 const CudaEngineMaker& make_cuda, DeviceCheckRecord& check);

// The rule "auto" applies to each comparison: the device when its estimate is below the
// host's. Device: its fixed cost per comparison, the bitmaps over the bus (128 bytes per
// reference, 140 per candidate, the candidates once per part of the references that the
// device memory holds), and the pairs at its measured rate. Host: the pairs at the measured
// rate per thread times the threads, divided by the pruning gain. `inputs` holds the figures;
// `pruning_gain` is asked only when the verdict depends on it (the host losing without
// pruning and winning with the most it gives, 20 times fewer pairs).
EngineChoice ChooseAutoEngine(EngineChoice inputs, const std::function<double()>& pruning_gain);

inline constexpr double kMaxPruningGain = 20;

// The host engine's magnitude-bound pruning on this comparison, as the factor by which it
// cuts the pairs counted: for `sample` candidates spread over the library, the exact best Tc
// t over all references, and the references whose magnitude b lies in [a t, a / t] (those the
// bound cannot rule out; at least 256, a slice of the engine). 1 when the references are not
// in magnitude order (the engine prunes only then).
double EstimatePruningGain(const CompareRequest& request, int sample);

// Pairs per second one thread of the host kernel `kernel` ("" = the best) counts without
// pruning, from the faster of two comparisons of 4096 x 256 random compounds.
double MeasureHostPairRate(const std::string& kernel);

}  // namespace tavrin
