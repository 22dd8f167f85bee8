#include "engine/engine_select.h"

#include <cstddef>
#include <cstdlib>
#include <thread>
#include <utility>

#include "engine/host_engine.h"

#if TAVRIN_HAVE_GPU_ENGINE
#include "gpu/cuda_engine.h"
#endif

namespace tavrin {

namespace {

struct CudaAvailability {
  std::unique_ptr<ComparisonEngine> engine;
  std::string why_not;
};

CudaAvailability TryCuda() {
  CudaAvailability out;
#if TAVRIN_HAVE_GPU_ENGINE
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
#else
  out.why_not = "this build of tavrin has no CUDA engine";
#endif
  return out;
}

int HardwareThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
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

EngineSelection SelectEngine(const EngineSelectOptions& options) {
  EngineSelection selection;
  std::string requested = options.engine;
  std::string origin = "engine";
  if (requested.empty()) {
    const char* env = std::getenv("TAVRIN_ENGINE");
    if (env != nullptr && *env != '\0') {
      requested = env;
      origin = "TAVRIN_ENGINE";
    } else {
      requested = "auto";
    }
  }
  EngineKind kind = EngineKind::kAuto;
  if (!ParseEngineKind(requested, &kind)) {
    selection.error = origin + " \"" + requested + "\" is unknown (use auto, host or cuda)";
    return selection;
  }

  if (kind != EngineKind::kHost) {
    CudaAvailability cuda = TryCuda();
    if (cuda.engine) {
      selection.engine = std::move(cuda.engine);
      selection.kernel = selection.engine->Detail();
      selection.threads = 1;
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
  std::string error;
  selection.engine = MakeHostEngine(host, &error);
  if (!selection.engine) {
    selection.error = error.empty() ? "the host engine could not be made" : error;
    return selection;
  }
  // The host engine's detail starts with its kernel's name: "avx2, 2 threads".
  const std::string detail = selection.engine->Detail();
  selection.kernel = detail.substr(0, detail.find(','));
  selection.threads = options.threads > 0 ? options.threads : HardwareThreads();
  return selection;
}

}  // namespace tavrin
