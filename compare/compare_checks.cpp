#include "compare/compare_checks.h"

#include "library/library_content.h"

namespace tavrin {

bool PotentiallyIdentical(const FingerprintLibrary& reference,
                          const FingerprintLibrary& candidate) {
  return candidate.nDim == reference.nDim && candidate.nPaddedCount == reference.nCount;
}

SameContents SameFingerprints(const FingerprintLibrary& reference,
                              const FingerprintLibrary& candidate) {
  const auto shape_only = [](const FingerprintLibrary& lib) {
    return lib.content_hash == 0 && lib.pMagArray == nullptr;
  };
  if (shape_only(reference) || shape_only(candidate)) return SameContents::kUnknown;
  const std::uint64_t hash = ContentHash(reference, ROLE_REFERENCE);
  return hash != 0 && hash == ContentHash(candidate, ROLE_CANDIDATE) ? SameContents::kSame
                                                                     : SameContents::kDifferent;
}

CompareReadiness CheckCompareReady(const FingerprintLibrary& reference,
                                   const FingerprintLibrary& candidate, std::uint32_t magic) {
  CompareReadiness ready;
  if (candidate.nPaddedDim == 0 || reference.nPaddedDim == 0 || candidate.nPaddedCount == 0 ||
      reference.nPaddedCount == 0) {
    ready.refusal = CompareRefusal::kNotLoaded;
    ready.text = kNotLoadedText;
    ready.culprit = reference.nPaddedCount == 0 || reference.nPaddedDim == 0 ? Culprit::kReference
                                                                             : Culprit::kCandidate;
    return ready;
  }
  const auto want = static_cast<std::int32_t>(magic);
  if (reference.nFormat != want || candidate.nFormat != want) {
    ready.refusal = CompareRefusal::kWrongFormat;
    ready.text = magic == SPA_MAGIC ? kNotSparseText : kNotCompressedText;
    ready.culprit = reference.nFormat != want ? Culprit::kReference : Culprit::kCandidate;
    return ready;
  }
  ready.potentially_identical = PotentiallyIdentical(reference, candidate);
  return ready;
}

}  // namespace tavrin
