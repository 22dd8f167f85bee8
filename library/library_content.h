// What a loaded library's words must say, whatever its layout: what every indexer writes,
// checked by the loader in one pass, and a hash of the fingerprints that tells two libraries
// holding the same compounds in the same order (a reference and a candidate made from one
// Unity file) from two that merely have the same shape.
#pragma once

#include <cstdint>
#include <string>

#include "library/fingerprint_library.h"
#include "platform/status.h"

namespace tavrin {

// The dimension an indexer writes: a .spa library has at most 992 positions per compound (its
// largest magnitude), a .ifp library always 31 words. An empty string when `dim` is one, else
// why not, for the user.
std::string DimensionProblem(std::uint32_t magic, std::int32_t dim);

struct LibraryContent {
  // kBadInput, naming the first compound (in library order, from 0) that breaks a rule:
  //   every magnitude lies in 0..992;
  //   .ifp: each magnitude is the number of set bits of its compound's nDim words;
  //   .spa: each magnitude is at most nDim, and the compound's first `magnitude` entries are
  //         strictly ascending positions within 0..991 (entries past it are not looked at).
  Status status;
  // Of the compounds in library order: their magnitudes and the words (.ifp) or positions
  // (.spa) that carry them. The same for a reference and a candidate of one library, different
  // (but for a 2^-64 chance) for any other content or order. 0 only when not computed.
  std::uint64_t hash = 0;
  // The compounds' share of `hash`. The shares of the pieces of a library, each checked with
  // the global index of its first compound, add up to the whole library's (LibraryHash).
  std::uint64_t compounds = 0;
};

// Checks `lib` (loaded in either format, laid out for `role`) and hashes it, on up to
// `threads` threads (0 = one per core) for a large library. Reads every magnitude and matrix
// word once. `first_index`: the global index of its first compound when it is one piece of a
// larger library.
LibraryContent CheckLibraryContent(const FingerprintLibrary& lib, LibraryRole role, int threads = 0,
                                   std::int64_t first_index = 0);

// The hash of a library of `count` compounds in `format` from its compounds' share.
std::uint64_t LibraryHash(std::int64_t count, std::uint32_t format, std::uint64_t compounds);

// The content hash of `lib`: the one the loader stored, else computed now (a library assembled
// by hand). 0 for a library that breaks the rules above or has no arrays to look at.
std::uint64_t ContentHash(const FingerprintLibrary& lib, LibraryRole role);

}  // namespace tavrin
