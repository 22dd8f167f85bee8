// Searches on the host: each candidate's neighbours at or above a threshold, its k nearest, or
// both, exact, handed over in candidate order a chunk at a time while the next chunks run. The
// bit-sliced kernels and the group kernels count, each candidate keeps its own list, and the
// magnitude bounds and the count each candidate still needs skip what cannot enter.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "engine/host_engine_impl.h"
#include "engine/neighbours.h"
#include "engine/sliced_search.h"
#include "engine/tanimoto.h"

namespace tavrin::detail {

namespace {

// Hands the chunks' blocks to the sink in candidate order, one call at a time. A chunk starts
// only within `window` chunks of the next one due, so finished blocks waiting for their turn
// stay a few per thread however slow the sink is.
class OrderedDelivery {
 public:
  OrderedDelivery(const NeighbourSink& sink, std::int64_t window)
      : m_sink(sink), m_window(window) {}

  // Waits until chunk c may start; false once the search stops.
  bool MayStart(std::int64_t c) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_turn.wait(lock, [&] { return m_stopped || c < m_next + m_window; });
    return !m_stopped;
  }

  // Chunk c's block; delivers it and every block after it that is ready, unless another thread
  // is delivering already (it takes them in turn).
  void Done(std::int64_t c, NeighbourBlock&& block) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_ready.emplace(c, std::move(block));
    if (m_delivering) return;
    m_delivering = true;
    for (auto it = m_ready.find(m_next); !m_stopped && it != m_ready.end();
         it = m_ready.find(m_next)) {
      NeighbourBlock next = std::move(it->second);
      m_ready.erase(it);
      lock.unlock();
      const bool taken = m_sink(std::move(next));
      lock.lock();
      if (!taken) m_stopped = m_sink_stopped = true;
      ++m_next;
      m_turn.notify_all();
    }
    m_delivering = false;
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    m_turn.notify_all();
  }
  bool Stopped() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopped;
  }
  bool SinkStopped() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sink_stopped;
  }

 private:
  const NeighbourSink& m_sink;
  std::int64_t m_window;
  std::mutex m_mutex;
  std::condition_variable m_turn;
  std::map<std::int64_t, NeighbourBlock> m_ready;
  std::int64_t m_next = 0;
  bool m_delivering = false;
  bool m_stopped = false;
  bool m_sink_stopped = false;
};

// The candidates of one pass (a slice of 256, or a group of 8) on bitmaps: their lists, and the
// exact test every pair the kernels count goes through.
struct Lanes {
  NeighbourList* lists = nullptr;
  const std::int32_t* a = nullptr;  // magnitudes
  std::int32_t self[kSliceRefs] = {};
  const std::int32_t* ref_mag = nullptr;
  ThresholdCounts* thresholds = nullptr;
  std::int32_t bmin = 0;  // smallest magnitude of the references being counted

  // Whether references of magnitudes [blo, bhi] from index `lowest` on could still enter lane
  // l's list: reach the threshold, and go before the last kept of a full list.
  bool Needs(int l, std::int32_t blo, std::int32_t bhi, std::int32_t lowest) const {
    if (!thresholds->Reachable(a[l], blo, bhi)) return false;
    if (!lists[l].Full()) return true;
    const Neighbour& worst = lists[l].Worst();
    const Fraction bound = MagnitudeBound(a[l], blo, bhi);
    return FractionBeats(bound.c, bound.u, lowest, worst.c, worst.u, worst.j);
  }

  // The smallest count with which a reference of magnitude >= bmin, from index `lowest` on,
  // could enter lane l's list.
  int Threshold(int l, std::int32_t b, std::int32_t lowest) const {
    int thr = thresholds->At(a[l], b);
    if (lists[l].Full()) {
      const Neighbour& worst = lists[l].Worst();
      thr = std::max(thr, CountToEnter(worst.c, worst.u, a[l], b, lowest > worst.j));
    }
    return std::min(thr, kNoCount);
  }

