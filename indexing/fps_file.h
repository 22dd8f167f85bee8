// FPS, the field's fingerprint exchange format (chemfp's): header lines starting with '#'
// ("#FPS1", "#num_bits=992", "#type=...", "#software=...", ...), then one line per fingerprint:
// its bytes in hex, two digits each, in order (bit k is bit k % 8 of byte k / 8), then a tab
// and the id; fields after a further tab are not looked at. Plain or gzip-compressed.
//
// Only 992-bit fingerprints are taken: a file of any other size is refused, never cut or
// padded, and so is a line whose hex is damaged; the message names the file and the line, and
// nothing is written.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "indexing/fingerprint_records.h"
#include "indexing/indexer.h"
#include "library/fingerprint_kind.h"
#include "library/fingerprint_library.h"
#include "library/names_sidecar.h"
#include "platform/file_io.h"
#include "platform/messages.h"
#include "platform/status.h"

namespace tavrin {

inline constexpr std::size_t kFpsHexDigits = FP_BITS / 4;  // 248

// The 248 lowercase hex digits of a fingerprint's 31 words.
std::string FpsHex(const std::uint32_t* words);
// The words of 248 hex digits (either case); "" when they are, else why not (an odd count,
// another count, a digit that is none, with its column from 1).
std::string ParseFpsHex(std::string_view hex, std::uint32_t* words);

struct FpsReadOptions {
  const std::atomic<bool>* cancel = nullptr;  // stops reading: kCancelled
  std::uint64_t max_records = INT32_MAX;      // more fingerprints than this: kInvalidArgument
};

struct FpsReadResult {
  // kBadInput (a line breaks the format: error_line names it), kIo (the file cannot be opened
  // or read), kOutOfMemory, kCancelled, kInvalidArgument (too many fingerprints).
  Status status;
  std::uint64_t error_line = 0;     // 1-based, with kBadInput
  FpList records;                   // in file order
  std::vector<std::string> ids;     // per record; "" for a line without one
  std::vector<std::string> header;  // the '#' lines before the first fingerprint, as they were
  std::uint64_t bytes_read = 0;     // of the file as stored
};

// Reads the whole file. `progress`: per cent of the stored file read, then 101 at the end.
FpsReadResult ReadFps(const std::string& path, std::atomic<std::int32_t>& progress,
                      const FpsReadOptions& options = {});

// What a names file records for an FPS input: a kind of ours when the type line names one,
// else kFpsFingerprints; the header kept either way.
RecordedFingerprint RecordedFingerprintOfFps(const std::vector<std::string>& header);

// FPS file -> library file (`format` SPA_MAGIC or IFP_MAGIC) and OUTPUT.names (the ids, the
// header kept), as the molecule and Unity indexers do: messages name their file (and line),
// nothing is written on any failure. Of `options` it takes the cancel flag, the writing bar,
// refuse_empty and max_file_bytes.
IndexResult IndexFpsFile(std::uint32_t format, std::atomic<std::int32_t>& progress,
                         LibraryRole role, const std::string& input_path,
                         const std::string& output_path, MessageSink& sink,
                         const IndexingOptions& options = {});

// The FPS text of a loaded library (laid out for `role`): "#FPS1", "#num_bits=992", then the
// header of the FPS file it was made from (its other lines, as they were) or else a type line
// of its kind; then one line per compound. With `names`, in input order (their record numbers)
// with the names as ids (a line without an id when the name is empty, as it was read); without,
// in library order with the positions as ids. kIo with the sink's reason when a write fails;
// kCancelled when `cancel` was set.
Status WriteFps(const FingerprintLibrary& lib, LibraryRole role, const CompoundNames* names,
                const RecordedFingerprint& fingerprint, ByteSink& out,
                const std::atomic<bool>* cancel = nullptr);

// Whether `path` leads to an existing regular file, not empty, that does not begin as an FPS
// file does ("#FPS1"): something of the user's that an export must not replace unless told to.
bool IsForeignFpsFile(const std::string& path);

// One export of a loaded library as FPS, for every front end.
struct FpsExportRequest {
  const FingerprintLibrary* lib = nullptr;
  LibraryRole role = ROLE_CANDIDATE;
  const CompoundNames* names = nullptr;  // the ids, in input order; none: library positions
  RecordedFingerprint fingerprint;
  std::string output;               // "-" = standard output
  std::vector<std::string> inputs;  // files the export reads: the output may land on none
  bool force = false;               // replace a file of the user's that is not FPS
  const std::atomic<bool>* cancel = nullptr;
};

struct FpsExportOutcome {
  // kRefused / kIo from the output's checks, kKept (a foreign file left alone), kIo (a failed
  // write: an existing output is left as it was), kCancelled.
  Status status;
  bool on_standard_output = false;
};

// Writes the FPS text of the request's library to its output, atomically, after the checks
// every output of the program gets (OutputPlan). Failures go to `sink`, naming the output.
FpsExportOutcome ExportFps(const FpsExportRequest& request, MessageSink& sink);

}  // namespace tavrin
