// The checks a comparison must pass before it starts, in the order the user meets them, and
// the self-comparison test. Shared by the command line and the window.
#pragma once

#include <cstdint>
#include <string>

#include "engine/comparison.h"
#include "library/fingerprint_library.h"
#include "platform/texts.h"

namespace tavrin {

enum class CompareRefusal {
  kNone,
  kNotLoaded,    // a padded count or padded dimension of either library is 0
  kWrongFormat,  // either library's nFormat is not `magic`
  // A self-comparison was asked for, but the libraries are not potentially identical.
  kNotIdentical,
  // A self-comparison was asked for of potentially identical libraries whose fingerprints
  // differ (or stand in another order).
  kDifferentContents,
};

struct CompareReadiness {
  CompareRefusal refusal = CompareRefusal::kNone;
  std::string text;                    // the refusal's text; empty when kNone
  bool potentially_identical = false;  // meaningful when kNone
  // The library a refusal is about: the reference when it fails the test itself, else the
  // candidate; kNone for kNotIdentical and kDifferentContents, which are about the pair.
  Culprit culprit = Culprit::kNone;
};

// Potentially identical: candidate.nDim == reference.nDim and candidate.nPaddedCount ==
// reference.nCount (same words per compound, same compound count). Contents are not compared.
bool PotentiallyIdentical(const FingerprintLibrary& reference, const FingerprintLibrary& candidate);

enum class SameContents {
  kSame,
  kDifferent,
  // A library given by its shape only (counts, no arrays and no stored hash), as the library
  // set path checks before it streams the shards; it compares their hashes itself.
  kUnknown,
};

// Whether the two libraries hold the same fingerprints in the same order (their content
// hashes agree), as a self-comparison needs: leaving out compound i's match with reference i
// is only right when reference i is compound i.
SameContents SameFingerprints(const FingerprintLibrary& reference,
                              const FingerprintLibrary& candidate);

// Runs the loaded test, then the format test against `magic` (SPA_MAGIC or IFP_MAGIC), then
// the identity test.
CompareReadiness CheckCompareReady(const FingerprintLibrary& reference,
                                   const FingerprintLibrary& candidate, std::uint32_t magic);

}  // namespace tavrin
