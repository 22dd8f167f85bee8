// Settings users give through the environment. Only the front ends (command line, window,
// benchmarks) read them and pass them into the core as options: the core never reads the
// environment itself, so a library user gets exactly what it asks for.
#pragma once

#include <cstdlib>
#include <string>

namespace tavrin {

struct EnvironmentSettings {
  std::string engine;         // TAVRIN_ENGINE: auto, host or cuda
  std::string kernel;         // TAVRIN_KERNEL: a host SIMD kernel's name
  std::string index_kernel;   // TAVRIN_INDEX_KERNEL: the indexer's line kernel
  std::string prune;          // TAVRIN_PRUNE: "off" makes the host engine count every pair
  std::string cuda_pipeline;  // TAVRIN_CUDA_PIPELINE: tensor, fused (or best-match) or classic
};

// The variable's value, "" when unset.
inline std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

inline EnvironmentSettings ReadEnvironmentSettings() {
  EnvironmentSettings s;
  s.engine = EnvironmentValue("TAVRIN_ENGINE");
  s.kernel = EnvironmentValue("TAVRIN_KERNEL");
  s.index_kernel = EnvironmentValue("TAVRIN_INDEX_KERNEL");
  s.prune = EnvironmentValue("TAVRIN_PRUNE");
  s.cuda_pipeline = EnvironmentValue("TAVRIN_CUDA_PIPELINE");
  return s;
}

}  // namespace tavrin
