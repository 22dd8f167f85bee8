// The library loader shared by the window's four Load commands and the command line. The
// file chooser belongs to the caller; this takes the chosen path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "library/fingerprint_library.h"
#include "library/library_file.h"
#include "platform/messages.h"

namespace tavrin {

enum class LoadOutcome {
  kOpenFailed,        // "cannot open indexed fingerprint": lib unchanged, no repaint
  kRejected,          // a check failed: counts and format cleared (see LoadFingerprintLibrary)
  kAllocationFailed,  // "Memory Allocation Failed!\n": header counts kept, nFormat 0
  kReadFailed,        // the file ended early or an I/O error struck while reading the arrays
  kLoaded,
};

// Whether the window repaints after a load: always, except when the file could not be opened.
constexpr bool RepaintAfter(LoadOutcome outcome) {
  return outcome != LoadOutcome::kOpenFailed;
}

// Hands out a zero-filled int32 array of `entries` entries, or null when it cannot.
using Int32ArrayAllocator = std::function<std::shared_ptr<std::int32_t[]>(std::size_t entries)>;

struct LoadOptions {
  Int32ArrayAllocator allocate = AllocateZeroedInt32;  // tests inject failures here
  int threads = 0;  // threads that read a large library at once; 0 = one per core
};

// Loads `path` into `lib` for the given magic (SPA_MAGIC or IFP_MAGIC) and role, with every
// check and message in the order below. Messages go to `sink` with `path` as their file.
//
// Checks, in order: open ("cannot open indexed fingerprint", lib untouched; a path that is not
// a regular file, such as a FIFO or a device, is refused so at once, with the reason, and never
// opened); magic ("File
// format does not comply with the standard of the program!"); kind, only when the magic is
// right (1 = reference, 0 = candidate: "This file is not a reference library" / "This file is
// not a candidate library"); exact length 13 + 4 * nCount * (nDim + 1) in 64 bits, which
// negative counts and files of 2^32 bytes or more fail ("File size is not correct. Please
// check the file format!", shown after a magic or kind message). A failed check clears lib:
// nFormat, nCount and nDim become 0 (and a reference's nPaddedDim); nPaddedCount and a
// candidate's nPaddedDim keep the values derived from the rejected header; arrays stay.
// A header that passes these but gives a dimension no indexer writes (DimensionProblem) is
// refused the same way, before anything is allocated.
//
// On success the old arrays are dropped, then both are obtained zero-filled:
//   reference: pMagArray PadTo16(nCount) entries; pMatrix nDim rows x PadTo16(nCount) words
//   candidate: pMagArray nCount entries;          pMatrix nCount rows x PadTo16(nDim) words
// Nothing is allocated before the length check passes, so a lying header cannot cause a huge
// allocation. A failed allocation says "Memory Allocation Failed!\n" and keeps the header's
// nCount and nDim with nFormat 0 (an array that was obtained stays). A file that ends early
// while reading (it shrank after the check) or an I/O error is reported and clears lib.
// Last, the words are checked in one pass (CheckLibraryContent): a library whose magnitudes
// or positions break the indexers' rules is refused (kRejected) with a message naming the
// first bad compound, its arrays dropped and lib cleared; a good one gets its content_hash.
LoadOutcome LoadFingerprintLibrary(const std::string& path, std::uint32_t magic, LibraryRole role,
                                   FingerprintLibrary& lib, MessageSink& sink);
LoadOutcome LoadFingerprintLibrary(const std::string& path, std::uint32_t magic, LibraryRole role,
                                   FingerprintLibrary& lib, MessageSink& sink,
                                   const LoadOptions& options);

}  // namespace tavrin
