#include "app/core_services.h"

#include <algorithm>
#include <climits>

#include "gpu/cuda_engine.h"
#include "platform/environment.h"
#include "sets/library_set.h"
#include "sets/set_indexer.h"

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
  // An input too large for one library file becomes a library set instead of a refusal; the
  // sink tells the user, and Load takes the manifest.
  const auto index_as = [options_for](std::uint32_t format) {
    return [options_for, format](const IndexJobControl& control, bool reference,
                                 const std::string& input, const std::string& output,
                                 MessageSink& sink) {
      const LibraryOrSetResult done = IndexFileToLibraryOrSet(
          input, output, format, reference ? ROLE_REFERENCE : ROLE_CANDIDATE, options_for(control),
          *control.progress, sink);
      IndexResult result = done.file;
      result.ok = done.ok;
      result.cancelled = done.Cancelled();
      if (done.is_set) {
        result.nCount =
            static_cast<std::int32_t>(std::min<std::int64_t>(done.set.set.count, INT32_MAX));
        result.nDim = done.set.set.dim;
      }
      return result;
    };
  };
  core.index_sparse = index_as(SPA_MAGIC);
  core.index_compressed = index_as(IFP_MAGIC);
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
