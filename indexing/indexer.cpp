#include "indexing/indexer.h"

#include <algorithm>
#include <new>

#include "library/library_file.h"
#include "library/names_sidecar.h"
#include "platform/file_io.h"
#include "platform/texts.h"

namespace tavrin {

namespace {

constexpr char kSplitAdvice[] = "Split the Unity file and index the parts separately.";

}  // namespace

std::string NoFingerprintReason(std::uint64_t bytes_read, std::uint64_t crlf_lines, bool written) {
  std::string text = written ? "no fingerprint found, the library holds 0 compounds: "
                             : "no fingerprint found, so no library was written: ";
  if (bytes_read == 0) return text + "the file is empty.";
  if (crlf_lines > 0) {
    return text +
           "the file has CR LF (Windows) line ends, and a line ending in CR is never a "
           "fingerprint line. Convert the file to LF line ends (e.g. with dos2unix) and index "
           "it again.";
  }
  return text +
         "no line of the file consists of '0' and '1' characters only (at least 2). Is it a "
         "Unity fingerprint file?";
}

// A stray space or CR at the end of a bit line ends the record there: half a fingerprint
// becomes a compound of its own, which nobody would notice in the results.
std::string RecordLengthNote(const RecordLengths& lengths, bool refused) {
  const bool one = lengths.other_length == 1;
  std::string text = std::to_string(lengths.other_length) + (one ? " record does" : " records do") +
                     " not have exactly " + std::to_string(FP_BITS) +
                     " bits; the first begins at line " + std::to_string(lengths.first_line) +
                     " and has " + std::to_string(lengths.first_bits) + ". ";
  if (refused) return text + "Nothing was written.";
  return text + (one ? "It was" : "They were") + " cut or padded with 0 bits to " +
         std::to_string(FP_BITS) +
         ". A space or CR at the end of a bit line splits a fingerprint in two.";
}

namespace {

bool Stopped(const IndexingOptions& options) {
  return options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed);
}

void ShowWriteProgress(const IndexingOptions& options, std::int32_t per_cent) {
  if (options.write_progress != nullptr) options.write_progress->store(per_cent);
}

// Tells `sink` and gives the failure of `kind`.
Status Failed(ErrorKind kind, MessageSink& sink, const std::string& file, const std::string& text,
              const std::string& reason = {}) {
  sink.Message(file, text, reason);
  return Status::Error(kind, reason.empty() ? text : text + " " + reason);
}

}  // namespace

IndexResult IndexUnitySource(std::uint32_t format, std::atomic<std::int32_t>& progress,
                             LibraryRole role, ByteSource& input, const std::string& input_name,
                             const std::string& output_path, MessageSink& sink,
                             const IndexingOptions& options) {
  IndexResult result;
  AtomicFileWriter out;
  if (!out.Open(output_path)) {
    result.status = Failed(ErrorKind::kIo, sink, output_path, kCannotOpenOutputText, out.Error());
    return result;
  }

  UnityReadOptions read_options;
  read_options.kernel = options.kernel;
  read_options.bytes_read = options.bytes_read;
  read_options.max_records =
      static_cast<std::uint64_t>(MaxCompoundsBelow(options.max_file_bytes, format));
  const std::string bound = options.max_file_bytes >= kMaxLibraryFileBytes
                                ? "4 GiB (" + std::to_string(kMaxLibraryFileBytes + 1) + " bytes)"
                                : std::to_string(options.max_file_bytes + 1) + " bytes";
  read_options.keep_names = options.keep_names;
  read_options.cancel = options.cancel;
  progress.store(0);
  ShowWriteProgress(options, 0);
  UnityReadResult read = ReadUnityFingerprints(input, progress, read_options);
  result.bytes_read = read.bytes_read;
  result.kernel = LineKernelName(read.kernel);
  // Stopped: the writer's temporary file goes when `out` does; no message, nothing written.
  if (read.cancelled || Stopped(options)) {
    result.status = Status::Error(ErrorKind::kCancelled, "indexing was stopped");
    return result;
  }
  if (read.read_error) {
    result.status =
        Failed(ErrorKind::kIo, sink, input_name,
               "reading the file failed (" + read.error + "); the library file was not written.");
    return result;
  }
  if (read.out_of_memory) {
    result.status = Failed(ErrorKind::kOutOfMemory, sink, input_name, kFingerprintAllocationText,
                           "out of memory after " + std::to_string(read.records.size()) +
                               " fingerprints; the library file was not written.");
    return result;
  }
  if (read.limit_reached) {
    result.status =
        Failed(ErrorKind::kTooLarge, sink, output_path,
               "more than " + std::to_string(read_options.max_records) +
                   " compounds: a library file must stay below " + bound + ". " + kSplitAdvice);
    return result;
  }
  result.lengths = read.lengths;
  if (read.lengths.other_length > 0 && options.strict_lengths) {
    result.status =
        Failed(ErrorKind::kBadInput, sink, input_name, RecordLengthNote(read.lengths, true));
    return result;
  }
  if (read.records.empty()) {
    const std::string why =
        NoFingerprintReason(read.bytes_read, read.crlf_lines, !options.refuse_empty);
    sink.Message(input_name, why);
    if (options.refuse_empty) {
      result.status = Status::Error(ErrorKind::kBadInput, why);
      return result;
    }
  }
  // The file's size is known before ordering: its count and its largest magnitude.
  const std::size_t count = read.records.size();
  std::int32_t dim = FP_WORDS;
  if (format == SPA_MAGIC) {
    dim = 0;
    for (std::size_t i = 0; i < count; ++i) dim = std::max(dim, read.records[i].m_nMag);
  }
  const auto file_bytes =
      static_cast<std::uint64_t>(ExpectedLibraryFileLength(static_cast<std::int32_t>(count), dim));
  if (file_bytes > options.max_file_bytes) {
    result.status =
        Failed(ErrorKind::kTooLarge, sink, output_path,
               "the library would be " + std::to_string(file_bytes) +
                   " bytes, but a library file must stay below " + bound + ". " + kSplitAdvice);
    return result;
  }

  NameSource name_of;
  if (options.keep_names) {
    name_of = [&read](std::size_t i) -> NameEntry { return {i, read.names[i]}; };
  }
  IndexingOptions unity = options;
  unity.fingerprint = {kUnityFingerprints, {}};
  const IndexResult written =
      OrderAndWriteLibrary(read.records, format, role, out, output_path, sink, name_of, unity);
  if (written.ok() && read.lengths.other_length > 0) {
    sink.Message(input_name, RecordLengthNote(read.lengths, false));
  }
  result.status = written.status;
  result.nCount = written.nCount;
  result.nDim = written.nDim;
  result.names_written = written.names_written;
  return result;
}

