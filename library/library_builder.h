// Builds a loaded FingerprintLibrary from fingerprints held in memory, with no file between:
// the same counts, padding, zero slots and matrix layout that indexing the fingerprints and
// loading the file would give, for either format (SPA_MAGIC, IFP_MAGIC) and either role.
//
// Fingerprints come in one of three forms, each compound-major, compound i being the i-th:
//   words:     31 uint32 per compound, bit k in word k / 32 at value 2^(k % 32);
//   bits:      992 bytes per compound, byte k being bit k (0 or 1);
//   positions: the set-bit numbers (0..991) of compound i are positions[offsets[i] ..
//              offsets[i + 1]), in any order (a number given twice sets its bit once).
// Magnitudes are counted from the bits. The arrays are only read during the call.
//
// Compounds keep the order given unless options.order asks for library order. The comparison
// engines expect library order (ascending magnitude), which a file always has: a library built
// in another order is laid out correctly but is not what a file could hold.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "library/fingerprint_library.h"
#include "platform/status.h"

namespace tavrin {

enum class CompoundOrder {
  kAsGiven,      // compound i of the input is compound i of the library
  kByMagnitude,  // library order: ascending magnitude, equal magnitudes in input order
};

struct LibraryBuildOptions {
  CompoundOrder order = CompoundOrder::kAsGiven;
};

struct LibraryBuildResult {
  // kInvalidArgument: a malformed input (its message says which compound and why), an
  // unknown format, or more than a library file of the format could hold (below 4 GiB);
  // kOutOfMemory: the arrays could not be obtained.
  Status status;
  FingerprintLibrary library;  // loaded (nFormat set) when status is ok, else empty
  // With CompoundOrder::kByMagnitude: entry j is the input index of library compound j.
  std::vector<std::uint32_t> order;
};

LibraryBuildResult BuildLibraryFromWords(std::span<const std::uint32_t> words, std::uint32_t format,
                                         LibraryRole role, const LibraryBuildOptions& options = {});
LibraryBuildResult BuildLibraryFromBits(std::span<const std::uint8_t> bits, std::uint32_t format,
                                        LibraryRole role, const LibraryBuildOptions& options = {});
LibraryBuildResult BuildLibraryFromPositions(std::span<const std::int64_t> offsets,
                                             std::span<const std::int32_t> positions,
                                             std::uint32_t format, LibraryRole role,
                                             const LibraryBuildOptions& options = {});

// The packed words of every compound of a loaded library (of `role`'s layout), compound-major,
// in library order: 31 per compound.
std::vector<std::uint32_t> LibraryWords(const FingerprintLibrary& lib, LibraryRole role);

// The same compounds, in the same order and format, laid out for the other role: a library
// indexed once serves as the reference and as the candidate. Its content hash carries over.
LibraryBuildResult TransposeLibrary(const FingerprintLibrary& lib, LibraryRole from);

}  // namespace tavrin
