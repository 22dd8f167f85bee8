// Indexers: Unity fingerprint text -> library file (.spa sparse arrays or .ifp packed words),
// in library order (ascending magnitude, ties in file order), as a reference
// (dimension-major) or candidate (compound-major) library.
//
// The output is written through a temporary file beside it and renamed into place only on
// success: on any failure an existing output is untouched and no partial file remains.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "indexing/fingerprint_records.h"
#include "indexing/library_writer.h"
#include "indexing/unity_reader.h"
#include "library/fingerprint_kind.h"
#include "library/library_file.h"
#include "library/names_sidecar.h"
#include "platform/file_io.h"
#include "platform/messages.h"
#include "platform/status.h"

namespace tavrin {

struct IndexResult {
  // Ok when the library file was written; kCancelled when stopped through
  // IndexingOptions::cancel (nothing written); kTooLarge for more compounds than one library
  // file holds (nothing written); any other kind after the sink heard why.
  Status status = Status::Error(ErrorKind::kInternal, "not run");
  bool ok() const { return status.ok(); }
  std::int32_t nCount = 0;  // compounds written
  std::int32_t nDim = 0;    // header nDim written
  std::uint64_t bytes_read = 0;
  std::string kernel;          // line kernel that read the input ("avx2", "portable")
  bool names_written = false;  // OUTPUT.names written beside the library
  RecordLengths lengths;       // records that were not exactly 992 bits long
};

// What the caller chooses; the defaults pick by themselves. The core reads no environment:
// front ends pass a user's settings in here.
struct IndexingOptions {
  std::optional<LineKernel> kernel;  // the reader's line kernel; default: the fastest
  // Write OUTPUT.names (library/names_sidecar.h): each compound's record number in the file
  // and its name line. Costs the names' bytes plus 12 bytes per compound while indexing.
  bool keep_names = true;
  // An input without any record writes nothing and fails (the command line), instead of a
  // library of 0 compounds (the window).
  bool refuse_empty = false;
  // A record that is not exactly 992 bits long fails the job before anything is written,
  // instead of a note once the library is written.
  bool strict_lengths = false;
  // When set, gets the bytes of input read so far (see UnityReadOptions).
  std::atomic<std::uint64_t>* bytes_read = nullptr;
  // Set from another thread or a signal handler to stop: polled before every block read and
  // every band written. A stopped job tells the sink nothing, removes its temporary file and
  // leaves an existing output as it was.
  const std::atomic<bool>* cancel = nullptr;
  // While `progress` is 101: 0..100 per cent of ordering (the first 10) and writing done.
  std::atomic<std::int32_t>* write_progress = nullptr;
  // The largest library file to write; an input that needs more is too large. Below the
  // format's own bound only to let tests reach it with small inputs.
  std::uint64_t max_file_bytes = kMaxLibraryFileBytes;
  // What OUTPUT.names records about the fingerprints; the Unity indexers record "unity".
  RecordedFingerprint fingerprint;
};

// Why an input gave no fingerprint, for the message that says so: an empty file, CR LF line
// ends (named when the input has them), or no bit line at all. `written`: a library of 0
// compounds was written (otherwise nothing was).
std::string NoFingerprintReason(std::uint64_t bytes_read, std::uint64_t crlf_lines, bool written);

// The note on records that are not exactly 992 bits long; `refused`: nothing was written.
std::string RecordLengthNote(const RecordLengths& lengths, bool refused);

// Input record i's record number and name, for OUTPUT.names.
using NameSource = std::function<NameEntry(std::size_t)>;

// The stages after reading, for fingerprints from any reader (Unity text, molecules): puts
// `records` into library order, writes them into `out` (opened on `output_path`) and commits
// it; then, when `name_of` is given, writes OUTPUT.names with each library position's record
// number and name, and options.fingerprint. Failures go to `sink`, naming the output: out of
// memory, a library of 4 GiB or more, a write error (the old output is then untouched), names not
// written (the library is complete then). Sets status, nCount, nDim and names_written of the
// result. Of `options` it takes the cancel flag (cancelled: nothing committed, nothing told) and
// the writing bar.
IndexResult OrderAndWriteLibrary(FpList& records, std::uint32_t format, LibraryRole role,
                                 AtomicFileWriter& out, const std::string& output_path,
                                 MessageSink& sink, const NameSource& name_of = {},
                                 const IndexingOptions& options = {});

// Index a Unity file in three stages, each usable alone: ReadUnityFingerprints
// (unity_reader.h), PutInLibraryOrder (fingerprint_records.h) and WriteLibrary
// (library_writer.h, which describes the file), into the temporary file of the output.
// progress: 0..100 (per cent of the input read), then 101 while ordering and writing.
// Memory: 128 bytes per compound plus MagArray and one 16 MiB band of the matrix.
//
// Failures go to `sink`, one message each, naming the file it is about: "cannot open raw
// unity fingerprint file." (input) and "cannot open output file." (output, also when it
// names the input file), each with the system's reason as the message's reason; "Memory
// Allocation Failed for Fingerprint Array." (with how far reading got, when it ran out then);
// and texts of ours for a read error, a write error (disk full included) and a
// library of 4 GiB or more (or above options.max_file_bytes), which is refused before anything
// is written (kTooLarge). An input without any record gives a library of 0 compounds (or
// nothing, with refuse_empty), and the sink is told why no fingerprint may have been found (CR
// LF line ends are named when the input has them). Records that are not 992 bits long are cut,
// or padded with 0 bits, to 992; the sink is told how many there were and where the first
// begins, after the library is written (or instead of writing it, with strict_lengths).
IndexResult IndexSparseArray(std::atomic<std::int32_t>& progress, LibraryRole role,
                             const std::string& input_path, const std::string& output_path,
                             MessageSink& sink, const IndexingOptions& options = {});
IndexResult IndexCompressedFingerprint(std::atomic<std::int32_t>& progress, LibraryRole role,
                                       const std::string& input_path,
                                       const std::string& output_path, MessageSink& sink,
                                       const IndexingOptions& options = {});

// Either of them by `format` (SPA_MAGIC or IFP_MAGIC).
IndexResult IndexUnityFile(std::uint32_t format, std::atomic<std::int32_t>& progress,
                           LibraryRole role, const std::string& input_path,
                           const std::string& output_path, MessageSink& sink,
                           const IndexingOptions& options = {});

// The same from any byte source; `input_name` is the name messages about the input carry.
IndexResult IndexUnitySource(std::uint32_t format, std::atomic<std::int32_t>& progress,
                             LibraryRole role, ByteSource& input, const std::string& input_name,
                             const std::string& output_path, MessageSink& sink,
                             const IndexingOptions& options = {});

}  // namespace tavrin