IndexResult IndexUnityFile(std::uint32_t format, std::atomic<std::int32_t>& progress,
                           LibraryRole role, const std::string& input_path,
                           const std::string& output_path, MessageSink& sink,
                           const IndexingOptions& options) {
  IndexResult result;
  InputFile in;
  if (!in.Open(input_path)) {
    result.status = Failed(ErrorKind::kIo, sink, input_path, kCannotOpenUnityText, in.Error());
    return result;
  }
  if (SameFile(input_path, output_path)) {
    result.status = Failed(ErrorKind::kRefused, sink, output_path, kCannotOpenOutputText,
                           "it is the input file itself; choose another output file.");
    return result;
  }
  FileByteSource source(in);
  return IndexUnitySource(format, progress, role, source, input_path, output_path, sink, options);
}

IndexResult OrderAndWriteLibrary(FpList& records, std::uint32_t format, LibraryRole role,
                                 AtomicFileWriter& out, const std::string& output_path,
                                 MessageSink& sink, const NameSource& name_of,
                                 const IndexingOptions& options) {
  IndexResult result;
  // The names follow their records into library order.
  std::vector<std::uint32_t> order;
  try {
    if (name_of) order = OrderByMagnitude(records);
  } catch (const std::bad_alloc&) {
    result.status = Failed(ErrorKind::kOutOfMemory, sink, output_path, kFingerprintAllocationText);
    return result;
  }
  if (!PutInLibraryOrder(records).ok()) {
    result.status = Failed(ErrorKind::kOutOfMemory, sink, output_path, kFingerprintAllocationText);
    return result;
  }
  // Ordering is the first tenth of the phase's bar, writing the rest.
  ShowWriteProgress(options, 10);
  LibraryWriteControl control;
  control.cancel = options.cancel;
  control.progress = [&options](std::int32_t per_cent) {
    ShowWriteProgress(options, 10 + per_cent * 9 / 10);
  };
  const LibraryWriteResult written = WriteLibrary(records, format, role, out, control);
  // A stop after the last band still keeps the old output: nothing is committed.
  if (written.status.kind == ErrorKind::kCancelled || Stopped(options)) {
    result.status = Status::Error(ErrorKind::kCancelled, "indexing was stopped");
    return result;
  }
  if (written.status.kind == ErrorKind::kOutOfMemory) {
    result.status = Failed(ErrorKind::kOutOfMemory, sink, output_path, kFingerprintAllocationText);
    return result;
  }
  if (written.status.kind == ErrorKind::kInvalidArgument) {  // too large for a library file
    result.status = Failed(ErrorKind::kTooLarge, sink, output_path,
                           written.status.message + " " + kSplitAdvice);
    return result;
  }
  if (!written.status.ok() || !out.Commit()) {
    const std::string reason = written.status.ok() ? out.Error() : written.status.message;
    result.status =
        Failed(ErrorKind::kIo, sink, output_path,
               "writing the library file failed (" + reason + "); the file was left as it was.");
    return result;
  }
  result.status = Status::Ok();
  result.nCount = written.nCount;
  result.nDim = written.nDim;
  // A library streamed to a device or a pipe has no folder to put its names beside.
  if (name_of && out.Target().IsFile()) {
    const Status named = WriteNamesSidecar(
        output_path, order.size(), [&](std::size_t j) { return name_of(order[j]); },
        options.fingerprint);
    result.names_written = named.ok();
    if (!named.ok()) {
      sink.Message(NamesSidecarPath(output_path),
                   "the names were not written (" + named.message + "); the library is complete");
    }
  }
  return result;
}

IndexResult IndexSparseArray(std::atomic<std::int32_t>& progress, LibraryRole role,
                             const std::string& input_path, const std::string& output_path,
                             MessageSink& sink, const IndexingOptions& options) {
  return IndexUnityFile(SPA_MAGIC, progress, role, input_path, output_path, sink, options);
}

IndexResult IndexCompressedFingerprint(std::atomic<std::int32_t>& progress, LibraryRole role,
                                       const std::string& input_path,
                                       const std::string& output_path, MessageSink& sink,
                                       const IndexingOptions& options) {
  return IndexUnityFile(IFP_MAGIC, progress, role, input_path, output_path, sink, options);
}

}  // namespace tavrin
