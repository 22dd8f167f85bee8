// The best-match pipeline: both libraries as bitmaps on the device, the fused or the
// tensor-core kernel in launches of bounded size, each candidate's best match merged on the
// device.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "gpu/device_buffers.h"
#include "gpu/kernel_launch.h"
#include "gpu/kernel_steps.h"
#include "gpu/pipeline.h"

namespace tavrin::gpu {

namespace {

enum Buffer { kReferenceWords, kReferenceMags, kCandidateWords, kCandidateMags, kBest };
constexpr int kBufferCount = 5;
constexpr int kDefaultDeviceBlocks = 512;
constexpr unsigned kMaxGridY = 65535;

std::int64_t RoundUp(std::int64_t n, std::int64_t to) {
  return (n + to - 1) / to * to;
}

std::string Refusal(const DeviceBitmaps& reference, const DeviceBitmaps& candidate,
                    const PipelineContext& context) {
  if (candidate.count > 0 && (context.best_tc == nullptr || context.best_index == nullptr))
    return "no room for the best matches";
  for (const DeviceBitmaps* lib : {&reference, &candidate}) {
    if (lib->count < 0 || lib->words < 0 || lib->words > FP_WORDS) return "bitmaps of a bad shape";
    if (lib->count > 0 && (lib->mags == nullptr || (lib->words > 0 && lib->matrix == nullptr)))
      return "library arrays missing";
    if (lib->stride > std::numeric_limits<int>::max()) return "library rows too long";
  }
  if (reference.count > 0 && reference.words > 0 && reference.stride < reference.count)
    return "bitmaps of a bad shape";
  if (candidate.count > 0 && candidate.words > 0 && candidate.stride < candidate.words)
    return "bitmaps of a bad shape";
  return "";
}

}  // namespace

std::size_t BitmapDeviceBytes(std::int64_t references, std::int64_t candidates,
                              std::int64_t candidate_stride) {
  const auto r = static_cast<std::size_t>(std::max<std::int64_t>(references, 0));
  const auto c = static_cast<std::size_t>(std::max<std::int64_t>(candidates, 0));
  return r * (FP_WORDS * 4 + 4) + c * (static_cast<std::size_t>(candidate_stride) * 4 + 4 + 8);
}

CompareCode CompareBitmapLibraries(PipelineContext& context, const DeviceBitmaps& reference,
                                   const DeviceBitmaps& candidate, int self_comparison,
                                   std::atomic<std::int32_t>* progress) {
  DeviceRuntime& runtime = context.runtime;
  if (std::string why = Refusal(reference, candidate, context); !why.empty()) {
    context.error = "cannot compare on the device: " + why;
    return CompareCode::kBadLibrary;
  }
  const std::int64_t references = reference.count;
  const std::int64_t candidates = candidate.count;
  // On the device the references lie compact (stride = count), all 31 rows of them: the
  // kernel reads every row, and rows the library lacks are zeroed.
  const std::int64_t reference_stride = references;
  const std::size_t reference_row_bytes = static_cast<std::size_t>(reference_stride) * 4;
  const std::size_t reference_words_bytes = reference_row_bytes * FP_WORDS;
  const std::size_t candidate_words_bytes =
      candidate.words > 0 ? static_cast<std::size_t>(candidates * candidate.stride) * 4 : 0;

  DeviceBuffers<kBufferCount> buffers(
      runtime, {kBest, kCandidateMags, kCandidateWords, kReferenceMags, kReferenceWords});
  struct Allocation {
    Buffer buffer;
    std::size_t bytes;
    const char* what;
  };
  const Allocation allocations[] = {
      {kReferenceWords, reference_words_bytes, "the reference bitmaps"},
      {kReferenceMags, static_cast<std::size_t>(references) * 4, "the reference magnitudes"},
      {kCandidateWords, candidate_words_bytes, "the candidate bitmaps"},
      {kCandidateMags, static_cast<std::size_t>(candidates) * 4, "the candidate magnitudes"},
      {kBest, static_cast<std::size_t>(candidates) * 8, "the best matches"},
  };
  for (const Allocation& what : allocations) {
    if (DeviceStatus status = buffers.Allocate(what.buffer, what.bytes); !status.Ok()) {
      context.error = "could not allocate " + std::to_string(what.bytes) +
                      " bytes of device memory for " + what.what + " (" + status.text + ")";
      return CompareCode::kOutOfMemory;
    }
  }
  auto device_error = [&](const DeviceStatus& status) {
    context.error = "device error: " + status.text;
    return CompareCode::kDeviceError;
  };

  auto* d_reference_words = buffers.Get<std::uint32_t>(kReferenceWords);
  auto* d_reference_mags = buffers.Get<std::int32_t>(kReferenceMags);
  auto* d_candidate_words = buffers.Get<std::uint32_t>(kCandidateWords);
  auto* d_candidate_mags = buffers.Get<std::int32_t>(kCandidateMags);
  auto* d_best = buffers.Get<unsigned long long>(kBest);
  const std::size_t present = reference_row_bytes * static_cast<std::size_t>(reference.words);
  DeviceStatus status;
  if (present > 0)
    status = runtime.CopyToDevice2D(d_reference_words, reference_row_bytes, reference.matrix,
                                    static_cast<std::size_t>(reference.stride) * 4,
                                    reference_row_bytes, static_cast<std::size_t>(reference.words));
  if (status.Ok() && reference_words_bytes > present)
    status = runtime.Memset(reinterpret_cast<std::byte*>(d_reference_words) + present, 0,
                            reference_words_bytes - present);
  if (status.Ok() && references > 0)
    status = runtime.CopyToDevice(d_reference_mags, reference.mags,
                                  static_cast<std::size_t>(references) * 4);
  if (status.Ok() && candidate_words_bytes > 0)
    status = runtime.CopyToDevice(d_candidate_words, candidate.matrix, candidate_words_bytes);
  if (status.Ok() && candidates > 0)
    status = runtime.CopyToDevice(d_candidate_mags, candidate.mags,
                                  static_cast<std::size_t>(candidates) * 4);
  // Key 0: no match yet (index -1, Tc 0.0).
  if (status.Ok() && candidates > 0)
    status = runtime.Memset(d_best, 0, static_cast<std::size_t>(candidates) * 8);
  if (!status.Ok()) return device_error(status);

  // Launches of at most `budget` pairs: whole tiles of candidates against as many references
  // as the budget leaves. The host waits once per range of candidates, to report progress
  // and to stop on cancel; the launches of a range queue back to back.
  const std::int64_t budget = std::max<std::int64_t>(
      context.launch_pairs > 0 ? context.launch_pairs : kBestMatchLaunchPairs,
      std::int64_t{kBestMatchTile} * kBestMatchTile);
  const std::int64_t candidate_range = std::min(
      RoundUp(std::max<std::int64_t>(candidates, 1), kBestMatchTile),
      std::max<std::int64_t>(kBestMatchTile, budget / std::max<std::int64_t>(references, 1) /
                                                 kBestMatchTile * kBestMatchTile));
  const std::int64_t reference_range = std::max<std::int64_t>(
      kBestMatchTile, budget / candidate_range / kBestMatchTile * kBestMatchTile);
  const int device_blocks =
      context.device_blocks > 0 ? context.device_blocks : kDefaultDeviceBlocks;
  // A pair (i, i + shift) exists only for a shift below 2^31 either way.
  const bool exclude = self_comparison != 0 &&
                       context.diagonal_shift > std::numeric_limits<int>::min() &&
                       context.diagonal_shift < std::numeric_limits<int>::max();
  const int shift = exclude ? static_cast<int>(context.diagonal_shift) : 0;
  // Both kernels take the same arguments and launch shapes.
  FusedBestMatchKernel* const kernel =
      context.tensor_cores ? context.module.tensor_best_match : context.module.best_match;
  const char* const kernel_name =
      context.tensor_cores ? "TensorBestMatchKernel" : "BestMatchKernel";

  for (std::int64_t c0 = 0; c0 < candidates; c0 += candidate_range) {
    if (context.cancel != nullptr && context.cancel->load(std::memory_order_relaxed)) {
      context.error = "comparison cancelled";
      return CompareCode::kCancelled;
    }
    if (progress != nullptr)
      progress->store(static_cast<std::int32_t>((context.candidate_offset + c0) / kBatchRows + 1),
                      std::memory_order_relaxed);
    const std::int64_t c1 = std::min(c0 + candidate_range, candidates);
    const auto grid = static_cast<unsigned>((c1 - c0 + kBestMatchTile - 1) / kBestMatchTile);
    for (std::int64_t r0 = 0; r0 < references; r0 += reference_range) {
      const std::int64_t r1 = std::min(r0 + reference_range, references);
      const std::int64_t tiles = (r1 - r0 + kBestMatchTile - 1) / kBestMatchTile;
      // Enough blocks to fill the device, each with whole tiles of references.
      const auto grid_y = static_cast<unsigned>(
          std::clamp<std::int64_t>(device_blocks / static_cast<std::int64_t>(grid), 1,
                                   std::min<std::int64_t>(tiles, kMaxGridY)));
      status = LaunchKernel(
          runtime, kernel_name, kernel, LaunchShape{grid, grid_y, kBestMatchThreads, 0},
          static_cast<int>(c0), static_cast<int>(c1), d_candidate_words,
          static_cast<int>(candidate.stride), candidate.words, d_candidate_mags,
          static_cast<int>(r0), static_cast<int>(r1), d_reference_words,
          static_cast<int>(reference_stride), d_reference_mags, exclude ? 1 : 0, shift, d_best);
      if (!status.Ok()) return device_error(status);
    }
    if (status = runtime.Synchronize(); !status.Ok()) return device_error(status);
  }
  if (progress != nullptr && candidates > 0)
    progress->store(static_cast<std::int32_t>(
                        (context.candidate_offset + candidates + kBatchRows - 1) / kBatchRows),
                    std::memory_order_relaxed);

  std::vector<unsigned long long> keys(static_cast<std::size_t>(candidates));
  if (candidates > 0) {
    if (status = runtime.CopyToHost(keys.data(), d_best, keys.size() * 8); !status.Ok())
      return device_error(status);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    context.best_tc[i] = std::bit_cast<float>(static_cast<std::uint32_t>(keys[i] >> 32));
    context.best_index[i] = static_cast<std::int32_t>(~static_cast<std::uint32_t>(keys[i]));
  }
  context.error.clear();
  return CompareCode::kOk;
}

}  // namespace tavrin::gpu
