// The library loader shared by the window's four Load commands and the command line. The
// file chooser belongs to the caller; this takes the chosen path.
#pragma once

#include <cstdint>
#include <string>

#include "library/fingerprint_library.h"
#include "platform/messages.h"

namespace tavrin {

enum class LoadOutcome {
  kOpenFailed,        // "cannot open indexed fingerprint": lib unchanged, no repaint
  kRejected,          // a check failed: lib cleared as the rules say
  kAllocationFailed,  // "Memory Allocation Failed!\n": header counts kept, nFormat 0
  kLoaded,
};

// Loads `path` into `lib` for the given magic (SPA_MAGIC or IFP_MAGIC) and role, with every
// check and message in the product's order, padding and zero-filled extra slots.
LoadOutcome LoadFingerprintLibrary(const std::string& path, std::uint32_t magic, LibraryRole role,
                                   FingerprintLibrary& lib, MessageSink& sink);

struct LibraryHeader {
  std::uint32_t nMagic = 0;
  std::uint8_t bReference = 0;
  std::int32_t nCount = 0;
  std::int32_t nDim = 0;
  std::uint64_t file_length = 0;
};

// Reads the 13-byte header only; false when the file cannot be opened or is shorter.
bool ReadLibraryHeader(const std::string& path, LibraryHeader& header);

}  // namespace tavrin