  // Lane l's pair with reference j: kept if it passes; the lane's new threshold when that rose.
  int Offer(int l, int c, std::int32_t j) {
    if (j == self[l]) return -1;
    // Magnitudes are bit counts: only two empty compounds have no union (Tc 0.0, held as 0/1).
    const std::int32_t u = std::max(a[l] + ref_mag[j] - c, 1);
    NeighbourList& list = lists[l];
    // Most pairs a full list is offered do not go before its last: tell that in integers, the
    // same order as the float Tc's, before any division.
    if (list.Full()) {
      const Neighbour& worst = list.Worst();
      if (!FractionBeats(c, u, j, worst.c, worst.u, worst.j)) return -1;
    }
    const float tc = FractionTc(c, u);
    if (!thresholds->Passes(tc)) return -1;
    if (!list.Offer({tc, j, c, u})) return -1;
    return Threshold(l, bmin, j + 1);
  }
  static int OfferFromKernel(void* context, int lane, int count, std::int32_t j) {
    return static_cast<Lanes*>(context)->Offer(lane, count, j);
  }
};

// One search over one block of a comparison.
class Search {
 public:
  Search(const CompareRequest& request, const SearchQuery& query, ThresholdCounts& thresholds,
         const KernelEntry& kernel, bool prune, std::atomic<std::int64_t>* pairs_counted)
      : m_request(request),
        m_query(query),
        m_kernel(kernel),
        m_prune(prune),
        m_pairs_counted(pairs_counted),
        m_thresholds(thresholds) {
    m_index.exclude_self = request.exclude_self;
    m_index.self_shift = request.candidate_offset - request.reference_offset;
    m_index.nref = request.reference.nCount;
    m_index.reference_base = static_cast<std::int32_t>(request.reference_offset);
  }

  // No view: the definition, or no references at all.
  void SetViews(const ReferenceView* refs, const CandidateView* cands) {
    m_refs = refs;
    m_cands = cands;
  }

  // The neighbours of candidates [first, last) as a block.
  NeighbourBlock Chunk(std::int32_t first, std::int32_t last) {
    // Kept from chunk to chunk: the lists' memory is reused, not faulted in again.
    std::vector<NeighbourList>& lists = m_lists;
    if (lists.size() < static_cast<std::size_t>(last - first)) {
      lists.resize(static_cast<std::size_t>(last - first));
    }
    for (NeighbourList& list : lists) list.Reset(m_query.k);
    if (m_request.reference.nCount == 0) {
      // Nothing to find.
    } else if (m_refs == nullptr) {
      DefinedChunk(first, last, lists.data());
    } else if (m_kernel.sliced != nullptr) {
      for (std::int32_t b0 = first; b0 < last; b0 += kSliceRefs) {
        SlicedBlock(b0, std::min(kSliceRefs, last - b0), lists.data() + (b0 - first));
      }
    } else {
      GroupChunk(first, last, lists.data());
    }
    const auto n = static_cast<std::size_t>(last - first);
    std::size_t pairs = 0;
    for (std::size_t r = 0; r < n; ++r) {
      lists[r].Sort();
      pairs += lists[r].Kept().size();
    }
    NeighbourBlock block;
    block.first = m_request.candidate_offset + first;
    block.offsets.reserve(n + 1);
    block.reference.reserve(pairs);
    block.tc.reserve(pairs);
    block.offsets.push_back(0);
    for (std::size_t r = 0; r < n; ++r) {
      for (const Neighbour& kept : lists[r].Kept()) {
        block.reference.push_back(m_index.Global(kept.j));
        block.tc.push_back(kept.tc);
      }
      block.offsets.push_back(block.reference.size());
    }
    return block;
  }

