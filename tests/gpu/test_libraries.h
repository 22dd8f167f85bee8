// Fingerprint libraries built in memory for the GPU engine tests, and the comparison computed
// straight from its definition.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/comparison.h"
#include "library/fingerprint_library.h"

namespace tavrin::gpu_test {

using Fingerprint = std::array<std::uint32_t, FP_WORDS>;

int Magnitude(const Fingerprint& fp);

// `count` fingerprints whose densities spread from 0 to `max_density`; every 7th is a copy of
// an earlier one and every 11th is empty, so ties and 0/0 pairs occur.
std::vector<Fingerprint> RandomFingerprints(int count, std::uint32_t seed, double max_density);

// The bit strings of a Unity fingerprint text file: each record's '0'/'1' lines joined.
std::vector<Fingerprint> ReadUnityFingerprints(const std::string& path);

// Stable order by magnitude, as every library file holds its compounds.
void SortByMagnitude(std::vector<Fingerprint>& fps);

// A loaded-library record of `fps` (already in library order) in the SPA_MAGIC or IFP_MAGIC
// layout for the given role.
FingerprintLibrary MakeLibrary(const std::vector<Fingerprint>& fps, std::uint32_t format,
                               LibraryRole role);

// The comparison by its definition: best Tc per candidate (ties to the smallest reference
// index, 0.0 and -1 with no references), Tc(i, i) = 0.0 when exclude_self, binned.
CompareResult DefinitionCompare(const std::vector<Fingerprint>& reference,
                                const std::vector<Fingerprint>& candidate, bool exclude_self);

// A request over both fingerprint lists (each already in library order) in one format.
CompareRequest MakeRequest(const std::vector<Fingerprint>& reference,
                           const std::vector<Fingerprint>& candidate, std::uint32_t format,
                           bool exclude_self);

// `got` succeeded and equals `want` in every bin, best value and best index.
void ExpectSameResult(const CompareResult& got, const CompareResult& want);

}  // namespace tavrin::gpu_test
