// One loaded library, laid out for the comparison engines exactly as the device pipeline
// uploads it. The record is a value: copying it shares the (immutable once loaded) arrays,
// so a running comparison keeps its libraries alive while the window loads new ones.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "library/library_format.h"

namespace tavrin {

// 64-byte aligned, zero-filled int32 array; null on allocation failure (no exception).
std::shared_ptr<std::int32_t[]> AllocateZeroedInt32(std::size_t entries);

struct FingerprintLibrary {
  std::int32_t nCount = 0;        // compounds in the file
  std::int32_t nPaddedCount = 0;  // reference: PadTo16(nCount); candidate: nCount
  std::int32_t nPaddedDim = 0;    // reference: nDim; candidate: PadTo16(nDim)
  std::int32_t nDim = 0;          // 32-bit entries per compound in the file
  // nPaddedCount magnitudes; entries from nCount on are 0.
  std::shared_ptr<std::int32_t[]> pMagArray;
  // Reference: dimension-major, word w of compound i at [w * nPaddedCount + i].
  // Candidate: compound-major, word w of compound i at [i * nPaddedDim + w].
  // Slots that the file does not fill are 0.
  std::shared_ptr<std::int32_t[]> pMatrix;
  std::int32_t nFormat = 0;  // 0 = not loaded, SPA_MAGIC or IFP_MAGIC
  // Hash of the fingerprints in library order (library_content.h), the same for a reference
  // and a candidate of one library; set by the loader, 0 = not computed.
  std::uint64_t content_hash = 0;

  bool Loaded() const { return nFormat != 0; }
  // Entries of pMatrix: nPaddedCount * nPaddedDim for either role.
  std::size_t MatrixEntries() const {
    return static_cast<std::size_t>(nPaddedCount) * static_cast<std::size_t>(nPaddedDim);
  }
};

// Sets the counts of a library of `count` compounds with `dim` entries each, padded for the
// device as `role` needs: a reference's compound count and a candidate's row length are raised
// to multiples of 16 (the other stays as it is).
inline void SetLibraryShape(FingerprintLibrary& lib, LibraryRole role, std::int32_t count,
                            std::int32_t dim) {
  const bool reference = role == ROLE_REFERENCE;
  lib.nCount = count;
  lib.nDim = dim;
  lib.nPaddedCount = reference ? PadTo16(count) : count;
  lib.nPaddedDim = reference ? dim : PadTo16(dim);
}

// The 31 packed words (bit k at value 2^(k % 32) of word k / 32) of compound i of a loaded
// library, either format, laid out for `role`.
inline void DecodeCompoundWords(const FingerprintLibrary& lib, LibraryRole role, std::size_t i,
                                std::uint32_t* words) {
  const bool reference = role == ROLE_REFERENCE;
  const bool packed = lib.nFormat == static_cast<std::int32_t>(IFP_MAGIC);
  const auto entries = static_cast<std::size_t>(packed ? std::min(lib.nDim, FP_WORDS)
                                                       : std::min(lib.nDim, lib.pMagArray[i]));
  for (std::size_t w = 0; w < static_cast<std::size_t>(FP_WORDS); ++w) words[w] = 0;
  for (std::size_t s = 0; s < entries; ++s) {
    const std::int32_t value =
        reference ? lib.pMatrix[s * lib.nPaddedCount + i] : lib.pMatrix[i * lib.nPaddedDim + s];
    if (packed) {
      words[s] = static_cast<std::uint32_t>(value);
    } else if (value >= 0 && value < FP_BITS) {
      words[value / 32] |= std::uint32_t{1} << (value % 32);
    }
  }
}

}  // namespace tavrin