 private:
  // Libraries without bitmaps: every pair as defined.
  void DefinedChunk(std::int32_t first, std::int32_t last, NeighbourList* lists) {
    const FingerprintLibrary& ref = m_request.reference;
    const FingerprintLibrary& cand = m_request.candidate;
    for (std::int32_t i = first; i < last; ++i) {
      const std::int32_t a = cand.pMagArray[i];
      const std::int32_t self = m_index.SelfOf(i);
      for (std::int32_t j = 0; j < ref.nCount; ++j) {
        if (j == self) continue;
        const float tc = Tanimoto(a, ref.pMagArray[j], DefinedCommon(ref, j, cand, i));
        if (m_thresholds.Passes(tc)) lists[i - first].Offer({tc, j, 0, 1});
      }
    }
  }

  Lanes LanesOf(std::int32_t first, std::int32_t count, NeighbourList* lists) {
    Lanes lanes;
    lanes.lists = lists;
    lanes.a = m_cands->mag + first;
    lanes.ref_mag = m_refs->refs.mag;
    lanes.thresholds = &m_thresholds;
    for (std::int32_t l = 0; l < count; ++l) lanes.self[l] = m_index.SelfOf(first + l);
    return lanes;
  }

  // Visits reference steps of `step` outward from the one holding magnitude `middle` while
  // some lane may still need them (references in ascending magnitude), else all in order.
  // visit(begin, end) counts one step; needs(l, blo, bhi, lowest) as Lanes::Needs.
  template <class Visit>
  void Outward(std::int32_t step, std::int32_t middle, const Lanes& lanes, std::int32_t count,
               Visit&& visit) {
    const std::int32_t nref = m_refs->count;
    const std::int32_t* mag = m_refs->refs.mag;
    const std::int32_t nsteps = (nref + step - 1) / step;
    if (!m_refs->sorted) {
      for (std::int32_t t = 0; t < nsteps; ++t) visit(t * step, std::min(nref, (t + 1) * step));
      return;
    }
    const auto split = static_cast<std::int32_t>(std::lower_bound(mag, mag + nref, middle) - mag);
    std::int32_t up = std::min(split / step, nsteps - 1);
    std::int32_t down = up - 1;
    // Above a lane's magnitude the bound only falls with the step, below it too: once no lane
    // can use the next step on one side, none can use any further one.
    auto done = [&](std::int32_t b, bool above, std::int32_t lowest) {
      if (!m_prune) return false;
      for (std::int32_t l = 0; l < count; ++l) {
        const bool beyond = above ? b >= lanes.a[l] : b <= lanes.a[l];
        if (!beyond || lanes.Needs(l, b, b, lowest)) return false;
      }
      return true;
    };
    while (up < nsteps || down >= 0) {
      if (up < nsteps) {
        const std::int32_t base = up * step;
        if (done(mag[base], true, base)) {
          up = nsteps;
        } else {
          visit(base, std::min(nref, base + step));
          ++up;
        }
      }
      if (down >= 0) {
        const std::int32_t end = std::min(nref, (down + 1) * step);
        // Lower steps hold smaller indices: a tie there still enters.
        if (done(mag[end - 1], false, 0)) {
          down = -1;
        } else {
          visit(down * step, end);
          --down;
        }
      }
    }
  }

