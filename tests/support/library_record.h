// A library record as a successful load leaves it, with counts and format only (no arrays):
// enough for the checks and the window, which never read the words.
#pragma once

#include <cstddef>
#include <cstdint>

#include "library/fingerprint_library.h"
#include "library/library_format.h"

namespace tavrin {

inline FingerprintLibrary LibraryRecord(std::uint32_t format, LibraryRole role, std::int32_t count,
                                        std::int32_t dim) {
  FingerprintLibrary lib;
  SetLibraryShape(lib, role, count, dim);
  lib.nFormat = static_cast<std::int32_t>(format);
  return lib;
}

// The same record with zeroed arrays of its shape: compounds without bits, which an engine
// accepts (it checks that the arrays are there) and a fake engine never reads.
inline FingerprintLibrary ZeroedLibrary(std::uint32_t format, LibraryRole role, std::int32_t count,
                                        std::int32_t dim) {
  FingerprintLibrary lib = LibraryRecord(format, role, count, dim);
  lib.pMagArray = AllocateZeroedInt32(static_cast<std::size_t>(lib.nPaddedCount));
  lib.pMatrix = AllocateZeroedInt32(lib.MatrixEntries());
  return lib;
}

}  // namespace tavrin
