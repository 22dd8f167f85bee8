#include "app/core_services.h"

#include "gpu/cuda_engine.h"
#include "platform/environment.h"
#include "sets/library_set.h"

namespace tavrin {

CoreServices RealCoreServices() {
  CoreServices core;
  IndexingOptions settings;
  settings.kernel = LineKernelNamed(ReadEnvironmentSettings().index_kernel);
  // The job's own bar and stop flag on top of the user's settings.
  const auto options_for = [settings](const IndexJobControl& control) {
    IndexingOptions options = settings;
    options.cancel = control.cancel;
    options.write_progress = control.write_progress;
    return options;
  };
  core.index_sparse = [options_for](const IndexJobControl& control, bool reference,
                                    const std::string& input, const std::string& output,
                                    MessageSink& sink) {
    return IndexSparseArray(*control.progress, reference, input, output, sink,
                            options_for(control));
  };
  core.index_compressed = [options_for](const IndexJobControl& control, bool reference,
                                        const std::string& input, const std::string& output,
                                        MessageSink& sink) {
    return IndexCompressedFingerprint(*control.progress, reference, input, output, sink,
                                      options_for(control));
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