  // Up to 256 candidates from `first` against the bit-sliced references.
  void SlicedBlock(std::int32_t first, std::int32_t count, NeighbourList* lists) {
    const ReferenceView& view = *m_refs;
    const SlicedRefs refs{reinterpret_cast<const std::uint8_t*>(view.refs.sliced),
                          view.refs.mag,
                          view.refs.slice_min_mag,
                          view.positions,
                          view.position_start,
                          view.count,
                          view.refs.slice_refs};
    m_slice.Make(m_kernel.sliced->slice, m_cands->words, m_cands->stride, view.refs.nwords,
                 m_cands->mag, first, count);
    const SlicedCandidates cands = m_slice.Lanes();
    Lanes lanes = LanesOf(first, count, lists);
    SearchLanes search;
    search.offer = &Lanes::OfferFromKernel;
    search.context = &lanes;
    const bool bounded = m_prune && view.sorted;
    std::uint8_t listed[kSliceRefs];
    std::int64_t counted = 0;
    Outward(
        refs.width, m_slice.mag[count / 2], lanes, count, [&](std::int32_t base, std::int32_t end) {
          const std::int32_t t = base / refs.width;
          lanes.bmin = refs.slice_min_mag[t];
          int n = 0;
          std::int64_t rows = 0;
          for (int l = 0; l < kSliceRefs; ++l) {
            const bool need =
                l < count && (!bounded || lanes.Needs(l, refs.mag[base], refs.mag[end - 1], base));
            const int thr = need ? lanes.Threshold(l, lanes.bmin, base) : kNoCount;
            search.thr[l] = static_cast<std::int16_t>(thr);
            if (thr >= kNoCount) continue;
            listed[n++] = static_cast<std::uint8_t>(l);
            rows += m_slice.Rows(l) + kUnitRows;
          }
          if (n == 0) return;
          if (CountAlongReferences(refs, t, rows)) {
            m_kernel.sliced->search_per_reference(refs, t, cands, search);
            counted += std::int64_t{count} * (end - base);
          } else {
            m_kernel.sliced->search_per_candidate(refs, t, cands, listed, n, search);
            counted += std::int64_t{n} * (end - base);
          }
        });
    if (m_pairs_counted != nullptr) m_pairs_counted->fetch_add(counted, std::memory_order_relaxed);
  }

  // Candidates [first, last) in groups of kGroup against the references in steps of 256,
  // counted by the group kernel.
  void GroupChunk(std::int32_t first, std::int32_t last, NeighbourList* lists) {
    const ReferenceView& view = *m_refs;
    const CountFn count_pairs = m_kernel.counts != nullptr ? m_kernel.counts : &ScalarCounts;
    auto group = std::make_unique<KernelGroup>();  // 17 KB: not on the stack
    std::vector<std::int32_t> counts(static_cast<std::size_t>(kGroup) * kCountStride);
    for (std::int32_t g0 = first; g0 < last; g0 += kGroup) {
      const int n = std::min<int>(kGroup, last - g0);
      for (int k = 0; k < kGroup; ++k) {
        // Lanes past the last candidate repeat it; nothing of theirs is read.
        const std::int32_t i = std::min(g0 + k, last - 1);
        const std::uint32_t* row = m_cands->words + static_cast<std::size_t>(i) * m_cands->stride;
        for (int w = 0; w < view.refs.nwords; ++w) group->words[w * kGroup + k] = row[w];
        group->mag[k] = m_cands->mag[i];
      }
      Lanes lanes = LanesOf(g0, n, lists + (g0 - first));
      const std::int32_t amin = *std::min_element(lanes.a, lanes.a + n);
      Outward(kSliceRefs, amin, lanes, n, [&](std::int32_t begin, std::int32_t end) {
        bool need[kGroup] = {};
        bool any = false;
        for (int k = 0; k < n; ++k) {
          need[k] = !m_prune || !view.sorted ||
                    lanes.Needs(k, view.refs.mag[begin], view.refs.mag[end - 1], begin);
          any = any || need[k];
        }
        if (!any) return;
        count_pairs(view.refs, *group, begin, end, counts.data());
        lanes.bmin = *std::min_element(view.refs.mag + begin, view.refs.mag + end);
        for (int k = 0; k < n; ++k) {
          if (!need[k]) continue;
          int thr = lanes.Threshold(k, lanes.bmin, begin);
          const std::int32_t* c = counts.data() + k * kCountStride;
          for (std::int32_t j = begin; j < end && thr < kNoCount; ++j) {
            if (c[j - begin] < thr) continue;
            const int raised = lanes.Offer(k, c[j - begin], j);
            if (raised >= 0) thr = raised;
          }
        }
      });
    }
  }

