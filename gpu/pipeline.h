// The host side of a device comparison, written against DeviceRuntime so that the same
// control flow runs on a GPU and, in tests, against a fake that runs the kernels' own source.
//
// Two pipelines:
// - the classic one (CompareSparseLibraries, CompareIntLibraries): uploads both libraries,
//   walks the candidates in batches of 128 (Tanimoto kernel into a Tc matrix, optional
//   self-match blanking, best-match reduction), builds the histogram on the device and copies
//   it back. References beyond one slice are done slice by slice and merged, so that no
//   launch grows with the reference library.
// - the best-match pipeline (CompareBitmapLibraries): both libraries as bitmaps, one kernel
//   (the fused one, or the tensor-core one on compute capability 8.0 and newer) keeps each
//   candidate's best match in registers and merges it across blocks on the device; no Tc
//   matrix, launches bounded in size, one wait per range of candidates.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/comparison.h"
#include "gpu/device_module.h"
#include "gpu/device_runtime.h"

namespace tavrin::gpu {

// The classic pipeline's failures are CompareCode's 0 and 2..9 (engine/comparison.h): the
// constant-memory copy, then one per device allocation in the order it makes them.
// Further codes: CompareCode::kCancelled, CompareCode::kBadLibrary (arguments the kernels cannot
// take, refused before anything is allocated), CompareCode::kDeviceError (a copy, launch or wait
// failed), CompareCode::kOutOfMemory (an allocation of the best-match pipeline failed).

// Largest dynamic shared memory a launch may ask for without opting in (all GPUs since 2.x).
inline constexpr int kMaxDynamicSharedBytes = 48 * 1024;

// References one classic Tanimoto launch covers at most: 128 candidates x 32768 sparse
// references take ~3 ms on an A100 and some tens of ms on a small GPU, well under a display
// watchdog (2 s and up).
inline constexpr std::int32_t kClassicSliceReferences = 32768;
// Pairs one best-match launch covers at most: ~5 ms on an A100 (6 x 10^10 pairs/s), ~30 ms
// on a small GPU of 16 multiprocessors.
inline constexpr std::int64_t kBestMatchLaunchPairs = std::int64_t{1} << 28;

struct PipelineContext {
  PipelineContext(DeviceRuntime& device_runtime, const DeviceModule& device_module)
      : runtime(device_runtime), module(device_module) {}

  DeviceRuntime& runtime;
  const DeviceModule& module;
  // When set: per candidate (`candidates` entries) the best Tc and the reference index that
  // gave it (ties: smallest index; -1 for an empty reference library). The best-match
  // pipeline needs both.
  float* best_tc = nullptr;
  std::int32_t* best_index = nullptr;
  const std::atomic<bool>* cancel = nullptr;  // polled before each batch or range
  // With the self flag, candidate i is paired with itself at reference i + diagonal_shift:
  // the difference of the two libraries' global offsets when they are blocks of larger ones.
  std::int64_t diagonal_shift = 0;
  // Global index of candidate 0: progress counts global batches of 128.
  std::int64_t candidate_offset = 0;
  // Classic: references per Tanimoto launch (0 = kClassicSliceReferences; rounded up to 16).
  std::int32_t slice_references = 0;
  // Best-match: pairs per launch (0 = kBestMatchLaunchPairs), and the blocks that fill the
  // device (0 = 512).
  std::int64_t launch_pairs = 0;
  int device_blocks = 0;
  // Best-match: the common bits counted by the tensor-core kernel instead of the fused one
  // (the same launches and results; the device must have compute capability 8.0 or newer).
  bool tensor_cores = false;
  std::string error;  // what went wrong, set whenever the result is not CompareCode::kOk
};

// Both classic pipelines take the thirteen arguments in this order:
//   reference_padded  reference count padded to a multiple of 16
//   references        reference count
//   reference_dim     entries per reference compound
//   reference_mags    reference_padded magnitudes (0 past the real count)
//   reference_matrix  dimension-major: entry s of reference j at [s * reference_padded + j]
//   candidates        candidate count
//   unused_count      the same count again
//   candidate_dim     entries per candidate row, a multiple of 16
//   candidate_mags    `candidates` magnitudes
//   candidate_matrix  compound-major: entry s of candidate i at [i * candidate_dim + s]
//   self_comparison   nonzero: Tc(i, i + diagonal_shift) counts as 0.0
//   hist              out: 100 bins, bin k counts candidates whose best Tc v has
//                     HistogramBin(v) == k; written only on success
//   progress          out: 1-based (global) number of the batch of 128 candidates under way
// and return CompareCode::kOk or one of the codes above; every device buffer is freed before
// returning. Sparse entries are ascending set-bit positions (the first `magnitude` entries
// of a compound); compressed entries are 32-bit words of the bitmap.
CompareCode CompareSparseLibraries(PipelineContext& context, int reference_padded, int references,
                                   int reference_dim, const std::int32_t* reference_mags,
                                   const std::int32_t* reference_matrix, int candidates,
                                   int unused_count, int candidate_dim,
                                   const std::int32_t* candidate_mags,
                                   const std::int32_t* candidate_matrix, int self_comparison,
                                   std::int32_t* hist, std::atomic<std::int32_t>* progress);

CompareCode CompareIntLibraries(PipelineContext& context, int reference_padded, int references,
                                int reference_dim, const std::int32_t* reference_mags,
                                const std::int32_t* reference_matrix, int candidates,
                                int unused_count, int candidate_dim,
                                const std::int32_t* candidate_mags,
                                const std::int32_t* candidate_matrix, int self_comparison,
                                std::int32_t* hist, std::atomic<std::int32_t>* progress);

// Either of the two, for callers that pick one by format.
using PipelineFunction = CompareCode (*)(PipelineContext&, int, int, int, const std::int32_t*,
                                         const std::int32_t*, int, int, int, const std::int32_t*,
                                         const std::int32_t*, int, std::int32_t*,
                                         std::atomic<std::int32_t>*);

// One library as the best-match kernel reads it: 31-word bitmaps and exact magnitudes.
struct DeviceBitmaps {
  std::int32_t count = 0;
  // Reference: dimension-major, word w of compound j at [w * stride + j], `words` rows (the
  // rows up to 31 are taken as zero). Candidate: compound-major, word w of compound i at
  // [i * stride + w], the first `words` words of each row read (the others as zero).
  const std::uint32_t* matrix = nullptr;
  std::int64_t stride = 0;
  int words = 0;
  const std::int32_t* mags = nullptr;  // count magnitudes
  std::shared_ptr<const void> owner;   // keeps converted arrays alive
};

// Device memory CompareBitmapLibraries allocates for `references` against `candidates` whose
// rows are `candidate_stride` words apart.
std::size_t BitmapDeviceBytes(std::int64_t references, std::int64_t candidates,
                              std::int64_t candidate_stride);

// Fills context.best_tc and context.best_index (candidate.count entries each, required) with
// each candidate's best match: the highest Tc over all references, ties to the smallest
// index, -1 and 0.0 without references. Returns CompareCode::kOk, CompareCode::kCancelled,
// CompareCode::kOutOfMemory, CompareCode::kDeviceError or CompareCode::kBadLibrary; frees what it
// allocates. `progress` counts global batches of 128 candidates as ranges of them start.
CompareCode CompareBitmapLibraries(PipelineContext& context, const DeviceBitmaps& reference,
                                   const DeviceBitmaps& candidate, int self_comparison,
                                   std::atomic<std::int32_t>* progress);

}  // namespace tavrin::gpu
