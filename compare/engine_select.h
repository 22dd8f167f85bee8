// Picks the comparison engine once per run: "auto" takes the CUDA engine when this build has
// one and a device is present, the host engine otherwise; "host" and "cuda" force one.
#pragma once

#include <memory>
#include <string>

#include "engine/comparison.h"
#include "platform/environment.h"

namespace tavrin {

enum class EngineKind { kAuto, kHost, kCuda };

// "auto", "host" or "cuda"; false for anything else.
bool ParseEngineKind(const std::string& text, EngineKind* kind);

struct EngineSelectOptions {
  std::string engine;  // "auto", "host" or "cuda"; "" = auto
  // Where `engine` came from, as the user knows it, for the message about a wrong value.
  std::string engine_origin = "engine";
  int threads = 0;     // host engine threads; 0 = all cores
  std::string kernel;  // host SIMD kernel; "" = the best this CPU runs
  // Host engine magnitude-bound pruning: "on" or "" (the default), or "off" to count every
  // pair, for benchmarks (TAVRIN_PRUNE). Results are the same either way.
  std::string prune;
};

// What a front end asks for: the command's own choices where it made them (an empty engine
// or kernel means none), else what the environment says (TAVRIN_ENGINE, TAVRIN_KERNEL,
// TAVRIN_PRUNE).
EngineSelectOptions EngineOptionsFor(const std::string& engine, int threads,
                                     const EnvironmentSettings& environment);

struct EngineSelection {
  std::unique_ptr<ComparisonEngine> engine;  // null when the request cannot be met
  std::string error;                         // why not, in words for the user
  std::string kernel;  // host: the SIMD kernel in use; cuda: the device's name
  int threads = 0;     // host threads the engine runs; cuda: 1 (one host thread drives it)
  bool pruning = false;  // the engine skips pairs whose magnitudes cannot give a best match
};

EngineSelection SelectEngine(const EngineSelectOptions& options);

}  // namespace tavrin
