// The library file frame, shared by everything that writes, reads or sizes one: a 13-byte
// little-endian header (nMagic u32, bReference u8, nCount i32, nDim i32) with nothing
// aligned, then MagArray (nCount i32) and Matrix (nCount x nDim i32). The whole file must stay
// below 4 GiB, the bound of the format's 32-bit sizes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "library/library_format.h"

namespace tavrin {

struct LibraryFileHeader {
  std::uint32_t nMagic = 0;     // SPA_MAGIC or IFP_MAGIC in a valid file
  std::uint8_t bReference = 0;  // 1 = reference (dimension-major), 0 = candidate
  std::int32_t nCount = 0;
  std::int32_t nDim = 0;

  bool operator==(const LibraryFileHeader&) const = default;
};

// The 13 bytes of `header` as they stand in the file. Any field values are encoded, also ones
// that no loader accepts.
std::array<unsigned char, kHeaderBytes> EncodeLibraryHeader(const LibraryFileHeader& header);

struct DecodedLibraryHeader {
  LibraryFileHeader fields;  // fields the bytes do not reach read as 0
  std::size_t bytes = 0;     // header bytes there were, 0..13

  bool HasMagic() const { return bytes >= 4; }
  bool HasKind() const { return bytes >= 5; }
  bool Complete() const { return bytes == kHeaderBytes; }
};

// Decodes the first up to 13 of `bytes` (the start of a file, which may be shorter).
DecodedLibraryHeader DecodeLibraryHeader(std::span<const unsigned char> bytes);

// Longest file the format allows: lengths stay below 2^32 bytes.
inline constexpr std::uint64_t kMaxLibraryFileBytes = 0xFFFFFFFFull;

// Exact file length 13 + 4 * nCount * (nDim + 1), or -1 when a count is negative. The
// largest headers need more than 63 bits; those give INT64_MAX, longer than any file.
constexpr std::int64_t ExpectedLibraryFileLength(std::int32_t count, std::int32_t dim) {
  if (count < 0 || dim < 0) return -1;
  // Below 2^64 for every non-negative int32 pair: 4 * (2^31 - 1) * 2^31 + 13.
  const std::uint64_t length =
      kHeaderBytes + 4 * static_cast<std::uint64_t>(count) * (static_cast<std::uint64_t>(dim) + 1);
  return length > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                        : static_cast<std::int64_t>(length);
}

// Whether a file of `file_length` bytes has exactly the length its header's counts call for
// (which negative counts and files of 4 GiB or more never have).
constexpr bool LibraryFileLengthMatches(const LibraryFileHeader& header,
                                        std::uint64_t file_length) {
  const std::int64_t expected = ExpectedLibraryFileLength(header.nCount, header.nDim);
  return expected >= 0 && file_length <= kMaxLibraryFileBytes &&
         static_cast<std::uint64_t>(expected) == file_length;
}

// Byte offsets of the two arrays in a file of `count` compounds.
inline constexpr std::uint64_t kMagArrayOffset = kHeaderBytes;
constexpr std::uint64_t LibraryMatrixOffset(std::uint64_t count) {
  return kMagArrayOffset + 4 * count;
}

// What a compound takes in a library file: at fewest its magnitude (4 bytes; a .ifp compound
// always 4 + 124), at most its magnitude and a full row (a .spa compound 4 + 4 x 992).
enum class CompoundBytes { kFewest, kMost };

// Most compounds a library file of `magic`'s format (SPA_MAGIC or IFP_MAGIC) holds within
// `max_file_bytes` (and the format's 4 GiB bound), at most INT32_MAX: with kFewest, no more can
// fit whatever their bits; with kMost, so many always fit whatever their bits (at least 1).
constexpr std::int64_t MaxCompoundsBelow(std::uint64_t max_file_bytes, std::uint32_t magic,
                                         CompoundBytes per = CompoundBytes::kFewest) {
  const std::uint64_t widest = magic == IFP_MAGIC ? FP_WORDS : FP_BITS;
  const std::uint64_t bytes =
      4 * (1 + (magic == IFP_MAGIC || per == CompoundBytes::kMost ? widest : 0));
  const std::uint64_t cap =
      max_file_bytes < kMaxLibraryFileBytes ? max_file_bytes : kMaxLibraryFileBytes;
  const std::uint64_t most = cap < kHeaderBytes ? 0 : (cap - kHeaderBytes) / bytes;
  const std::uint64_t least = per == CompoundBytes::kMost ? 1 : 0;
  return static_cast<std::int64_t>(most < least ? least : most < INT32_MAX ? most : INT32_MAX);
}

class InputFile;

// Reads the header from the start of an opened file (no further than its 13 bytes).
DecodedLibraryHeader ReadLibraryHeader(InputFile& file);

// The header of a file and its length, as the loader's checks see them.
struct LibraryHeader : LibraryFileHeader {
  std::uint64_t file_length = 0;
};

// Reads the 13-byte header only. False when the file cannot be opened or is shorter than
// the header; the fields a short file does supply are filled all the same, the rest read 0.
bool ReadLibraryHeader(const std::string& path, LibraryHeader& header);

// Why `path` cannot be read as a library file, a set's manifest or a names file, found without
// opening it ("is a FIFO, not a file", ...): the open of a FIFO waits for a writer, and a
// device has no length. Empty for a regular file (links followed) and for a path that does
// not exist, whose open says why.
std::string NotARegularFile(const std::string& path);

// Whether `path` leads to an existing regular file whose contents do not start with a
// library's magic number: something of the user's that indexing must not replace unless told
// to (an empty file holds nothing to lose).
bool IsForeignFile(const std::string& path);

}  // namespace tavrin
