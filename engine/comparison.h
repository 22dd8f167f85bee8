// One comparison interface for every engine (host SIMD, CUDA). A comparison finds, for every
// candidate compound i, M(i) = max over reference compounds j < reference.nCount of
// Tc(i, j) (with Tc(i, j) taken as 0.0 when exclude_self is set and i and j have the same
// global index), and counts M(i) into the 100-bin histogram by HistogramBin().
//
// A request may be one block of a larger comparison: its libraries are then slices of the
// whole, and the offsets give the global index of each slice's first compound. Engines
// return per-candidate best matches with global reference indices; MergeBest() folds blocks
// of references together exactly, and HistogramOf() counts the final values, so a comparison
// cut into blocks gives the same bins, values and indices as the whole.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "library/fingerprint_library.h"

namespace tavrin {

using TCHist = std::array<std::int32_t, 100>;

// Candidates per progress step; the window's progress bar counts batches of this size.
inline constexpr int kCandidateBatch = 128;

// How a comparison ended. The numbers are what the window shows as "Error code: %d": 1 is
// success, 0 and 2..9 are the device pipeline's own failures (a constant-memory copy, then the
// device allocations in the order the pipeline makes them).
enum class CompareCode : std::int32_t {
  kSymbolCopyFailed = 0,  // candidate magnitudes -> constant memory
  kOk = 1,
  kAllocReferenceMags = 2,
  kAllocReferenceMatrix = 3,
  kAllocCandidateMatrix = 4,
  kAllocTcMatrix = 5,
  kAllocBestIndex = 6,
  kAllocBestValue = 7,
  kAllocSparseHist = 8,
  kAllocIntHist = 9,
  kCancelled = 10,
  kOutOfMemory = 11,
  kBadLibrary = 12,
  kNoDevice = 13,
  kDeviceError = 14,  // a device copy, launch or wait failed
  kEngineFault = 15,  // an engine's result does not fit its request (a fault in the engine)
  kBadRequest = 16,   // a search that asks for nothing, or one the engine does not run
  kSinkStopped = 17,  // the receiver of a search's results asked to stop (its output failed)
};

// The number a user sees for `code`.
inline int CodeNumber(CompareCode code) {
  return static_cast<int>(code);
}

// A reference library as one engine made it ready (bitmaps, a bit-sliced copy, row lists: what
// a block would otherwise build from it), made once to serve many candidate blocks. It holds
// the library's arrays; immutable, so blocks on any thread may share it.
class PreparedReference {
 public:
  explicit PreparedReference(FingerprintLibrary library) : m_library(std::move(library)) {}
  virtual ~PreparedReference() = default;
  const FingerprintLibrary& Library() const { return m_library; }
  // Whether it was made from `library`: the same arrays and shape.
  bool Of(const FingerprintLibrary& library) const;

 private:
  FingerprintLibrary m_library;
};

struct CompareRequest {
  FingerprintLibrary reference;  // shares the arrays; the engine only reads them
  FingerprintLibrary candidate;
  // Global index of the first reference and the first candidate of this block.
  std::int64_t reference_offset = 0;
  std::int64_t candidate_offset = 0;
  bool exclude_self = false;
  int threads = 0;  // 0 = all cores
  // Written by the engine: the 1-based global number of the batch of 128 candidates under way.
  std::atomic<std::int32_t>* progress = nullptr;
  // Polled by the engine; set to stop early with CompareCode::kCancelled.
  const std::atomic<bool>* cancel = nullptr;
  // Prepare() of this engine on `reference`, or null (the block prepares the reference for
  // itself). One another engine made is ignored; one made from another library is refused.
  std::shared_ptr<const PreparedReference> prepared;
};

struct CompareResult {
  CompareCode code = CompareCode::kSymbolCopyFailed;
  std::string message;  // set when code != CompareCode::kOk
  Culprit culprit = Culprit::kNone;
  // For the user even on success, e.g. a kernel that failed its start-up check was replaced.
  std::vector<std::string> notes;
  TCHist hist{};  // filled by Compare(), not by CompareBlock()
  // Per candidate of the block in library order: best Tc and the global reference index that
  // gave it (ties: the smallest index; -1 when the block has no reference).
  std::vector<float> best_tc;
  std::vector<std::int32_t> best_index;
};

// What a search keeps of each candidate's pairs (i, j): those with Tc(i, j) >= threshold (the
// float Tc the histogram uses, against the float threshold) when has_threshold, at most the
// first k in rank when k > 0 (k larger than the library: all of them). Rank: Tc descending,
// equal Tc to the smaller reference index (the best-match tie rule), so k = 1 is the best
// match. exclude_self leaves out a candidate's pair with its own global index altogether.
struct SearchQuery {
  std::int32_t k = 0;  // 0: no limit; at least one of k > 0 or has_threshold
  bool has_threshold = false;
  float threshold = 0.0f;
};

// The neighbours of consecutive candidates, in compressed rows: candidate first + r has the
// pairs offsets[r] .. offsets[r + 1] - 1, best first.
struct NeighbourBlock {
  std::int64_t first = 0;               // global index of its first candidate
  std::vector<std::uint64_t> offsets;   // candidates + 1 entries, from 0
  std::vector<std::int32_t> reference;  // global reference indices
  std::vector<float> tc;
};

// Takes a search's blocks in candidate order, one call at a time; false stops the search
// (e.g. the output could not be written).
using NeighbourSink = std::function<bool(NeighbourBlock&&)>;

class ComparisonEngine {
 public:
  virtual ~ComparisonEngine() = default;
  virtual std::string Name() const = 0;    // "host" or "cuda"
  virtual std::string Detail() const = 0;  // e.g. "avx2, 2 threads" or the device name
  virtual std::string Kernel() const = 0;  // host: the SIMD kernel; cuda: the device's name
  virtual int Threads() const = 0;         // host threads the engine runs on

