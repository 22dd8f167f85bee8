#include "compare/engine_select.h"

#include <cstddef>
#include <utility>

#include "engine/host_engine.h"

#include "gpu/cuda_engine.h"

namespace tavrin {

namespace {

struct CudaAvailability {
  std::unique_ptr<ComparisonEngine> engine;
  std::string why_not;
};

CudaAvailability TryCuda() {
  CudaAvailability out;
  if (!CudaBuilt()) {
    out.why_not = "this build of tavrin has no CUDA engine";
    return out;
  }
  char name[256] = {};
  std::size_t global_mem = 0;
  int clock_rate = 0;
  int multi_processors = 0;
  const int devices = QueryCudaDevice(name, &global_mem, &clock_rate, &multi_processors);
  if (devices < 0) {
    out.why_not = "the CUDA runtime reported an error while looking for a device";
    return out;
  }
  if (devices == 0) {
    out.why_not = "no CUDA device found";
    return out;
  }
  out.engine = MakeCudaEngine();
  if (!out.engine) out.why_not = "the CUDA device could not be used";
  return out;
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
  return options;
}

EngineSelection SelectEngine(const EngineSelectOptions& options) {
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

  if (kind != EngineKind::kHost) {
    CudaAvailability cuda = TryCuda();
    if (cuda.engine) {
      selection.engine = std::move(cuda.engine);
      selection.kernel = selection.engine->Kernel();
      selection.threads = selection.engine->Threads();
      return selection;
    }
    if (kind == EngineKind::kCuda) {
      selection.error = "the CUDA engine was asked for, but " + cuda.why_not;
      return selection;
    }
  }

  HostEngineOptions host;
  host.threads = options.threads;
  host.kernel = options.kernel;
  host.prune = options.prune != "off";
  std::string error;
  selection.engine = MakeHostEngine(host, &error);
  if (!selection.engine) {
    selection.error = error.empty() ? "the host engine could not be made" : error;
    return selection;
  }
  selection.kernel = selection.engine->Kernel();
  selection.threads = selection.engine->Threads();
  selection.pruning = host.prune;
  return selection;
}

}  // namespace tavrin
