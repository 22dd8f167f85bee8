// The host engine: turns the libraries into bitmaps when they keep the format's promises (else
// compares them pair by pair exactly as defined), and runs a kernel over chunks of candidates
// on all cores, with an exact magnitude-bound search.
#include "engine/host_engine.h"

#include <memory>
#include <new>
#include <string>

#include "engine/host_engine_impl.h"

namespace tavrin {

namespace detail {

namespace {

SliceFn SliceOf(const KernelEntry& kernel) {
  return kernel.sliced != nullptr ? kernel.sliced->slice : nullptr;
}

CompareResult Failed(CompareCode code, std::string message) {
  CompareResult result;
  result.code = code;
  result.message = std::move(message);
  return result;
}

}  // namespace

CompareResult HostEngine::CompareChecked(const CompareRequest& request) {
  CompareResult result;
  const FingerprintLibrary& ref = request.reference;
  const FingerprintLibrary& cand = request.candidate;
  const std::int32_t ncand = cand.nCount;
  try {
    result.best_tc.assign(static_cast<std::size_t>(ncand), 0.0f);
    result.best_index.assign(static_cast<std::size_t>(ncand), -1);
  } catch (const std::bad_alloc&) {
    return Failed(CompareCode::kOutOfMemory,
                  "not enough memory for the results of " + std::to_string(ncand) + " candidates");
  }
  BlockIndex index;
  index.exclude_self = request.exclude_self;
  index.self_shift = request.candidate_offset - request.reference_offset;
  index.nref = ref.nCount;
  index.reference_base = static_cast<std::int32_t>(request.reference_offset);

  result.notes = std::move(m_notes);
  m_notes.clear();
  bool finished = true;
  if (ref.nCount > 0 && ncand > 0) {
    const int threads = ThreadCount(request.threads);
    const ReferenceView refs = MakeReferenceView(ref, SliceOf(m_kernel), threads, m_allocate);
    CandidateView cands;
    Plan plan = refs.plan;
    if (plan == Plan::kBitmap) plan = MakeCandidateView(refs, cand, threads, m_allocate, cands);
    if (plan == Plan::kOutOfMemory) {
      return Failed(CompareCode::kOutOfMemory,
                    "not enough memory to prepare the libraries for comparison");
    }
    if (plan == Plan::kBitmap) {
      const std::int32_t chunk = m_kernel.sliced != nullptr ? kSlicedChunk : kChunk;
      finished =
          ParallelCandidates(request, chunk, threads, [&](std::int32_t first, std::int32_t last) {
            RunBitmapChunk(refs, cands, first, last, index, result);
          });
    } else {
      finished =
          ParallelCandidates(request, kChunk, threads, [&](std::int32_t first, std::int32_t last) {
            RunDefinitionChunk(request, first, last, index, result);
          });
    }
  } else if (ncand > 0 && request.progress != nullptr) {
    request.progress->store(static_cast<std::int32_t>(
        (request.candidate_offset + ncand + kCandidateBatch - 1) / kCandidateBatch));
  }
  if (!finished) return Failed(CompareCode::kCancelled, "the comparison was cancelled");
  result.code = CompareCode::kOk;
  return result;
}

}  // namespace detail

std::unique_ptr<ComparisonEngine> MakeHostEngine(const HostEngineOptions& options,
                                                 std::string* error) {
  const std::vector<detail::KernelEntry>& table =
      options.kernels != nullptr ? *options.kernels : detail::BuiltInKernels();
  const std::string& wanted = options.kernel;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const detail::KernelEntry& k = table[i];
    if (!wanted.empty() && wanted != k.name) continue;
    if (!k.runnable()) {
      if (wanted.empty()) continue;
      if (error != nullptr) *error = "kernel \"" + wanted + "\" does not run on this processor";
      return nullptr;
    }
    // Checked here, before any comparison is timed.
    auto engine = std::make_unique<detail::HostEngine>(table, i, options);
    engine->CheckKernel();
    return engine;
  }
  if (error != nullptr) {
    std::string known;
    for (const detail::KernelEntry& k : table) {
      known += (known.empty() ? "" : ", ") + std::string(k.name);
    }
    *error = "unknown kernel \"" + wanted + "\" (known: " + known + ")";
  }
  return nullptr;
}

}  // namespace tavrin
