#include "gpu/pipeline.h"

#include <array>
#include <cstddef>
#include <string>

#include "engine/tanimoto.h"
#include "gpu/kernel_steps.h"

namespace tavrin::gpu {

namespace {

enum class Format { kSparse, kInt };

struct Args {
  int nTargetCount;
  int nTargetRealCount;
  int nTargetDim;
  const std::int32_t* target_mags;
  const std::int32_t* target_matrix;
  int nRefCount;
  int nRefDim;
  const std::int32_t* candidate_mags;
  const std::int32_t* candidate_matrix;
  int self_comparison;
  std::int32_t* hist;
  std::atomic<std::int32_t>* progress;
};

enum Buffer { kTargetMag, kTargetMatrix, kRefMatrix, kTCMatrix, kMaxIndex, kMaxValue, kTCHist };
constexpr int kBufferCount = 7;

// Owns the device buffers of one call; whatever was allocated is freed on every return.
class DeviceBuffers {
 public:
  explicit DeviceBuffers(DeviceRuntime& runtime) : m_runtime(runtime) {}
  DeviceBuffers(const DeviceBuffers&) = delete;
  DeviceBuffers& operator=(const DeviceBuffers&) = delete;
  ~DeviceBuffers() {
    for (Buffer b :
         {kTCHist, kTCMatrix, kTargetMag, kTargetMatrix, kRefMatrix, kMaxValue, kMaxIndex}) {
      if (m_held[b]) m_runtime.Free(m_ptr[b]);
    }
  }

  DeviceStatus Allocate(Buffer b, std::size_t bytes) {
    void* p = nullptr;
    DeviceStatus status = m_runtime.Malloc(&p, bytes);
    if (status.Ok()) {
      m_ptr[b] = p;
      m_held[b] = true;
    }
    return status;
  }

  template <typename T>
  T* Get(Buffer b) const {
    return static_cast<T*>(m_ptr[b]);
  }

