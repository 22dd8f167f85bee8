// Test libraries in memory: from fingerprints through the product's builder
// (library/library_builder.h), or from raw rows laid out as the loader lays out a file's
// words, including rows that break the format's promises (which the builder cannot make).
#pragma once

#include <bitset>
#include <cstdint>
#include <random>
#include <vector>

#include "library/fingerprint_library.h"

namespace tavrin::test {

using Fingerprint = std::bitset<FP_BITS>;

// One compound as a library file stores it: its row entries (set-bit positions for the
// sparse format, 32-bit words for the compressed one) and its magnitude.
struct RawCompound {
  std::vector<std::int32_t> entries;
  std::int32_t magnitude = 0;
};

// Ascending positions (sparse) or 31 words (compressed), magnitude = bit count.
RawCompound ToRaw(const Fingerprint& fp, std::uint32_t format);
std::vector<RawCompound> ToRaw(const std::vector<Fingerprint>& fps, std::uint32_t format);

// Row of `dim` entries: the compound's entries, zero-filled (entries past dim dropped).
std::vector<std::int32_t> Row(const RawCompound& compound, std::int32_t dim);

// dim < 0: the longest entry list (sparse) or 31 (compressed).
FingerprintLibrary BuildLibrary(const std::vector<RawCompound>& compounds, std::uint32_t format,
                                LibraryRole role, std::int32_t dim = -1);
// The fingerprints in the order given, by the product's builder; throws when it fails.
FingerprintLibrary BuildLibrary(const std::vector<Fingerprint>& fps, std::uint32_t format,
                                LibraryRole role);

// Fingerprints with each bit set with probability `density`.
std::vector<Fingerprint> RandomFingerprints(std::size_t count, double density, std::mt19937& rng);

// A library of related chemistry: `families` random prototypes of varying density, each
// member a prototype with a few bits flipped, some members exact duplicates of others, a few
// empty compounds; stable-sorted by magnitude like an indexed file.
std::vector<Fingerprint> RelatedFingerprints(std::size_t count, std::size_t families,
                                             std::mt19937& rng);

// Stable sort by bit count, as the indexers order a library.
void SortByMagnitude(std::vector<Fingerprint>& fps);

}  // namespace tavrin::test
