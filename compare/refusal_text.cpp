#include "compare/refusal_text.h"

namespace tavrin {

namespace {

std::string Shape(const FingerprintLibrary& lib) {
  return std::to_string(lib.nCount) + " compounds of " + std::to_string(lib.nDim) + " entries";
}

}  // namespace

std::string RefusalText(const CompareReadiness& ready, const FingerprintLibrary& reference,
                        const FingerprintLibrary& candidate) {
  if (ready.refusal == CompareRefusal::kDifferentContents)
    return DifferentContentsRefusal(reference);
  if (ready.refusal != CompareRefusal::kNotIdentical) return ready.text;
  return "--exclude-self refused: the libraries are not potentially identical (reference: " +
         Shape(reference) + "; candidate: " + Shape(candidate) +
         "), and leaving out the diagonal of two different libraries would drop real matches";
}

std::string DifferentContentsRefusal(const FingerprintLibrary& shape) {
  return "--exclude-self refused: the two libraries have the same shape (" + Shape(shape) +
         ") but not the same fingerprints in the same order, and leaving out each compound's "
         "match with the reference of its own number would drop real matches. Compare them "
         "without --exclude-self.";
}

std::string PotentiallyIdenticalNote() {
  return "note: the reference library and candidate library are potentially identical (same "
         "compound count and entries per compound); each compound's match with itself is "
         "counted. Add --exclude-self for a self-comparison.";
}

}  // namespace tavrin
