// A library record as a successful load leaves it, with counts and format only (no arrays):
// enough for the checks and the window, which never read the words.
#pragma once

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

}  // namespace tavrin
