// The check a device engine passes before it compares anything in a process: a small fixed
// set of comparisons that holds the cases where engines differ if they differ at all (ties at
// Tc 1.0 and below, empty compounds (0/0), self-matches left out on a whole library and on a
// block whose diagonal is shifted by its offsets, a second batch of candidates, both formats),
// run on the device engine and on the host engine.
#pragma once

#include <cstdint>
#include <string>

#include "engine/comparison.h"
#include "gpu/cuda_engine.h"

namespace tavrin {

// "" when `tested` gives the same code, best values, best indices and bins as `reference` on
// every comparison of the set; otherwise the first difference, in words for the user. With
// `fastest_seconds`, the wall time of `tested`'s quickest comparison of the set (its fixed cost
// per comparison, the pairs being few).
std::string CheckEngineAgainst(ComparisonEngine& tested, ComparisonEngine& reference,
                               double* fastest_seconds = nullptr);

// Launch sizes for the engine that runs the check, so that its small libraries walk the paths
// large comparisons take: several reference tiles per block, several launches merged into the
// same candidates, two reference ranges (best-match) or slices (classic) and more.
CudaEngineOptions StartupCheckOptions(const CudaEngineOptions& production);

// A compressed library of `count` random compounds of 3 to 25 per cent density in library
// order, laid out as a reference or a candidate library: for timing engines.
FingerprintLibrary RandomLibrary(int count, bool reference, std::uint32_t seed);

// The timed part of the check: compressed libraries of `references` random compounds against
// `candidates`, the candidates growing fourfold until a comparison takes `min_seconds` or
// `max_candidates` is reached; then `verified` candidates of the last one against the host.
struct TimingShape {
  int references = 8192;
  int candidates = 2048;
  int max_candidates = 131072;
  double min_seconds = 0.02;
  int verified = 64;
};

struct DeviceTiming {
  double pairs_per_second = 0;  // of the whole timed comparison (bus transfers included)
  std::string failure;          // "" when the verified candidates agree with the host
};

DeviceTiming TimeDeviceEngine(ComparisonEngine& device, ComparisonEngine& host,
                              const TimingShape& shape);

}  // namespace tavrin
