// The words front ends use for a comparison the checks refused, and for a self-comparison
// question, so the command line and the Python module say the same.
#pragma once

#include <string>

#include "compare/compare_checks.h"
#include "library/fingerprint_library.h"

namespace tavrin {

// The check's own text, or for --exclude-self on libraries that are not potentially
// identical, or of the same shape but other fingerprints, why that is refused with the
// libraries' shapes.
std::string RefusalText(const CompareReadiness& ready, const FingerprintLibrary& reference,
                        const FingerprintLibrary& candidate);

// Why --exclude-self is refused for two libraries of the same shape (`shape`'s counts) whose
// fingerprints differ.
std::string DifferentContentsRefusal(const FingerprintLibrary& shape);

// The note for potentially identical libraries compared without excluding self-matches.
std::string PotentiallyIdenticalNote();

}  // namespace tavrin
