// The host engine: turns the libraries into bitmaps when they keep the format's promises (else
// compares them pair by pair exactly as defined), and runs a kernel over chunks of candidates
// on all cores, with an exact magnitude-bound search.
#include "engine/host_engine.h"

#include <memory>
#include <new>
#include <string>
#include <utility>

#include "engine/host_engine_impl.h"
#include "library/library_check.h"

namespace tavrin {

namespace detail {

namespace {

SliceFn SliceOf(const KernelEntry& kernel) {
  return kernel.sliced != nullptr ? kernel.sliced->slice : nullptr;
}

// References per slice the kernel reads; 0 for a group kernel.
std::int32_t SliceWidthOf(const KernelEntry& kernel) {
  return kernel.sliced != nullptr ? kernel.sliced->width : 0;
}

// The reference views a host engine made ahead of the blocks.
class HostReference final : public PreparedReference {
 public:
  HostReference(const FingerprintLibrary& library, std::int32_t slice_width, ReferenceView view)
      : PreparedReference(library), m_slice_width(slice_width), m_view(std::move(view)) {}
  // Made for a bit-sliced kernel of this width (the bit-sliced copy) or, with 0, for a group
  // kernel (the bitmaps).
  std::int32_t SliceWidth() const { return m_slice_width; }
  const ReferenceView& View() const { return m_view; }

 private:
  std::int32_t m_slice_width;
  ReferenceView m_view;
};

}  // namespace

ReferenceView HostEngine::MakeView(const FingerprintLibrary& reference, int threads) const {
  if (m_references_prepared != nullptr) m_references_prepared->fetch_add(1);
  return MakeReferenceView(reference, SliceOf(m_kernel), SliceWidthOf(m_kernel), threads,
                           m_allocate);
}

std::shared_ptr<const PreparedReference> HostEngine::Prepare(const FingerprintLibrary& reference,
                                                             int threads) {
  // The reference half of the pair check: nothing that would read outside the arrays.
  if (reference.nCount <= 0 || !CheckComparablePair(reference, reference).status.ok()) {
    return nullptr;
  }
  ReferenceView view = MakeView(reference, ThreadCount(threads));
  if (view.plan == Plan::kOutOfMemory) return nullptr;
  return std::make_shared<const HostReference>(reference, SliceWidthOf(m_kernel), std::move(view));
}

std::shared_ptr<const ReferenceView> HostEngine::ReferenceFor(const CompareRequest& request,
                                                              int threads) const {
  const auto* made = dynamic_cast<const HostReference*>(request.prepared.get());
  if (made != nullptr && made->SliceWidth() == SliceWidthOf(m_kernel)) {
    // Shares the handle's ownership: the view lives as long as the prepared reference.
    return {request.prepared, &made->View()};
  }
  return std::make_shared<const ReferenceView>(MakeView(request.reference, threads));
}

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
    const std::shared_ptr<const ReferenceView> view = ReferenceFor(request, threads);
    const ReferenceView& refs = *view;
    CandidateView cands;
    Plan plan = refs.plan;
    if (plan == Plan::kBitmap) plan = MakeCandidateView(refs, cand, threads, m_allocate, cands);
    if (plan == Plan::kOutOfMemory) {
      return Failed(CompareCode::kOutOfMemory,
                    "not enough memory to prepare the libraries for comparison");
    }
    if (plan == Plan::kBitmap) {
      const bool sliced = m_kernel.sliced != nullptr;
      finished = ParallelCandidates(
          request, sliced ? kSlicedChunk : kChunk, threads, request.cancel,
          [&](std::int32_t first, std::int32_t last) {
            RunBitmapChunk(refs, cands, first, last, index, result);
          },
          sliced ? kSlicedTailChunk : 0);
    } else {
      finished = ParallelCandidates(request, kChunk, threads, request.cancel,
                                    [&](std::int32_t first, std::int32_t last) {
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