  // The best matches of one block; `hist` stays empty. Checks the request for every engine
  // (both libraries loaded in one format and safe to read, the offsets within 32-bit indices;
  // kBadLibrary naming the culprit otherwise), runs the engine's CompareChecked(), and checks
  // that a successful result has one best match per candidate (kEngineFault otherwise).
  CompareResult CompareBlock(const CompareRequest& request);

  // CompareBlock() and, on success, the histogram of its best values.
  CompareResult Compare(const CompareRequest& request);

  // `reference` made ready once for many blocks (on `threads` threads, 0 = all cores), for
  // their requests to carry. Null when the engine prepares nothing, or the library cannot be
  // (its blocks then say why); the default prepares nothing.
  virtual std::shared_ptr<const PreparedReference> Prepare(const FingerprintLibrary& reference,
                                                           int threads = 0);

  // Whether SearchBlock() runs on this engine.
  virtual bool SupportsSearch() const { return false; }

  // The neighbours of every candidate of one block as `query` asks, exact, handed to `sink` in
  // candidate order a block of candidates at a time (a few hundred; never the whole result at
  // once, so results can stream to a file of any size). Checks the request as CompareBlock()
  // does, refuses with kBadRequest a query that asks for nothing (k < 0, or k = 0 without a
  // threshold, or a NaN threshold) and an engine without searches, and checks each block on its
  // way (kEngineFault when one is out of order or malformed). A sink that returns false ends
  // the search with kSinkStopped; cancel and progress work as in CompareBlock(). The result
  // carries code, message and notes only.
  CompareResult SearchBlock(const CompareRequest& request, const SearchQuery& query,
                            const NeighbourSink& sink);

 protected:
  // The engine's own block, on a request CompareBlock() has checked.
  virtual CompareResult CompareChecked(const CompareRequest& request) = 0;
  // The engine's own search, on a request and query SearchBlock() has checked; called only
  // when SupportsSearch().
  virtual CompareResult SearchChecked(const CompareRequest& request, const SearchQuery& query,
                                      const NeighbourSink& sink);
};

// Counts each value into bin HistogramBin(v); values outside every bin are not counted.
TCHist HistogramOf(const std::vector<float>& best_tc);

// The true edges of the bins: bin k holds exactly the values v with edges[k] <= v <
// edges[k + 1], edges[k] being the smallest float that HistogramBin() puts in bin k or above
// (about k / 99.0001, not k / 100). edges[100] is 1.0, the largest Tc, so the last bin is
// [edges[99], 1] and holds only Tc = 1 (np.histogram's closed last bin gives the same counts).
using BinEdges = std::array<float, 101>;
const BinEdges& HistogramBinEdges();

// Folds `part` into `into`, two results for the same candidates against different
// references: per candidate the higher Tc wins, equal values go to the smaller global
// reference index, and an index of -1 (no reference seen) loses to any other.
void MergeBest(CompareResult& into, const CompareResult& part);

// Folds `part` into `into`, the neighbours of the same candidates against another block of
// references (a library set's reference chunks): per candidate the two rows merged in rank and
// cut to query.k. False, with `into` unchanged, when the blocks are not of the same candidates.
bool MergeNeighbours(NeighbourBlock& into, const NeighbourBlock& part, const SearchQuery& query);

}  // namespace tavrin
