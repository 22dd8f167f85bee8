#include "engine/comparison.h"

#include <climits>
#include <cstddef>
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
  const FingerprintLibrary& ref = request.reference;
  const FingerprintLibrary& cand = request.candidate;
  if (PairCheck check = CheckComparablePair(ref, cand); !check.status.ok()) {
    return Refusal(CompareCode::kBadLibrary, std::move(check.status.message),
                   check.side == PairSide::kReference   ? Culprit::kReference
                   : check.side == PairSide::kCandidate ? Culprit::kCandidate
                                                        : Culprit::kNone);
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
  CompareResult result = CompareChecked(request);
  const auto n = static_cast<std::size_t>(cand.nCount);
  if (result.code == CompareCode::kOk &&
      (result.best_tc.size() != n || result.best_index.size() != n)) {
    return Refusal(CompareCode::kEngineFault,
                   "the " + Name() + " engine returned " + std::to_string(result.best_tc.size()) +
                       " best matches for " + std::to_string(n) + " candidates");
  }
  return result;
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

}  // namespace tavrin
