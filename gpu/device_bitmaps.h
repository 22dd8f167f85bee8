// Libraries as the best-match kernel takes them: 31-word bitmaps with exact magnitudes.
// Compressed libraries are used in place; sparse ones are turned into bitmaps on the host
// (less to send than their positions).
#pragma once

#include <optional>
#include <string>

#include "gpu/pipeline.h"
#include "library/fingerprint_library.h"

namespace tavrin::gpu {

struct BitmapPair {
  DeviceBitmaps reference;
  DeviceBitmaps candidate;
};

// Both libraries as bitmaps when they keep the format's promises: sparse positions strictly
// ascending within 0..991, at most 31 reference words per compressed compound, and every
// magnitude equal to the number of bits that take part (for compressed libraries: in the
// reference's words). Then Tc is the same as defined and the kernel's exact comparison holds.
// Otherwise nullopt with the reason in `why` (the classic pipeline compares such libraries).
// `threads` host threads check and convert.
std::optional<BitmapPair> MakeDeviceBitmaps(const FingerprintLibrary& reference,
                                            const FingerprintLibrary& candidate, int threads,
                                            std::string* why);

}  // namespace tavrin::gpu
