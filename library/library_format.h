// The two library file formats and their constants. A file is a 13-byte header, then
// MagArray and Matrix (library/library_file.h); reference files are dimension-major,
// candidate files compound-major.
#pragma once

#include <cstdint>

namespace tavrin {

inline constexpr std::uint32_t SPA_MAGIC = 0x19880515;  // sparse arrays of set-bit positions
inline constexpr std::uint32_t IFP_MAGIC = 0x19840925;  // 31 packed 32-bit words per compound

inline constexpr int FP_BITS = 992;
inline constexpr int FP_WORDS = 31;
inline constexpr int kHeaderBytes = 13;

enum LibraryRole { ROLE_REFERENCE = 1, ROLE_CANDIDATE = 0 };

// Which input of a comparison a refusal or failure is about, so front ends name the right file
// without reading words; kNone for the pair or for neither.
enum class Culprit { kNone, kReference, kCandidate };

// ((n + 15) / 16) * 16 with truncating division: 0 -> 0, 1..16 -> 16, 17 -> 32. Computed in
// 64 bits so a lying header cannot overflow; a result past INT32_MAX wraps (only rejected
// headers and a loaded candidate of no compounds whose nDim is within 15 of INT32_MAX get
// there; the compare checks refuse an empty library before any size is used).
constexpr std::int32_t PadTo16(std::int32_t n) {
  return static_cast<std::int32_t>((static_cast<std::int64_t>(n) + 15) / 16 * 16);
}

const char* FormatName(std::uint32_t magic);  // "spa", "ifp" or "unknown"

}  // namespace tavrin
