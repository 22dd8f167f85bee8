#include "app/core_services.h"

#include "gpu/cuda_engine.h"
#include "platform/environment.h"
#include "sets/library_set.h"

namespace tavrin {

CoreServices RealCoreServices() {
  CoreServices core;
  IndexingOptions indexing;
  indexing.kernel = LineKernelNamed(ReadEnvironmentSettings().index_kernel);
  core.index_sparse = [indexing](std::atomic<std::int32_t>& progress, bool reference,
                                 const std::string& input, const std::string& output,
                                 MessageSink& sink) {
    return IndexSparseArray(progress, reference, input, output, sink, indexing);
  };
  core.index_compressed = [indexing](std::atomic<std::int32_t>& progress, bool reference,
                                     const std::string& input, const std::string& output,
                                     MessageSink& sink) {
    return IndexCompressedFingerprint(progress, reference, input, output, sink, indexing);
  };
  core.load = [](const std::string& path, std::uint32_t magic, LibraryRole role,
                 FingerprintLibrary& lib,
                 MessageSink& sink) { return LoadLibraryOrSet(path, magic, role, lib, sink); };
  core.query_device = [] { return QueryCudaDevice(); };
  core.make_engine = [](const DeviceInfo& device) {
    return SelectEngine(EngineOptionsFor("", 0, ReadEnvironmentSettings()), device);
  };
  return core;
}

}  // namespace tavrin