  const CompareRequest& m_request;
  const SearchQuery& m_query;
  const KernelEntry& m_kernel;
  bool m_prune;
  std::atomic<std::int64_t>* m_pairs_counted;
  ThresholdCounts& m_thresholds;
  BlockIndex m_index;
  const ReferenceView* m_refs = nullptr;
  const CandidateView* m_cands = nullptr;
  CandidateSlice m_slice;
  std::vector<NeighbourList> m_lists;
};

}  // namespace

CompareResult HostEngine::SearchChecked(const CompareRequest& request, const SearchQuery& query,
                                        const NeighbourSink& sink) {
  const FingerprintLibrary& ref = request.reference;
  const FingerprintLibrary& cand = request.candidate;
  const int threads = ThreadCount(request.threads);
  std::shared_ptr<const ReferenceView> view;
  CandidateView cands;
  Plan plan = Plan::kDefinition;
  if (ref.nCount > 0 && cand.nCount > 0) {
    view = ReferenceFor(request, threads);
    plan = view->plan;
    if (plan == Plan::kBitmap) plan = MakeCandidateView(*view, cand, threads, m_allocate, cands);
    if (plan == Plan::kOutOfMemory) {
      return Failed(CompareCode::kOutOfMemory,
                    "not enough memory to prepare the libraries for the search");
    }
  }
  const bool sliced = plan == Plan::kBitmap && m_kernel.sliced != nullptr;
  const std::int32_t chunk = sliced ? kSlicedChunk : kChunk;
  // A few blocks per thread may wait for their turn.
  OrderedDelivery delivery(sink, 2 * std::int64_t{threads});
  std::atomic<bool> halt{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> out_of_memory{false};
  ThresholdCounts thresholds(query.has_threshold, query.threshold);
  // Searches hold a chunk's working memory: one per thread at a time, kept for the next chunk.
  std::mutex pool_mutex;
  std::vector<std::unique_ptr<Search>> pool;
  auto take = [&] {
    std::lock_guard<std::mutex> lock(pool_mutex);
    if (pool.empty()) {
      auto made =
          std::make_unique<Search>(request, query, thresholds, m_kernel, m_prune, m_pairs_counted);
      made->SetViews(plan == Plan::kBitmap ? view.get() : nullptr, &cands);
      return made;
    }
    std::unique_ptr<Search> search = std::move(pool.back());
    pool.pop_back();
    return search;
  };
  ParallelCandidates(request, chunk, threads, &halt, [&](std::int32_t first, std::int32_t last) {
    if (request.cancel != nullptr && request.cancel->load()) {
      cancelled = halt = true;
      delivery.Stop();
      return;
    }
    const std::int64_t c = first / chunk;
    if (!delivery.MayStart(c)) {
      halt = true;
      return;
    }
    try {
      std::unique_ptr<Search> search = take();
      NeighbourBlock block = search->Chunk(first, last);
      {
        std::lock_guard<std::mutex> lock(pool_mutex);
        pool.push_back(std::move(search));
      }
      delivery.Done(c, std::move(block));
    } catch (const std::bad_alloc&) {
      out_of_memory = halt = true;
      delivery.Stop();
    }
    if (delivery.Stopped()) halt = true;
  });
  CompareResult result;
  if (out_of_memory) {
    result = Failed(CompareCode::kOutOfMemory, "not enough memory for the search's results");
  } else if (delivery.SinkStopped()) {
    result = Failed(CompareCode::kSinkStopped, "the search stopped: its results were not taken");
  } else if (cancelled || (request.cancel != nullptr && request.cancel->load() && halt)) {
    result = Failed(CompareCode::kCancelled, "the search was cancelled");
  } else {
    result.code = CompareCode::kOk;
  }
  result.notes = std::move(m_notes);
  m_notes.clear();
  return result;
}

}  // namespace tavrin::detail
