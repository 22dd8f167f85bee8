#include "engine/comparison.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "engine/tanimoto.h"
#include "library/library_check.h"

namespace tavrin {

namespace {

CompareResult Refusal(CompareCode code, std::string message, Culprit culprit = Culprit::kNone) {
  CompareResult result;
  result.code = code;
  result.message = std::move(message);
  result.culprit = culprit;
  return result;
}

// Why `request` cannot be compared safely, or nothing.
std::optional<CompareResult> CheckRequest(const CompareRequest& request) {
  const FingerprintLibrary& ref = request.reference;
  if (PairCheck check = CheckComparablePair(ref, request.candidate); !check.status.ok()) {
    return Refusal(CompareCode::kBadLibrary, std::move(check.status.message), check.culprit);
  }
  if (request.reference_offset < 0 || request.candidate_offset < 0 ||
      request.reference_offset + ref.nCount > INT32_MAX) {
    return Refusal(CompareCode::kBadLibrary,
                   "the block's global indices lie outside 0.." + std::to_string(INT32_MAX));
  }
  if (request.prepared != nullptr && !request.prepared->Of(ref)) {
    return Refusal(CompareCode::kBadLibrary,
                   "the prepared reference library is not the request's reference library",
                   Culprit::kReference);
  }
  return std::nullopt;
}

}  // namespace

bool PreparedReference::Of(const FingerprintLibrary& library) const {
  return library.pMatrix == m_library.pMatrix && library.pMagArray == m_library.pMagArray &&
         library.nCount == m_library.nCount && library.nPaddedCount == m_library.nPaddedCount &&
         library.nDim == m_library.nDim && library.nPaddedDim == m_library.nPaddedDim &&
         library.nFormat == m_library.nFormat;
}

std::shared_ptr<const PreparedReference> ComparisonEngine::Prepare(
    const FingerprintLibrary& /*reference*/, int /*threads*/) {
  return nullptr;
}

CompareResult ComparisonEngine::CompareBlock(const CompareRequest& request) {
  if (std::optional<CompareResult> refused = CheckRequest(request)) return std::move(*refused);
  CompareResult result = CompareChecked(request);
  const auto n = static_cast<std::size_t>(request.candidate.nCount);
  if (result.code == CompareCode::kOk &&
      (result.best_tc.size() != n || result.best_index.size() != n)) {
    return Refusal(CompareCode::kEngineFault,
                   "the " + Name() + " engine returned " + std::to_string(result.best_tc.size()) +
                       " best matches for " + std::to_string(n) + " candidates");
  }
  return result;
}

CompareResult ComparisonEngine::SearchBlock(const CompareRequest& request, const SearchQuery& query,
                                            const NeighbourSink& sink) {
  if (std::optional<CompareResult> refused = CheckRequest(request)) return std::move(*refused);
  if (query.k < 0 || (query.k == 0 && !query.has_threshold) ||
      (query.has_threshold && std::isnan(query.threshold))) {
    return Refusal(CompareCode::kBadRequest,
                   "a search needs a number of neighbours above 0, a threshold, or both");
  }
  if (!SupportsSearch()) {
    return Refusal(CompareCode::kBadRequest,
                   "the " + Name() +
                       " engine does not search for nearest neighbours or by threshold; the "
                       "host engine does");
  }
  // Each block on its way: the next candidates in order, rows that add up.
  const std::int64_t end = request.candidate_offset + request.candidate.nCount;
  std::int64_t next = request.candidate_offset;
  std::string fault;
  auto checked = [&](NeighbourBlock&& block) {
    const std::vector<std::uint64_t>& rows = block.offsets;
    const auto count = static_cast<std::int64_t>(rows.size()) - 1;
    if (block.first != next || count < 1 || block.first + count > end || rows.front() != 0 ||
        !std::is_sorted(rows.begin(), rows.end()) || block.reference.size() != rows.back() ||
        block.tc.size() != rows.back()) {
      fault = "the " + Name() +
              " engine handed over a malformed block of neighbours at candidate " +
              std::to_string(next);
      return false;
    }
    next += count;
    return sink(std::move(block));
  };
  CompareResult result = SearchChecked(request, query, checked);
  if (!fault.empty()) return Refusal(CompareCode::kEngineFault, fault);
  if (result.code == CompareCode::kOk && next != end) {
    return Refusal(CompareCode::kEngineFault,
                   "the " + Name() + " engine handed over the neighbours of " +
                       std::to_string(next - request.candidate_offset) + " of " +
                       std::to_string(request.candidate.nCount) + " candidates");
  }
  return result;
}

CompareResult ComparisonEngine::SearchChecked(const CompareRequest& /*request*/,
                                              const SearchQuery& /*query*/,
                                              const NeighbourSink& /*sink*/) {
  return Refusal(CompareCode::kBadRequest, "the " + Name() + " engine does not search");
}

CompareResult ComparisonEngine::Compare(const CompareRequest& request) {
  CompareResult result = CompareBlock(request);
  if (result.code == CompareCode::kOk) result.hist = HistogramOf(result.best_tc);
  return result;
}

TCHist HistogramOf(const std::vector<float>& best_tc) {
  TCHist hist{};
  for (const float v : best_tc) {
    const int bin = HistogramBin(v);
    if (bin >= 0) ++hist[static_cast<std::size_t>(bin)];
  }
  return hist;
}

namespace {

// Smallest non-negative float v with HistogramBin(v) >= k: a search over the bit patterns,
// which order like the values for non-negative floats.
float LowestOfBin(int k) {
  std::uint32_t low = 0;                                    // 0.0f: bin 0
  std::uint32_t high = std::bit_cast<std::uint32_t>(2.0f);  // beyond every bin
  while (low < high) {
    const std::uint32_t mid = low + (high - low) / 2;
    const int bin = HistogramBin(std::bit_cast<float>(mid));
    if (bin < 0 || bin >= k) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return std::bit_cast<float>(low);
}

}  // namespace

const BinEdges& HistogramBinEdges() {
  static const BinEdges edges = [] {
    BinEdges e{};
    for (int k = 0; k < kHistBins; ++k) e[static_cast<std::size_t>(k)] = LowestOfBin(k);
    e[kHistBins] = 1.0f;
    return e;
  }();
  return edges;
}

void MergeBest(CompareResult& into, const CompareResult& part) {
  for (std::size_t i = 0; i < into.best_tc.size() && i < part.best_tc.size(); ++i) {
    const std::int32_t j = part.best_index[i];
    if (TakesOver(part.best_tc[i], j, into.best_tc[i], into.best_index[i])) {
      into.best_tc[i] = part.best_tc[i];
      into.best_index[i] = j;
    }
  }
  into.notes.insert(into.notes.end(), part.notes.begin(), part.notes.end());
}

bool MergeNeighbours(NeighbourBlock& into, const NeighbourBlock& part, const SearchQuery& query) {
  if (part.first != into.first || part.offsets.size() != into.offsets.size()) return false;
  NeighbourBlock merged;
  merged.first = into.first;
  merged.offsets.reserve(into.offsets.size());
  merged.offsets.push_back(0);
  merged.reference.reserve(into.reference.size() + part.reference.size());
  merged.tc.reserve(merged.reference.capacity());
  for (std::size_t r = 0; r + 1 < into.offsets.size(); ++r) {
    std::uint64_t x = into.offsets[r];
    std::uint64_t y = part.offsets[r];
    std::uint64_t kept = 0;
    const auto limit = query.k > 0 ? static_cast<std::uint64_t>(query.k) : UINT64_MAX;
    while ((x < into.offsets[r + 1] || y < part.offsets[r + 1]) && kept < limit) {
      const bool from_part = x == into.offsets[r + 1] ||
                             (y < part.offsets[r + 1] && TakesOver(part.tc[y], part.reference[y],
                                                                   into.tc[x], into.reference[x]));
      const NeighbourBlock& from = from_part ? part : into;
      std::uint64_t& at = from_part ? y : x;
      merged.reference.push_back(from.reference[at]);
      merged.tc.push_back(from.tc[at]);
      ++at;
      ++kept;
    }
    merged.offsets.push_back(merged.reference.size());
  }
  into = std::move(merged);
  return true;
}

}  // namespace tavrin
