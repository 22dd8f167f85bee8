// The one rule for whether loaded libraries can be compared without reading outside their
// arrays. The loader and the library builder produce libraries that pass it; the engines
// check it again because a request can be assembled by hand.
#pragma once

#include "library/fingerprint_library.h"
#include "platform/status.h"

namespace tavrin {

struct PairCheck {
  Status status;
  Culprit culprit = Culprit::kNone;  // which of the pair failed
};

// Loaded in a known format, counts and paddings consistent, arrays present. `role` names the
// library in the message ("reference").
Status CheckLibraryShape(const FingerprintLibrary& lib, const char* role);

// Both libraries pass CheckLibraryShape and share one format; sparse: no magnitude longer
// than its row; compressed: the reference's words fit in the candidate's padded row.
PairCheck CheckComparablePair(const FingerprintLibrary& reference,
                              const FingerprintLibrary& candidate);

}  // namespace tavrin