 private:
  DeviceRuntime& m_runtime;
  std::array<void*, kBufferCount> m_ptr{};
  std::array<bool, kBufferCount> m_held{};
};

std::string Bytes(std::size_t n) {
  return std::to_string(n) + " bytes";
}

// Why the kernels cannot take these arguments, or "" when they can.
std::string RefusalReason(Format format, const Args& a) {
  if (a.nTargetCount < 0 || a.nTargetRealCount < 0 || a.nTargetDim < 0 || a.nRefCount < 0 ||
      a.nRefDim < 0)
    return "negative library count or dimension";
  if (a.nTargetRealCount > a.nTargetCount)
    return "reference count " + std::to_string(a.nTargetRealCount) + " exceeds its padded count " +
           std::to_string(a.nTargetCount);
  const bool target_data = a.nTargetCount > 0;
  const bool ref_data = a.nRefCount > 0;
  if ((target_data &&
       (a.target_mags == nullptr || (a.nTargetDim > 0 && a.target_matrix == nullptr))) ||
      (ref_data &&
       (a.candidate_mags == nullptr || (a.nRefDim > 0 && a.candidate_matrix == nullptr))))
    return "library arrays missing";
  if (static_cast<std::int64_t>(a.nRefDim) * 4 > kMaxDynamicSharedBytes)
    return "candidate rows of " + std::to_string(a.nRefDim) + " entries do not fit in " +
           std::to_string(kMaxDynamicSharedBytes) + " bytes of shared memory";
  if (format == Format::kInt) {
    if (a.nRefDim > kIntMaxRefDim)
      return "compressed candidate rows hold " + std::to_string(a.nRefDim) +
             " words; the kernel takes at most " + std::to_string(kIntMaxRefDim);
    if (a.nTargetDim > a.nRefDim)
      return "reference compounds have " + std::to_string(a.nTargetDim) +
             " words but candidate rows only " + std::to_string(a.nRefDim);
    return "";
  }
  // Sparse: a compound's positions must fit its row, or the merge would read past it.
  for (int i = 0; i < a.nRefCount; ++i) {
    const std::int32_t m = a.candidate_mags[i];
    if (m < 0 || m > a.nRefDim)
      return "candidate compound " + std::to_string(i) + " has magnitude " + std::to_string(m) +
             " but its row holds " + std::to_string(a.nRefDim) + " positions";
  }
  for (int j = 0; j < a.nTargetRealCount; ++j) {
    const std::int32_t m = a.target_mags[j];
    if (m < 0 || m > a.nTargetDim)
      return "reference compound " + std::to_string(j) + " has magnitude " + std::to_string(m) +
             " but holds " + std::to_string(a.nTargetDim) + " positions";
  }
  return "";
}

int Run(Format format, PipelineContext& context, const Args& a) {
  DeviceRuntime& runtime = context.runtime;
  const DeviceModule& module = context.module;
  if (std::string why = RefusalReason(format, a); !why.empty()) {
    context.error = "cannot compare on the device: " + why;
    return kCompareBadLibrary;
  }

  int pitch = (a.nTargetCount + 15) / 16 * 16;
  const std::int64_t batches =
      (static_cast<std::int64_t>(a.nRefCount) + kBatchRows - 1) / kBatchRows;
  const std::size_t best_entries = static_cast<std::size_t>(batches) * kBatchRows;
  const std::size_t target_mag_bytes = static_cast<std::size_t>(a.nTargetCount) * 4;
  const std::size_t target_matrix_bytes =
      static_cast<std::size_t>(a.nTargetCount) * static_cast<std::size_t>(a.nTargetDim) * 4;
  const std::size_t ref_matrix_bytes =
      static_cast<std::size_t>(a.nRefCount) * static_cast<std::size_t>(a.nRefDim) * 4;
  const std::size_t tc_matrix_bytes = static_cast<std::size_t>(pitch) * kBatchRows * 4;
  const std::size_t best_bytes = best_entries * 4;
  constexpr std::size_t kHistBytes = std::size_t{kHistBlocks} * kHistStride * 4;

  DeviceBuffers buffers(runtime);
  struct Allocation {
    Buffer buffer;
    std::size_t bytes;
    int code;
    const char* what;
  };
  const Allocation allocations[] = {
      {kTargetMag, target_mag_bytes, kPipelineAllocTargetMag, "the reference magnitudes"},
      {kTargetMatrix, target_matrix_bytes, kPipelineAllocTargetMatrix, "the reference matrix"},
      {kRefMatrix, ref_matrix_bytes, kPipelineAllocRefMatrix, "the candidate matrix"},
      {kTCMatrix, tc_matrix_bytes, kPipelineAllocTCMatrix, "the Tc matrix of a batch"},
      {kMaxIndex, best_bytes, kPipelineAllocMaxIndex, "the best-match indexes"},
      {kMaxValue, best_bytes, kPipelineAllocMaxValue, "the best-match values"},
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
    return kCompareDeviceError;
  };
  struct Upload {
    Buffer buffer;
    const void* source;
    std::size_t bytes;
  };
  const Upload uploads[] = {{kTargetMag, a.target_mags, target_mag_bytes},
                            {kTargetMatrix, a.target_matrix, target_matrix_bytes},
                            {kRefMatrix, a.candidate_matrix, ref_matrix_bytes}};
  for (const Upload& up : uploads) {
    if (up.bytes == 0) continue;
    if (DeviceStatus status =
            runtime.CopyToDevice(buffers.Get<void>(up.buffer), up.source, up.bytes);
        !status.Ok())
      return device_error(status);
  }

  // Kernel parameters are passed by address, so each needs a named, mutable home.
  int nTargetCount = a.nTargetCount;
  int nTargetRealCount = a.nTargetRealCount;
  int nTargetDim = a.nTargetDim;
  int* d_TargetMagArray = buffers.Get<int>(kTargetMag);
  int* d_TargetMatrix = buffers.Get<int>(kTargetMatrix);
  int nRefCount = a.nRefCount;
  int nRefDim = a.nRefDim;
  int* d_RefMatrix = buffers.Get<int>(kRefMatrix);
  float* d_TCMatrix = buffers.Get<float>(kTCMatrix);
  int Offset = 0;
  int TCMatrixPitch = pitch;
  float* d_MaxTCValue = nullptr;
  int* d_MaxTCIndex = nullptr;

  const bool sparse = format == Format::kSparse;
  KernelLaunch tanimoto;
  tanimoto.name = sparse ? "TCMatrixKernel" : "IntTCMatrixKernel";
  tanimoto.entry = sparse ? module.tc_matrix_kernel : module.int_tc_matrix_kernel;
  tanimoto.grid = kBatchRows;
  tanimoto.block = sparse ? kSparseThreads : kIntThreads;
  // The candidate row is staged whole, however many entries it has.
  tanimoto.shared_bytes = static_cast<std::size_t>(nRefDim) * 4;
  tanimoto.args = {&nTargetCount,   &nTargetRealCount, &nTargetDim,   &d_TargetMagArray,
                   &d_TargetMatrix, &nRefCount,        &nRefDim,      &d_RefMatrix,
                   &d_TCMatrix,     &Offset,           &TCMatrixPitch};

  KernelLaunch exclude;
  exclude.name = "ExcludeSelf";
  exclude.entry = module.exclude_self;
  exclude.grid = 1;
  exclude.block = kExcludeThreads;
  exclude.args = {&nTargetRealCount, &d_TCMatrix, &Offset, &TCMatrixPitch};

  KernelLaunch reduce;
  reduce.name = "GetMaxTCKernel";
  reduce.entry = module.get_max_tc_kernel;
  reduce.grid = kBatchRows;
  reduce.block = kMaxThreads;
  reduce.args = {&nTargetRealCount, &d_MaxTCValue, &d_MaxTCIndex, &d_TCMatrix, &TCMatrixPitch};

  for (std::int64_t b = 0; b < batches; ++b) {
    if (context.cancel != nullptr && context.cancel->load(std::memory_order_relaxed)) {
      context.error = "comparison cancelled";
      return kCompareCancelled;
    }
    Offset = static_cast<int>(b * kBatchRows);
    if (a.progress != nullptr)
      a.progress->store(static_cast<std::int32_t>(b + 1), std::memory_order_relaxed);

    const int rows = Offset + kBatchRows < nRefCount ? kBatchRows : nRefCount - Offset;
    if (DeviceStatus status =
            runtime.CopyToSymbol(module.const_mag_array, a.candidate_mags + Offset,
                                 static_cast<std::size_t>(rows) * 4, 0);
        !status.Ok()) {
      context.error = "could not copy the magnitudes of candidate batch " + std::to_string(b + 1) +
                      " to the device (" + status.text + ")";
      return kPipelineSymbolCopyFailed;
    }
    if (DeviceStatus status = runtime.Launch(tanimoto); !status.Ok()) return device_error(status);
    if (DeviceStatus status = runtime.Synchronize(); !status.Ok()) return device_error(status);
    if (a.self_comparison != 0) {
      if (DeviceStatus status = runtime.Launch(exclude); !status.Ok()) return device_error(status);
      if (DeviceStatus status = runtime.Synchronize(); !status.Ok()) return device_error(status);
    }
    d_MaxTCValue = buffers.Get<float>(kMaxValue) + Offset;
    d_MaxTCIndex = buffers.Get<int>(kMaxIndex) + Offset;
    // No wait: the next batch's constant copy queues behind the reduction.
    if (DeviceStatus status = runtime.Launch(reduce); !status.Ok()) return device_error(status);
  }
  if (DeviceStatus status = runtime.Synchronize(); !status.Ok()) return device_error(status);

  const Allocation hist_allocation{kTCHist, kHistBytes,
                                   sparse ? kPipelineAllocSparseHist : kPipelineAllocIntHist,
                                   "the partial histograms"};
  if (DeviceStatus status = buffers.Allocate(kTCHist, kHistBytes); !status.Ok())
    return alloc_error(hist_allocation, status);

  float* d_Data = buffers.Get<float>(kMaxValue);
  int* d_TCHist = buffers.Get<int>(kTCHist);
  int batch = static_cast<int>(HistBatch(nRefCount));
  KernelLaunch count;
  count.name = "ComputeTCHist";
  count.entry = module.compute_tc_hist;
  count.grid = kHistBlocks;
  count.block = kHistThreads;
  count.args = {&d_Data, &nRefCount, &d_TCHist, &batch};
  if (DeviceStatus status = runtime.Launch(count); !status.Ok()) return device_error(status);
  if (DeviceStatus status = runtime.Synchronize(); !status.Ok()) return device_error(status);

  int dim = kHistBlocks;
  int n = kHistStride;
  KernelLaunch add;
  add.name = "addByte";
  add.entry = module.add_byte;
  add.grid = 1;
  add.block = kAddByteThreads;
  add.args = {&d_TCHist, &dim, &n};
  if (DeviceStatus status = runtime.Launch(add); !status.Ok()) return device_error(status);
  if (DeviceStatus status = runtime.Synchronize(); !status.Ok()) return device_error(status);

  TCHist bins{};
  if (DeviceStatus status = runtime.CopyToHost(bins.data(), d_TCHist, sizeof(bins)); !status.Ok())
    return device_error(status);
  const std::size_t best_copy = static_cast<std::size_t>(nRefCount) * 4;
  if (context.best_tc != nullptr && best_copy > 0) {
    if (DeviceStatus status = runtime.CopyToHost(context.best_tc, d_Data, best_copy); !status.Ok())
      return device_error(status);
  }
  if (context.best_index != nullptr && best_copy > 0) {
    if (DeviceStatus status =
            runtime.CopyToHost(context.best_index, buffers.Get<int>(kMaxIndex), best_copy);
        !status.Ok())
      return device_error(status);
  }
  // The caller's histogram changes only on success.
  for (int k = 0; k < kHistBins; ++k) a.hist[k] = bins[static_cast<std::size_t>(k)];
  context.error.clear();
  return kCompareOk;
}

}  // namespace

int CompareSparseLibraries(PipelineContext& context, int nTargetCount, int nTargetRealCount,
                           int nTargetDim, const std::int32_t* target_mags,
                           const std::int32_t* target_matrix, int nRefCount, int candidate_count,
                           int nRefDim, const std::int32_t* candidate_mags,
                           const std::int32_t* candidate_matrix, int self_comparison,
                           std::int32_t* hist, std::atomic<std::int32_t>* progress) {
  (void)candidate_count;  // nRefCount carries the same value
  return Run(Format::kSparse, context,
             Args{nTargetCount, nTargetRealCount, nTargetDim, target_mags, target_matrix, nRefCount,
                  nRefDim, candidate_mags, candidate_matrix, self_comparison, hist, progress});
}

int CompareIntLibraries(PipelineContext& context, int nTargetCount, int nTargetRealCount,
                        int nTargetDim, const std::int32_t* target_mags,
                        const std::int32_t* target_matrix, int nRefCount, int candidate_count,
                        int nRefDim, const std::int32_t* candidate_mags,
                        const std::int32_t* candidate_matrix, int self_comparison,
                        std::int32_t* hist, std::atomic<std::int32_t>* progress) {
  (void)candidate_count;
  return Run(Format::kInt, context,
             Args{nTargetCount, nTargetRealCount, nTargetDim, target_mags, target_matrix, nRefCount,
                  nRefDim, candidate_mags, candidate_matrix, self_comparison, hist, progress});
}

}  // namespace tavrin::gpu
