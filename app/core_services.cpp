#include "app/core_services.h"

#include "gpu/cuda_engine.h"

namespace tavrin {

CoreServices RealCoreServices() {
  CoreServices core;
  core.index_sparse = IndexSparseArray;
  core.index_compressed = IndexCompressedFingerprint;
  core.load = [](const std::string& path, std::uint32_t magic, LibraryRole role,
                 FingerprintLibrary& lib, MessageSink& sink) {
    return LoadFingerprintLibrary(path, magic, role, lib, sink);
  };
  core.query_device = QueryCudaDevice;
  // The selection looks at the device itself; the count found at start changes nothing.
  core.make_engine = [](int) { return SelectEngine(EngineSelectOptions{}); };
  return core;
}

}  // namespace tavrin
