// The host engine's class and what its source files share: the engine runs a block in
// host_engine.cpp, its best-match chunks in best_match.cpp and checks its kernel at start in
// startup_check.cpp; the kernel table is in cpu_kernels.cpp and the bitmaps in
// library_views.cpp. Internal to the engine.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/comparison.h"
#include "engine/host_engine.h"
#include "engine/host_kernels.h"
#include "engine/library_views.h"
#include "platform/parallel.h"

namespace tavrin::detail {

// Candidates per unit of parallel work: small enough to balance two cores on a few hundred
// candidates, large enough that a unit streams the references a few times only. The
// bit-sliced kernels take one slice of candidates at a time.
inline constexpr std::int32_t kChunk = 64;
inline constexpr std::int32_t kSlicedChunk = kSliceRefs;
// The bit-sliced kernels' last chunks, once two per thread are left: with pruning, blocks of the
// same size take very different times (magnitudes, how early a best is found), and a whole
// slice of candidates taken last can leave the other threads idle.
inline constexpr std::int32_t kSlicedTailChunk = 64;

// Where a block sits in the whole comparison: which reference a candidate must not be matched
// with, and the global index of the block's first reference.
struct BlockIndex {
  bool exclude_self = false;
  std::int64_t self_shift = 0;  // candidate i's own reference is i + self_shift in the block
  std::int32_t nref = 0;
  std::int32_t reference_base = 0;

  std::int32_t SelfOf(std::int32_t i) const {
    const std::int64_t j = i + self_shift;
    return exclude_self && j >= 0 && j < nref ? static_cast<std::int32_t>(j) : -1;
  }
  std::int32_t Global(std::int32_t j) const { return j < 0 ? -1 : reference_base + j; }
};

class HostEngine final : public ComparisonEngine {
 public:
  // kernels[chosen] runs; the ones after it are the fallbacks should it fail its check.
  HostEngine(std::vector<KernelEntry> kernels, std::size_t chosen, const HostEngineOptions& options)
      : m_kernels(std::move(kernels)),
        m_chosen(chosen),
        m_kernel(m_kernels[chosen]),
        m_threads(options.threads),
        m_prune(options.prune),
        m_pairs_counted(options.pairs_counted),
        m_references_prepared(options.references_prepared) {
    if (options.allocate) m_allocate = options.allocate;  // an empty one keeps the default
  }

  // The start-up check of the chosen kernel (run once per process and kernel): while a kernel
  // fails it, the next runnable one takes over; the first comparison's notes say which.
  void CheckKernel();

  std::string Name() const override { return "host"; }
  std::string Detail() const override {
    return std::string(m_kernel.name) + ", " + std::to_string(Threads()) +
           (Threads() == 1 ? " thread" : " threads") + (m_prune ? "" : ", no pruning");
  }
  std::string Kernel() const override { return m_kernel.name; }
  int Threads() const override { return ThreadsOrAll(m_threads); }
  std::shared_ptr<const PreparedReference> Prepare(const FingerprintLibrary& reference,
                                                   int threads) override;
  bool SupportsSearch() const override { return true; }

 protected:
  CompareResult CompareChecked(const CompareRequest& request) override;
  CompareResult SearchChecked(const CompareRequest& request, const SearchQuery& query,
                              const NeighbourSink& sink) override;

 private:
  int ThreadCount(int requested) const { return requested > 0 ? requested : Threads(); }
  // The reference as this engine's kernel reads it.
  ReferenceView MakeView(const FingerprintLibrary& reference, int threads) const;
  // The request's prepared reference when this engine made it for its kernel, else one made
  // for the block.
  std::shared_ptr<const ReferenceView> ReferenceFor(const CompareRequest& request,
                                                    int threads) const;

  void RunBitmapChunk(const ReferenceView& refs, const CandidateView& cands, std::int32_t first,
                      std::int32_t last, const BlockIndex& index, CompareResult& result) const;
  void RunDefinitionChunk(const CompareRequest& req, std::int32_t first, std::int32_t last,
                          const BlockIndex& index, CompareResult& result) const;

  std::vector<KernelEntry> m_kernels;
  std::size_t m_chosen;
  KernelEntry m_kernel;
  int m_threads;
  bool m_prune;
  std::vector<std::string> m_notes;
  std::atomic<std::int64_t>* m_pairs_counted;
  std::atomic<std::int64_t>* m_references_prepared;
  Allocator m_allocate = AllocateZeroedInt32;
};

// A result that failed with `code`.
inline CompareResult Failed(CompareCode code, std::string message) {
  CompareResult result;
  result.code = code;
  result.message = std::move(message);
  return result;
}

// Runs body(first, last) over the block's candidates in chunks on `threads` threads (the last
// ones of `tail` candidates, when given), advancing `progress` to the 1-based global batch of
// 128 under way. False when cancelled; `cancel` is polled between chunks (the request's, or one
// of the caller's).
template <class Body>
bool ParallelCandidates(const CompareRequest& req, std::int32_t chunk, int threads,
                        const std::atomic<bool>* cancel, Body&& body, std::int32_t tail = 0) {
  return ParallelChunks(
      req.candidate.nCount, chunk, threads, cancel,
      [&](std::int32_t first, std::int32_t last) {
        if (req.progress != nullptr) {
          const auto batch =
              static_cast<std::int32_t>((req.candidate_offset + first) / kCandidateBatch + 1);
          std::int32_t seen = req.progress->load();
          while (seen < batch && !req.progress->compare_exchange_weak(seen, batch)) {
          }
        }
        body(first, last);
      },
      tail);
}

}  // namespace tavrin::detail
