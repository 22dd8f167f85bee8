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

#include "engine/comparison.h"
#include "compare/engine_select.h"
#include "indexing/indexer.h"
#include "library/loader.h"
#include "platform/messages.h"

namespace tavrin {

struct CoreServices {
  using IndexFn = std::function<IndexResult(std::atomic<std::int32_t>& progress, bool reference,
                                            const std::string& input, const std::string& output,
                                            MessageSink& sink)>;
  using LoadFn =
      std::function<LoadOutcome(const std::string& path, std::uint32_t magic, LibraryRole role,
                                FingerprintLibrary& lib, MessageSink& sink)>;
  // Device 0's name (256 bytes), global memory (bytes), clock (kHz), multiprocessors; returns
  // the device count (-1 runtime error).
  using QueryDeviceFn = std::function<int(char* name, std::size_t* global_mem, int* clock_rate,
                                          int* multi_processors)>;
  // The engine that compares in this run, given the device count found at start; a null
  // engine comes with the reason.
  using MakeEngineFn = std::function<EngineSelection(int device_count)>;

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
