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
#include "indexing/indexer.h"
#include "library/loader.h"
#include "platform/messages.h"

namespace tavrin {

// What an indexing job hands the indexer besides its files: where to count, when to stop.
struct IndexJobControl {
  std::atomic<std::int32_t>* progress = nullptr;        // 0..100 read, then 101
  std::atomic<std::int32_t>* write_progress = nullptr;  // at 101: 0..100 ordered and written
  const std::atomic<bool>* cancel = nullptr;            // set: stop, write nothing
};

struct CoreServices {
  using IndexFn = std::function<IndexResult(const IndexJobControl& control, bool reference,
                                            const std::string& input, const std::string& output,
                                            MessageSink& sink)>;
  using LoadFn =
      std::function<LoadOutcome(const std::string& path, std::uint32_t magic, LibraryRole role,
                                FingerprintLibrary& lib, MessageSink& sink)>;
  // The one query of the CUDA device, when the window opens.
  using QueryDeviceFn = std::function<DeviceInfo()>;
  // The engine that compares in this run, given the device found at start; a null engine
  // comes with the reason.
  using MakeEngineFn = std::function<EngineSelection(const DeviceInfo& device)>;

  IndexFn index_sparse;
  IndexFn index_compressed;
  LoadFn load;
  QueryDeviceFn query_device;
  MakeEngineFn make_engine;
};

// The real core: both indexers, the loader, the CUDA query, and the engine SelectEngine picks
// (CUDA when a device is usable, else the host engine; TAVRIN_ENGINE forces one).
CoreServices RealCoreServices();

}  // namespace tavrin
