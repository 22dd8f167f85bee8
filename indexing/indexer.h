// Indexers: Unity fingerprint text -> library file (.spa sparse arrays or .ifp packed words),
// in library order (ascending magnitude, ties in file order), as a reference
// (dimension-major) or candidate (compound-major) library.
//
// The output is written through a temporary file beside it and renamed into place only on
// success: on any failure an existing output is untouched and no partial file remains.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "indexing/unity_reader.h"
#include "platform/messages.h"

namespace tavrin {

struct IndexResult {
  bool ok = false;          // the library file was written
  std::int32_t nCount = 0;  // compounds written
  std::int32_t nDim = 0;    // header nDim written
  std::uint64_t bytes_read = 0;
  std::string kernel;  // line kernel that read the input ("avx2", "portable")
};

// Library files keep their length below 2^32 bytes (13 + 4 x nCount x (nDim + 1)).
inline constexpr std::uint64_t kMaxLibraryFileBytes = 0xFFFFFFFFull;

// File: 13-byte little-endian header (magic, kind byte 1 = reference / 0 = candidate,
// nCount, nDim), MagArray (nCount i32, ascending), Matrix (nCount x nDim i32); the entry s of
// compound j stands at s x nCount + j in a reference file, at j x nDim + s in a candidate.
//   .spa (IndexSparseArray): nDim = largest magnitude (0 without compounds); entry s is the
//        number (0..991) of the compound's s-th set bit, 0 past its magnitude.
//   .ifp (IndexCompressedFingerprint): nDim = 31; entry w is word w of the fingerprint, bit k
//        at value 2^(k mod 32) of word k div 32.
// progress: 0..100 (per cent of the input read), then 101 while ordering and writing.
// Memory: 128 bytes per compound plus MagArray and one 16 MiB band of the matrix.
//
// Failures go to `sink`, each message naming the file it is about: "cannot open raw unity
// fingerprint file." (input) and "cannot open output file." (output, also when it names the
// input file), each followed by the reason; "Memory Allocation Failed for Fingerprint
// Array."; and texts of ours for a read error, a write error (disk full included) and a
// library of 4 GiB or more, which is refused before anything is written. An input without
// any record still gives a library of 0 compounds, and the sink is told why no fingerprint
// may have been found (CR LF line ends are named when the input has them).
IndexResult IndexSparseArray(std::atomic<std::int32_t>& progress, bool reference,
                             const std::string& input_path, const std::string& output_path,
                             MessageSink& sink);
IndexResult IndexCompressedFingerprint(std::atomic<std::int32_t>& progress, bool reference,
                                       const std::string& input_path,
                                       const std::string& output_path, MessageSink& sink);

// The same from any byte source; `input_name` is the name messages about the input carry.
IndexResult IndexSparseArray(std::atomic<std::int32_t>& progress, bool reference, ByteSource& input,
                             const std::string& input_name, const std::string& output_path,
                             MessageSink& sink);
IndexResult IndexCompressedFingerprint(std::atomic<std::int32_t>& progress, bool reference,
                                       ByteSource& input, const std::string& input_name,
                                       const std::string& output_path, MessageSink& sink);

// Library order as indices into `records`: ascending m_nMag, ties in list order (a stable
// counting sort, linear in the records plus the largest magnitude). Throws std::bad_alloc.
std::vector<std::uint32_t> OrderByMagnitude(const FpList& records);

}  // namespace tavrin
