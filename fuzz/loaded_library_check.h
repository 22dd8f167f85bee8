// Checks a library as the loader left it against the bytes of the file it was loaded from.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "library/fingerprint_library.h"
#include "library/library_file.h"
#include "library/loader.h"

namespace tavrin::fuzz {

// Word `index` of the payload (MagArray, then Matrix).
inline std::int32_t FileWord(std::string_view file, std::size_t index) {
  std::uint32_t v = 0;
  std::memcpy(&v, file.data() + kMagArrayOffset + 4 * index, 4);
  return static_cast<std::int32_t>(v);
}

inline DecodedLibraryHeader FileHeader(std::string_view file) {
  return DecodeLibraryHeader(
      std::span(reinterpret_cast<const unsigned char*>(file.data()), file.size()));
}

// A loaded library holds the file's header counts, sizes padded for its role, every
// magnitude and matrix entry of the file in its role's layout, and zeros in every slot the
// file does not fill.
inline void CheckLoadedFromFile(const FingerprintLibrary& lib, LibraryRole role,
                                std::uint32_t magic, std::string_view file) {
  const DecodedLibraryHeader header = FileHeader(file);
  FUZZ_CHECK(header.Complete());
  FUZZ_CHECK(lib.nFormat == static_cast<std::int32_t>(magic));
  const std::int32_t n = header.fields.nCount;
  const std::int32_t dim = header.fields.nDim;
  FUZZ_CHECK(lib.nCount == n && lib.nDim == dim);
  FUZZ_CHECK(static_cast<std::uint64_t>(ExpectedLibraryFileLength(n, dim)) == file.size());
  const bool reference = role == ROLE_REFERENCE;
  FUZZ_CHECK(lib.nPaddedCount == (reference ? PadTo16(n) : n));
  FUZZ_CHECK(lib.nPaddedDim == (reference ? dim : PadTo16(dim)));
  FUZZ_CHECK(n >= 0 && dim >= 0 && lib.nPaddedCount >= n);
  // A candidate of no compounds may declare any nDim; its padded width then need not fit an
  // int32 (and no row exists to pad).
  FUZZ_CHECK(lib.nPaddedDim >= dim || (!reference && n == 0));
  FUZZ_CHECK(lib.pMagArray != nullptr || lib.nPaddedCount == 0);
  FUZZ_CHECK(lib.pMatrix != nullptr || lib.MatrixEntries() == 0);
  for (std::int32_t i = 0; i < lib.nPaddedCount; ++i) {
    const std::int32_t want = i < n ? FileWord(file, static_cast<std::size_t>(i)) : 0;
    FUZZ_CHECK(lib.pMagArray[i] == want);
  }
  const std::size_t rows = reference ? static_cast<std::size_t>(lib.nPaddedDim)
                                     : static_cast<std::size_t>(lib.nPaddedCount);
  const std::size_t cols = reference ? static_cast<std::size_t>(lib.nPaddedCount)
                                     : static_cast<std::size_t>(lib.nPaddedDim);
  const std::size_t file_cols =
      reference ? static_cast<std::size_t>(n) : static_cast<std::size_t>(dim);
  for (std::size_t r = 0; cols > 0 && r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      const std::int32_t want =
          c < file_cols ? FileWord(file, static_cast<std::size_t>(n) + r * file_cols + c) : 0;
      FUZZ_CHECK(lib.pMatrix[r * cols + c] == want);
    }
  }
}

// A library cleared by a failed check: nothing loaded, no counts.
inline void CheckCleared(const FingerprintLibrary& lib) {
  FUZZ_CHECK(!lib.Loaded());
  FUZZ_CHECK(lib.nCount == 0 && lib.nDim == 0);
}

}  // namespace tavrin::fuzz
