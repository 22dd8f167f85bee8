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

// progress: 0..100 (per cent of the input read), then 101 while ordering and writing.
// Failures are reported to `sink` with the product's texts ("cannot open raw unity
// fingerprint file.", "cannot open output file.", "Memory Allocation Failed for Fingerprint
// Array.") or our own where the product has none, each followed by a message of ours with
// the reason. An input without any record still gives a library of 0 compounds, and the
// sink is told why no fingerprint may have been found. An output path naming the input
// file is refused.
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
