// The core operations the window calls, as replaceable functions: the window binds them to
// the real indexers, loader, device query and engines; tests bind fakes that block, fail or
// count.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "compare/engine_select.h"
#include "engine/comparison.h"
#include "jobs/index_job.h"
#include "library/loader.h"
#include "platform/messages.h"

namespace tavrin {

struct CoreServices {
  // The index job every front end runs (jobs/index_job.h).
  using IndexFn = std::function<IndexOutcome(const IndexRequest& request, MessageSink& sink)>;
  using LoadFn =
      std::function<LoadOutcome(const std::string& path, std::uint32_t magic, LibraryRole role,
                                FingerprintLibrary& lib, MessageSink& sink)>;
  // The one query of the CUDA device, when the window opens.
  using QueryDeviceFn = std::function<DeviceInfo()>;
  // The engine that compares in this run, given the device found at start; a null engine
  // comes with the reason.
  using MakeEngineFn = std::function<EngineSelection(const DeviceInfo& device)>;

  IndexFn index;
  LoadFn load;
  QueryDeviceFn query_device;
  MakeEngineFn make_engine;
};

// The real core: the index job (with TAVRIN_INDEX_KERNEL), the loader, the CUDA query, and the
// engine SelectEngine picks (CUDA when a device is usable, else the host engine; TAVRIN_ENGINE
// forces one).
CoreServices RealCoreServices();

}  // namespace tavrin
