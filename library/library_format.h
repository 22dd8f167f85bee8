// The two library file formats: a 13-byte little-endian header (magic u32, kind u8,
// nCount i32, nDim i32), then MagArray (nCount i32) and Matrix (nCount x nDim i32).
// Reference files are dimension-major, candidate files compound-major.
#pragma once

#include <cstdint>

namespace tavrin {

inline constexpr std::uint32_t SPA_MAGIC = 0x19880515;  // sparse arrays of set-bit positions
inline constexpr std::uint32_t IFP_MAGIC = 0x19840925;  // 31 packed 32-bit words per compound

inline constexpr int FP_BITS = 992;
inline constexpr int FP_WORDS = 31;
inline constexpr int kHeaderBytes = 13;

enum LibraryRole { ROLE_REFERENCE = 1, ROLE_CANDIDATE = 0 };

// ((n + 15) / 16) * 16 with truncating division: 0 -> 0, 1..16 -> 16, 17 -> 32.
constexpr std::int32_t PadTo16(std::int32_t n) { return (n + 15) / 16 * 16; }

// Exact expected file length 13 + 4 * nCount * (nDim + 1), or -1 when a count is negative.
constexpr std::int64_t ExpectedLibraryFileLength(std::int32_t count, std::int32_t dim) {
  if (count < 0 || dim < 0) return -1;
  return 13 + 4 * static_cast<std::int64_t>(count) * (static_cast<std::int64_t>(dim) + 1);
}

const char* FormatName(std::uint32_t magic);  // "spa", "ifp" or "unknown"

}  // namespace tavrin
