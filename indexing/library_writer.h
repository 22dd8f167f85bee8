// The write stage of indexing: fingerprint records already in library order (from whatever
// reader) out as the bytes of a library file, to any byte sink.
//
// File: 13-byte header (magic, kind byte 1 = reference / 0 = candidate, nCount, nDim),
// MagArray (nCount i32, ascending), Matrix (nCount x nDim i32); entry s of compound j stands
// at s x nCount + j in a reference file, at j x nDim + s in a candidate file.
//   .spa (SPA_MAGIC): nDim = the largest magnitude (0 without compounds); entry s is the
//        number (0..991) of the compound's s-th set bit, 0 past its magnitude.
//   .ifp (IFP_MAGIC): nDim = 31; entry w is word w of the fingerprint.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "indexing/fingerprint_records.h"
#include "platform/file_io.h"
#include "platform/status.h"

namespace tavrin {

// What the caller watches a write by and stops it with.
struct LibraryWriteControl {
  // Polled before every band of the matrix: once set, the write stops with kCancelled and
  // the sink is left unfinished.
  const std::atomic<bool>* cancel = nullptr;
  // Told 0..100, the per cent of the matrix written, after every band.
  std::function<void(std::int32_t per_cent)> progress;
};

struct LibraryWriteResult {
  // kInvalidArgument: an unknown format, records out of library order, or a library
  // that would reach 4 GiB (nothing is written then); kOutOfMemory: the writer's own memory
  // ("Memory Allocation Failed for Fingerprint Array.", nothing written); kIo: the sink
  // failed, with its reason as the message; kCancelled: stopped through the control.
  Status status;
  std::int32_t nCount = 0;  // header values, set once the file's size is known to be fine
  std::int32_t nDim = 0;
};

// Writes the whole library of `records` to `out` in one pass: header, MagArray, then Matrix a
// 16 MiB band of rows at a time. Memory besides the records: 4 bytes per compound (5 more for
// a .spa reference) and the band. The sink is not finished here (an AtomicFileWriter still
// needs its Commit()).
LibraryWriteResult WriteLibrary(const FpList& records, std::uint32_t format, LibraryRole role,
                                ByteSink& out, const LibraryWriteControl& control = {});

}  // namespace tavrin
