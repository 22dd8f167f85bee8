// One comparison interface for every engine (host SIMD, CUDA). A comparison finds, for every
// candidate compound i, M(i) = max over reference compounds j < reference.nCount of
// Tc(i, j) (with Tc(i, i) taken as 0.0 when exclude_self is set and i < reference.nCount),
// and counts M(i) into the 100-bin histogram by HistogramBin().
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "library/fingerprint_library.h"

namespace tavrin {

using TCHist = std::array<std::int32_t, 100>;

// Candidates per progress step; the window's progress bar counts batches of this size.
inline constexpr int kCandidateBatch = 128;

// Result codes. 1 is success; 0 and 2..9 are the device pipeline's own codes.
inline constexpr int kCompareOk = 1;
inline constexpr int kCompareCancelled = 10;
inline constexpr int kCompareOutOfMemory = 11;
inline constexpr int kCompareBadLibrary = 12;
inline constexpr int kCompareNoDevice = 13;
inline constexpr int kCompareDeviceError = 14;  // a device copy, launch or wait failed

struct CompareRequest {
  FingerprintLibrary reference;  // shares the arrays; the engine only reads them
  FingerprintLibrary candidate;
  bool exclude_self = false;
  int threads = 0;  // 0 = all cores
  // Written by the engine: the 1-based number of the batch of 128 candidates under way.
  std::atomic<std::int32_t>* progress = nullptr;
  // Polled by the engine; set to stop early with kCompareCancelled.
  const std::atomic<bool>* cancel = nullptr;
};

struct CompareResult {
  int code = 0;
  std::string message;  // set when code != kCompareOk
  TCHist hist{};
  // Per candidate in library order: best Tc and the reference index that gave it (ties:
  // the smallest reference index; -1 when the reference library is empty).
  std::vector<float> best_tc;
  std::vector<std::int32_t> best_index;
};

class ComparisonEngine {
 public:
  virtual ~ComparisonEngine() = default;
  virtual std::string Name() const = 0;    // "host" or "cuda"
  virtual std::string Detail() const = 0;  // e.g. "avx2, 2 threads" or the device name
  // Both libraries must be loaded in the same format (SPA_MAGIC or IFP_MAGIC).
  virtual CompareResult Compare(const CompareRequest& request) = 0;
};

}  // namespace tavrin
