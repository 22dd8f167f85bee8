#include "app/core_services.h"

#include <cstdlib>
#include <string>

#include "engine/host_engine.h"
#include "gpu/cuda_engine.h"

namespace tavrin {

namespace {

std::unique_ptr<ComparisonEngine> MakeEngine(int device_count) {
  const char* forced = std::getenv("TAVRIN_ENGINE");
  const std::string choice = forced != nullptr ? forced : "";
  if (choice != "host" && device_count >= 1) {
    if (auto cuda = MakeCudaEngine()) return cuda;
  }
  if (choice == "cuda") return nullptr;
  return MakeHostEngine(HostEngineOptions{});
}

}  // namespace

CoreServices RealCoreServices() {
  CoreServices core;
  core.index_sparse = IndexSparseArray;
  core.index_compressed = IndexCompressedFingerprint;
  core.load = LoadFingerprintLibrary;
  core.query_device = QueryCudaDevice;
  core.make_engine = MakeEngine;
  return core;
}

}  // namespace tavrin
