#include "gpu/pipeline.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "engine/tanimoto.h"
#include "gpu/device_buffers.h"
#include "gpu/kernel_launch.h"
#include "gpu/kernel_steps.h"

namespace tavrin::gpu {

namespace {

enum class Format { kSparse, kInt };

struct Args {
  int reference_padded;
  int references;
  int reference_dim;
  const std::int32_t* reference_mags;
  const std::int32_t* reference_matrix;
  int candidates;
  int candidate_dim;
  const std::int32_t* candidate_mags;
  const std::int32_t* candidate_matrix;
  int self_comparison;
  std::int32_t* hist;
  std::atomic<std::int32_t>* progress;
};

enum Buffer {
  kReferenceMags,
  kReferenceMatrix,
  kCandidateMatrix,
  kTcMatrix,
  kBestIndex,
  kBestValue,
  kPartialHistograms
};
constexpr int kBufferCount = 7;

std::string Bytes(std::size_t n) {
  return std::to_string(n) + " bytes";
}

// Why the kernels cannot take these arguments, or "" when they can.
std::string RefusalReason(Format format, const Args& a) {
  if (a.reference_padded < 0 || a.references < 0 || a.reference_dim < 0 || a.candidates < 0 ||
      a.candidate_dim < 0)
    return "negative library count or dimension";
  if (a.references > a.reference_padded)
    return "reference count " + std::to_string(a.references) + " exceeds its padded count " +
           std::to_string(a.reference_padded);
  const bool reference_data = a.reference_padded > 0;
  const bool candidate_data = a.candidates > 0;
  if ((reference_data &&
       (a.reference_mags == nullptr || (a.reference_dim > 0 && a.reference_matrix == nullptr))) ||
      (candidate_data &&
       (a.candidate_mags == nullptr || (a.candidate_dim > 0 && a.candidate_matrix == nullptr))))
    return "library arrays missing";
  if (static_cast<std::int64_t>(a.candidate_dim) * 4 > kMaxDynamicSharedBytes)
    return "candidate rows of " + std::to_string(a.candidate_dim) + " entries do not fit in " +
           std::to_string(kMaxDynamicSharedBytes) + " bytes of shared memory";
  if (format == Format::kInt) {
    if (a.candidate_dim > kIntMaxCandidateWords)
      return "compressed candidate rows hold " + std::to_string(a.candidate_dim) +
             " words; the kernel takes at most " + std::to_string(kIntMaxCandidateWords);
    if (a.reference_dim > a.candidate_dim)
      return "reference compounds have " + std::to_string(a.reference_dim) +
             " words but candidate rows only " + std::to_string(a.candidate_dim);
    return "";
  }
  // Sparse: a compound's positions must fit its row, or the merge would read past it. A
  // negative magnitude reads no position (no common bits), as the definition takes it.
  for (int i = 0; i < a.candidates; ++i) {
    const std::int32_t m = a.candidate_mags[i];
    if (m > a.candidate_dim)
      return "candidate compound " + std::to_string(i) + " has magnitude " + std::to_string(m) +
             " but its row holds " + std::to_string(a.candidate_dim) + " positions";
  }
  for (int j = 0; j < a.references; ++j) {
    const std::int32_t m = a.reference_mags[j];
    if (m > a.reference_dim)
      return "reference compound " + std::to_string(j) + " has magnitude " + std::to_string(m) +
             " but holds " + std::to_string(a.reference_dim) + " positions";
  }
  return "";
}

CompareCode Run(Format format, PipelineContext& context, const Args& a) {
  DeviceRuntime& runtime = context.runtime;
  const DeviceModule& module = context.module;
  if (std::string why = RefusalReason(format, a); !why.empty()) {
    context.error = "cannot compare on the device: " + why;
    return CompareCode::kBadLibrary;
  }

  // References go to the device in slices of at most `width`, one Tanimoto launch each; a
  // library of one slice keeps its own layout.
  const std::int64_t requested =
      context.slice_references > 0 ? context.slice_references : kClassicSliceReferences;
  const auto width = static_cast<std::int32_t>((requested + 15) / 16 * 16);
  const int slices = a.reference_padded <= width
                         ? 1
                         : static_cast<int>((std::int64_t{a.reference_padded} + width - 1) / width);
  const int pitch = slices == 1 ? (a.reference_padded + 15) / 16 * 16 : width;
  const std::int64_t batches =
      (static_cast<std::int64_t>(a.candidates) + kBatchRows - 1) / kBatchRows;
  const std::size_t best_entries = static_cast<std::size_t>(batches) * kBatchRows;
  const std::size_t reference_mag_bytes = static_cast<std::size_t>(a.reference_padded) * 4;
  const std::size_t reference_matrix_bytes =
      static_cast<std::size_t>(a.reference_padded) * static_cast<std::size_t>(a.reference_dim) * 4;
  const std::size_t candidate_matrix_bytes =
      static_cast<std::size_t>(a.candidates) * static_cast<std::size_t>(a.candidate_dim) * 4;
  // With slices, the Tc matrix buffer also holds one slice's best value and index per row.
  const std::size_t tc_matrix_bytes = static_cast<std::size_t>(pitch) * kBatchRows * 4 +
                                      (slices > 1 ? std::size_t{kBatchRows} * 8 : 0);
  const std::size_t best_bytes = best_entries * 4;
  constexpr std::size_t kHistBytes = std::size_t{kHistBlocks} * kHistStride * 4;

  DeviceBuffers<kBufferCount> buffers(
      runtime, {kPartialHistograms, kTcMatrix, kReferenceMags, kReferenceMatrix, kCandidateMatrix,
                kBestValue, kBestIndex});
  struct Allocation {
    Buffer buffer;
    std::size_t bytes;
    CompareCode code;
    const char* what;
  };
  const Allocation allocations[] = {
      {kReferenceMags, reference_mag_bytes, CompareCode::kAllocReferenceMags,
       "the reference magnitudes"},
      {kReferenceMatrix, reference_matrix_bytes, CompareCode::kAllocReferenceMatrix,
       "the reference matrix"},
      {kCandidateMatrix, candidate_matrix_bytes, CompareCode::kAllocCandidateMatrix,
       "the candidate matrix"},
      {kTcMatrix, tc_matrix_bytes, CompareCode::kAllocTcMatrix, "the Tc matrix of a batch"},
      {kBestIndex, best_bytes, CompareCode::kAllocBestIndex, "the best-match indexes"},
      {kBestValue, best_bytes, CompareCode::kAllocBestValue, "the best-match values"},
  };
  auto alloc_error = [&](const Allocation& what, const DeviceStatus& status) {
    context.error = "could not allocate " + Bytes(what.bytes) + " of device memory for " +
                    what.what + " (" + status.text + ")";
    return what.code;
  };
  for (const Allocation& what : allocations) {
    if (DeviceStatus status = buffers.Allocate(what.buffer, what.bytes); !status.Ok())
      return alloc_error(what, status);
  }

  auto device_error = [&](const DeviceStatus& status) {
    context.error = "device error: " + status.text;
    return CompareCode::kDeviceError;
  };
  int* d_reference_mags = buffers.Get<int>(kReferenceMags);
  int* d_reference_matrix = buffers.Get<int>(kReferenceMatrix);
  int* d_candidate_matrix = buffers.Get<int>(kCandidateMatrix);
  float* d_tc_matrix = buffers.Get<float>(kTcMatrix);
  // No buffer when there is nothing to compare: no offsets from a null pointer then.
  float* slice_value =
      d_tc_matrix == nullptr ? nullptr : d_tc_matrix + static_cast<std::size_t>(pitch) * kBatchRows;
  int* slice_index =
      slice_value == nullptr ? nullptr : reinterpret_cast<int*>(slice_value + kBatchRows);
  auto slice_begin = [&](int s) { return static_cast<std::int32_t>(std::int64_t{s} * width); };
  auto slice_width = [&](int s) {
    return slices == 1 ? a.reference_padded : std::min(width, a.reference_padded - slice_begin(s));
  };

  if (reference_mag_bytes > 0) {
    if (DeviceStatus status =
            runtime.CopyToDevice(d_reference_mags, a.reference_mags, reference_mag_bytes);
        !status.Ok())
      return device_error(status);
  }
  // Slice s: rows of its own width, one after the other, at entry s0 * reference_dim.
  for (int s = 0; s < slices && reference_matrix_bytes > 0; ++s) {
    const std::int32_t s0 = slice_begin(s);
    const std::size_t row_bytes = static_cast<std::size_t>(slice_width(s)) * 4;
    int* dst = d_reference_matrix +
               static_cast<std::size_t>(s0) * static_cast<std::size_t>(a.reference_dim);
    const DeviceStatus status =
        slices == 1 ? runtime.CopyToDevice(dst, a.reference_matrix, reference_matrix_bytes)
                    : runtime.CopyToDevice2D(dst, row_bytes, a.reference_matrix + s0,
                                             static_cast<std::size_t>(a.reference_padded) * 4,
                                             row_bytes, static_cast<std::size_t>(a.reference_dim));
    if (!status.Ok()) return device_error(status);
  }
  if (candidate_matrix_bytes > 0) {
    if (DeviceStatus status =
            runtime.CopyToDevice(d_candidate_matrix, a.candidate_matrix, candidate_matrix_bytes);
        !status.Ok())
      return device_error(status);
  }

  const bool sparse = format == Format::kSparse;
  TanimotoKernel* const tanimoto = sparse ? module.tc_matrix_kernel : module.int_tc_matrix_kernel;
  const char* const tanimoto_name = sparse ? "TCMatrixKernel" : "IntTCMatrixKernel";
  const auto tanimoto_threads = static_cast<unsigned>(sparse ? kSparseThreads : kIntThreads);

  for (std::int64_t b = 0; b < batches; ++b) {
    if (context.cancel != nullptr && context.cancel->load(std::memory_order_relaxed)) {
      context.error = "comparison cancelled";
      return CompareCode::kCancelled;
    }
    const int offset = static_cast<int>(b * kBatchRows);
    if (a.progress != nullptr)
      a.progress->store(
          static_cast<std::int32_t>((context.candidate_offset + offset) / kBatchRows + 1),
          std::memory_order_relaxed);

    const int rows = offset + kBatchRows < a.candidates ? kBatchRows : a.candidates - offset;
    if (DeviceStatus status =
            runtime.CopyToSymbol(module.const_mag_array, a.candidate_mags + offset,
                                 static_cast<std::size_t>(rows) * 4, 0);
        !status.Ok()) {
      context.error = "could not copy the magnitudes of candidate batch " + std::to_string(b + 1) +
                      " to the device (" + status.text + ")";
      return CompareCode::kSymbolCopyFailed;
    }
    // One block per candidate row; the last batch may have fewer than 128. The candidate row
    // is staged whole, however many entries it has.
    const LaunchShape tanimoto_shape{static_cast<unsigned>(rows), 1, tanimoto_threads,
                                     static_cast<std::size_t>(a.candidate_dim) * 4};
    const LaunchShape batch_shape{static_cast<unsigned>(rows), 1, kMaxThreads, 0};
    float* d_best_value = buffers.Get<float>(kBestValue) + offset;
    int* d_best_index = buffers.Get<int>(kBestIndex) + offset;
    for (int s = 0; s < slices; ++s) {
      const std::int32_t s0 = slice_begin(s);
      const std::int32_t count = slice_width(s);
      const std::int32_t real = std::clamp(a.references - s0, 0, count);
      if (DeviceStatus status = LaunchKernel(
              runtime, tanimoto_name, tanimoto, tanimoto_shape, count, real, a.reference_dim,
              d_reference_mags + s0,
              d_reference_matrix +
                  static_cast<std::size_t>(s0) * static_cast<std::size_t>(a.reference_dim),
              a.candidates, a.candidate_dim, d_candidate_matrix, d_tc_matrix, offset, pitch);
          !status.Ok())
        return device_error(status);
      if (DeviceStatus status = runtime.Synchronize(); !status.Ok()) return device_error(status);
      // The batch's self-matches lie on a diagonal of the Tc matrix; only the slice that holds
      // part of it is blanked (a whole library: every batch, as it always was).
      const std::int64_t diagonal = offset + context.diagonal_shift;
      const bool crosses = diagonal < s0 + real && diagonal + kBatchRows > s0;
      if (a.self_comparison != 0 && (crosses || (slices == 1 && context.diagonal_shift == 0))) {
        if (DeviceStatus status = LaunchKernel(runtime, "ExcludeSelf", module.exclude_self,
                                               LaunchShape{1, 1, kExcludeThreads, 0}, real,
                                               d_tc_matrix, static_cast<int>(diagonal - s0), pitch);
            !status.Ok())
          return device_error(status);
        if (DeviceStatus status = runtime.Synchronize(); !status.Ok()) return device_error(status);
      }
      // No wait: the next launch or constant copy queues behind the reduction.
      if (s == 0) {
        if (DeviceStatus status =
                LaunchKernel(runtime, "GetMaxTCKernel", module.get_max_tc_kernel, batch_shape, real,
                             d_best_value, d_best_index, d_tc_matrix, pitch);
            !status.Ok())
          return device_error(status);
        continue;
      }
      if (DeviceStatus status =
              LaunchKernel(runtime, "GetMaxTCKernel", module.get_max_tc_kernel, batch_shape, real,
                           slice_value, slice_index, d_tc_matrix, pitch);
          !status.Ok())
        return device_error(status);
      if (DeviceStatus status =
              LaunchKernel(runtime, "MergeSliceBest", module.merge_slice_best,
                           LaunchShape{1, 1, kMergeSliceThreads, 0}, rows,
                           static_cast<const float*>(slice_value),
                           static_cast<const int*>(slice_index), s0, d_best_value, d_best_index);
          !status.Ok())
        return device_error(status);
    }
  }
  if (DeviceStatus status = runtime.Synchronize(); !status.Ok()) return device_error(status);
  if (a.progress != nullptr && a.candidates > 0)
    a.progress->store(static_cast<std::int32_t>(
                          (context.candidate_offset + a.candidates + kBatchRows - 1) / kBatchRows),
                      std::memory_order_relaxed);

  const Allocation hist_allocation{
      kPartialHistograms, kHistBytes,
      sparse ? CompareCode::kAllocSparseHist : CompareCode::kAllocIntHist,
      "the partial histograms"};
  if (DeviceStatus status = buffers.Allocate(kPartialHistograms, kHistBytes); !status.Ok())
    return alloc_error(hist_allocation, status);

  float* d_best_values = buffers.Get<float>(kBestValue);
  int* d_histograms = buffers.Get<int>(kPartialHistograms);
  if (DeviceStatus status =
          LaunchKernel(runtime, "ComputeTCHist", module.compute_tc_hist,
                       LaunchShape{kHistBlocks, 1, kHistThreads, 0}, d_best_values, a.candidates,
                       d_histograms, HistBatch(a.candidates));
      !status.Ok())
    return device_error(status);
  if (DeviceStatus status = runtime.Synchronize(); !status.Ok()) return device_error(status);
  if (DeviceStatus status =
          LaunchKernel(runtime, "addByte", module.add_byte, LaunchShape{1, 1, kAddByteThreads, 0},
                       d_histograms, kHistBlocks, kHistStride);
      !status.Ok())
    return device_error(status);
  if (DeviceStatus status = runtime.Synchronize(); !status.Ok()) return device_error(status);

  TCHist bins{};
  if (DeviceStatus status = runtime.CopyToHost(bins.data(), d_histograms, sizeof(bins));
      !status.Ok())
    return device_error(status);
  const std::size_t best_copy = static_cast<std::size_t>(a.candidates) * 4;
  if (context.best_tc != nullptr && best_copy > 0) {
    if (DeviceStatus status = runtime.CopyToHost(context.best_tc, d_best_values, best_copy);
        !status.Ok())
      return device_error(status);
  }
  if (context.best_index != nullptr && best_copy > 0) {
    if (DeviceStatus status =
            runtime.CopyToHost(context.best_index, buffers.Get<int>(kBestIndex), best_copy);
        !status.Ok())
      return device_error(status);
  }
  // The caller's histogram changes only on success.
  for (int k = 0; k < kHistBins; ++k) a.hist[k] = bins[static_cast<std::size_t>(k)];
  context.error.clear();
  return CompareCode::kOk;
}

}  // namespace

CompareCode CompareSparseLibraries(PipelineContext& context, int reference_padded, int references,
                                   int reference_dim, const std::int32_t* reference_mags,
                                   const std::int32_t* reference_matrix, int candidates,
                                   int unused_count, int candidate_dim,
                                   const std::int32_t* candidate_mags,
                                   const std::int32_t* candidate_matrix, int self_comparison,
                                   std::int32_t* hist, std::atomic<std::int32_t>* progress) {
  (void)unused_count;  // candidates carries the same value
  return Run(Format::kSparse, context,
             Args{reference_padded, references, reference_dim, reference_mags, reference_matrix,
                  candidates, candidate_dim, candidate_mags, candidate_matrix, self_comparison,
                  hist, progress});
}

CompareCode CompareIntLibraries(PipelineContext& context, int reference_padded, int references,
                                int reference_dim, const std::int32_t* reference_mags,
                                const std::int32_t* reference_matrix, int candidates,
                                int unused_count, int candidate_dim,
                                const std::int32_t* candidate_mags,
                                const std::int32_t* candidate_matrix, int self_comparison,
                                std::int32_t* hist, std::atomic<std::int32_t>* progress) {
  (void)unused_count;
  return Run(Format::kInt, context,
             Args{reference_padded, references, reference_dim, reference_mags, reference_matrix,
                  candidates, candidate_dim, candidate_mags, candidate_matrix, self_comparison,
                  hist, progress});
}

}  // namespace tavrin::gpu
