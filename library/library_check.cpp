#include "library/library_check.h"

#include <string>

namespace tavrin {

namespace {

Status Bad(std::string message) {
  return Status::Error(ErrorKind::kBadInput, std::move(message));
}

// A sparse row is read up to its magnitude: more than the row holds would run past it.
Status CheckSparseRows(const FingerprintLibrary& lib, const char* role) {
  for (std::int32_t j = 0; j < lib.nCount; ++j) {
    if (lib.pMagArray[j] > lib.nDim) {
      return Bad(std::string(role) + " library, compound " + std::to_string(j) + " lists " +
                 std::to_string(lib.pMagArray[j]) + " positions but its rows hold " +
                 std::to_string(lib.nDim));
    }
  }
  return Status::Ok();
}

}  // namespace

Status CheckLibraryShape(const FingerprintLibrary& lib, const char* role) {
  const std::string name = std::string(role) + " library";
  if (!lib.Loaded()) return Bad(name + " is not loaded");
  if (lib.nFormat != static_cast<std::int32_t>(SPA_MAGIC) &&
      lib.nFormat != static_cast<std::int32_t>(IFP_MAGIC)) {
    return Bad(name + " has an unknown format");
  }
  if (lib.nCount < 0 || lib.nDim < 0 || lib.nPaddedCount < lib.nCount ||
      lib.nPaddedDim < lib.nDim) {
    return Bad(name + " has inconsistent counts (" + std::to_string(lib.nCount) + " compounds, " +
               std::to_string(lib.nDim) + " entries each)");
  }
  if (lib.nPaddedCount > 0 && (lib.pMagArray == nullptr || lib.pMatrix == nullptr)) {
    return Bad(name + " has no data");
  }
  return Status::Ok();
}

PairCheck CheckComparablePair(const FingerprintLibrary& reference,
                              const FingerprintLibrary& candidate) {
  if (Status s = CheckLibraryShape(reference, "reference"); !s.ok()) {
    return {std::move(s), Culprit::kReference};
  }
  if (Status s = CheckLibraryShape(candidate, "candidate"); !s.ok()) {
    return {std::move(s), Culprit::kCandidate};
  }
  if (reference.nFormat != candidate.nFormat) {
    return {Bad(std::string("the reference library is in ") +
                FormatName(static_cast<std::uint32_t>(reference.nFormat)) +
                " format but the candidate library in " +
                FormatName(static_cast<std::uint32_t>(candidate.nFormat))),
            Culprit::kNone};
  }
  if (reference.nFormat == static_cast<std::int32_t>(SPA_MAGIC)) {
    if (Status s = CheckSparseRows(reference, "reference"); !s.ok()) {
      return {std::move(s), Culprit::kReference};
    }
    if (Status s = CheckSparseRows(candidate, "candidate"); !s.ok()) {
      return {std::move(s), Culprit::kCandidate};
    }
  } else if (reference.nCount > 0 && candidate.nCount > 0 &&
             reference.nDim > candidate.nPaddedDim) {
    return {Bad("the reference library has " + std::to_string(reference.nDim) +
                " words per compound but the candidate library only " +
                std::to_string(candidate.nPaddedDim)),
            Culprit::kNone};
  }
  return {};
}

}  // namespace tavrin
