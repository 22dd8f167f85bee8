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

// ((n + 15) / 16) * 16 with truncating division: 0 -> 0, 1..16 -> 16, 17 -> 32. Computed in
// 64 bits so a lying header cannot overflow; a result past INT32_MAX wraps (only rejected
// headers and a loaded candidate of no compounds whose nDim is within 15 of INT32_MAX get
// there; the compare checks refuse an empty library before any size is used).
constexpr std::int32_t PadTo16(std::int32_t n) {
  return static_cast<std::int32_t>((static_cast<std::int64_t>(n) + 15) / 16 * 16);
}

// Exact expected file length 13 + 4 * nCount * (nDim + 1), or -1 when a count is negative.
// The largest headers need more than 63 bits; those return INT64_MAX, longer than any file.
constexpr std::int64_t ExpectedLibraryFileLength(std::int32_t count, std::int32_t dim) {
  if (count < 0 || dim < 0) return -1;
  // Below 2^64 for every non-negative int32 pair: 4 * (2^31 - 1) * 2^31 + 13.
  const std::uint64_t length =
      13 + 4 * static_cast<std::uint64_t>(count) * (static_cast<std::uint64_t>(dim) + 1);
  return length > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                        : static_cast<std::int64_t>(length);
}

const char* FormatName(std::uint32_t magic);  // "spa", "ifp" or "unknown"

}  // namespace tavrin
