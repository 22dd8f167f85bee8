#include "app/core_services.h"

#include "gpu/cuda_engine.h"
#include "platform/environment.h"
#include "sets/library_set.h"

namespace tavrin {

CoreServices RealCoreServices() {
  CoreServices core;
  const std::string kernel = ReadEnvironmentSettings().index_kernel;
  core.index = [kernel](IndexRequest request, MessageSink& sink) {
    request.kernel = kernel;
    return RunIndexJob(request, sink);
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
