#include "indexing/indexer.h"

#include <algorithm>
#include <new>

#include "library/library_file.h"
#include "library/names_sidecar.h"
#include "platform/file_io.h"

namespace tavrin {

namespace {

constexpr char kCannotOpenInput[] = "cannot open raw unity fingerprint file.";
constexpr char kCannotOpenOutput[] = "cannot open output file.";
constexpr char kAllocationFailed[] = "Memory Allocation Failed for Fingerprint Array.";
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

// Most compounds a file of `format` below `max_file_bytes` can hold, whatever their bits.
std::uint64_t MaxCompounds(std::uint32_t format, std::uint64_t max_file_bytes) {
  const std::uint64_t cap = std::min(max_file_bytes, kMaxLibraryFileBytes);
  const std::uint64_t per_compound = format == IFP_MAGIC ? 4 * (FP_WORDS + 1) : 4;
  const std::uint64_t most = cap < kHeaderBytes ? 0 : (cap - kHeaderBytes) / per_compound;
  return std::min<std::uint64_t>(
      {most, static_cast<std::uint64_t>(MaxLibraryCompounds(format)), INT32_MAX});
}

bool Stopped(const IndexingOptions& options) {
  return options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed);
}

void ShowWriteProgress(const IndexingOptions& options, std::int32_t per_cent) {
  if (options.write_progress != nullptr) options.write_progress->store(per_cent);
}

IndexResult IndexSource(std::uint32_t format, std::atomic<std::int32_t>& progress, bool reference,
                        ByteSource& input, const std::string& input_name,
                        const std::string& output_path, MessageSink& sink,
                        const IndexingOptions& options) {
  IndexResult result;
  AtomicFileWriter out;
  if (!out.Open(output_path)) {
    sink.Message(output_path, kCannotOpenOutput, out.Error());
    return result;
  }

  UnityReadOptions read_options;
  read_options.kernel = options.kernel;
  read_options.bytes_read = options.bytes_read;
  read_options.max_records = MaxCompounds(format, options.max_file_bytes);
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
    result.cancelled = true;
    return result;
  }
  if (read.read_error) {
    sink.Message(input_name,
                 "reading the file failed (" + read.error + "); the library file was not written.");
    return result;
  }
  if (read.out_of_memory) {
    sink.Message(input_name, kAllocationFailed,
                 "out of memory after " + std::to_string(read.records.size()) +
                     " fingerprints; the library file was not written.");
    return result;
  }
  if (read.limit_reached) {
    result.too_large = true;
    sink.Message(output_path, "more than " + std::to_string(read_options.max_records) +
                                  " compounds: a library file must stay below " + bound + ". " +
                                  kSplitAdvice);
    return result;
  }
  result.lengths = read.lengths;
  if (read.lengths.other_length > 0 && options.strict_lengths) {
    sink.Message(input_name, RecordLengthNote(read.lengths, true));
    return result;
  }
  if (read.records.empty()) {
    sink.Message(input_name,
                 NoFingerprintReason(read.bytes_read, read.crlf_lines, !options.refuse_empty));
    if (options.refuse_empty) return result;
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
    result.too_large = true;
    sink.Message(output_path, "the library would be " + std::to_string(file_bytes) +
                                  " bytes, but a library file must stay below " + bound + ". " +
                                  kSplitAdvice);
    return result;
  }

  NameSource name_of;
  if (options.keep_names) {
    name_of = [&read](std::size_t i) -> NameEntry { return {i, read.names[i]}; };
  }
  const IndexResult written = OrderAndWriteLibrary(read.records, format, reference, out,
                                                   output_path, sink, name_of, options);
  if (written.ok && read.lengths.other_length > 0) {
    sink.Message(input_name, RecordLengthNote(read.lengths, false));
  }
  result.ok = written.ok;
  result.cancelled = written.cancelled;
  result.nCount = written.nCount;
  result.nDim = written.nDim;
  result.names_written = written.names_written;
  return result;
}

IndexResult IndexPath(std::uint32_t format, std::atomic<std::int32_t>& progress, bool reference,
                      const std::string& input_path, const std::string& output_path,
                      MessageSink& sink, const IndexingOptions& options) {
  InputFile in;
  if (!in.Open(input_path)) {
    sink.Message(input_path, kCannotOpenInput, in.Error());
    return {};
  }
  if (SameFile(input_path, output_path)) {
    sink.Message(output_path, kCannotOpenOutput,
                 "it is the input file itself; choose another output file.");
    return {};
  }
  FileByteSource source(in);
  return IndexSource(format, progress, reference, source, input_path, output_path, sink, options);
}

}  // namespace

IndexResult OrderAndWriteLibrary(FpList& records, std::uint32_t format, bool reference,
                                 AtomicFileWriter& out, const std::string& output_path,
                                 MessageSink& sink, const NameSource& name_of,
                                 const IndexingOptions& options) {
  IndexResult result;
  // The names follow their records into library order.
  std::vector<std::uint32_t> order;
  try {
    if (name_of) order = OrderByMagnitude(records);
  } catch (const std::bad_alloc&) {
    sink.Message(output_path, kAllocationFailed);
    return result;
  }
  if (!PutInLibraryOrder(records).ok()) {
    sink.Message(output_path, kAllocationFailed);
    return result;
  }
  // Ordering is the first tenth of the phase's bar, writing the rest.
  ShowWriteProgress(options, 10);
  LibraryWriteControl control;
  control.cancel = options.cancel;
  control.progress = [&options](std::int32_t per_cent) {
    ShowWriteProgress(options, 10 + per_cent * 9 / 10);
  };
  const LibraryWriteResult written =
      WriteLibrary(records, format, reference ? ROLE_REFERENCE : ROLE_CANDIDATE, out, control);
  // A stop after the last band still keeps the old output: nothing is committed.
  if (written.status.kind == ErrorKind::kCancelled || Stopped(options)) {
    result.cancelled = true;
    return result;
  }
  if (written.status.kind == ErrorKind::kOutOfMemory) {
    sink.Message(output_path, kAllocationFailed);
    return result;
  }
  if (written.status.kind == ErrorKind::kInvalidArgument) {  // too large for a library file
    sink.Message(output_path, written.status.message + " " + kSplitAdvice);
    return result;
  }
  if (!written.status.ok() || !out.Commit()) {
    const std::string reason = written.status.ok() ? out.Error() : written.status.message;
    sink.Message(output_path,
                 "writing the library file failed (" + reason + "); the file was left as it was.");
    return result;
  }
  result.ok = true;
  result.nCount = written.nCount;
  result.nDim = written.nDim;
  // A library streamed to a device or a pipe has no folder to put its names beside.
  if (name_of && out.Target().IsFile()) {
    const Status named = WriteNamesSidecar(output_path, order.size(),
                                           [&](std::size_t j) { return name_of(order[j]); });
    result.names_written = named.ok();
    if (!named.ok()) {
      sink.Message(NamesSidecarPath(output_path),
                   "the names were not written (" + named.message + "); the library is complete");
    }
  }
  return result;
}

IndexResult IndexSparseArray(std::atomic<std::int32_t>& progress, bool reference,
                             const std::string& input_path, const std::string& output_path,
                             MessageSink& sink) {
  return IndexPath(SPA_MAGIC, progress, reference, input_path, output_path, sink, {});
}

IndexResult IndexCompressedFingerprint(std::atomic<std::int32_t>& progress, bool reference,
                                       const std::string& input_path,
                                       const std::string& output_path, MessageSink& sink) {
  return IndexPath(IFP_MAGIC, progress, reference, input_path, output_path, sink, {});
}

IndexResult IndexSparseArray(std::atomic<std::int32_t>& progress, bool reference,
                             const std::string& input_path, const std::string& output_path,
                             MessageSink& sink, const IndexingOptions& options) {
  return IndexPath(SPA_MAGIC, progress, reference, input_path, output_path, sink, options);
}

IndexResult IndexCompressedFingerprint(std::atomic<std::int32_t>& progress, bool reference,
                                       const std::string& input_path,
                                       const std::string& output_path, MessageSink& sink,
                                       const IndexingOptions& options) {
  return IndexPath(IFP_MAGIC, progress, reference, input_path, output_path, sink, options);
}

IndexResult IndexSparseArray(std::atomic<std::int32_t>& progress, bool reference, ByteSource& input,
                             const std::string& input_name, const std::string& output_path,
                             MessageSink& sink, const IndexingOptions& options) {
  return IndexSource(SPA_MAGIC, progress, reference, input, input_name, output_path, sink, options);
}

IndexResult IndexCompressedFingerprint(std::atomic<std::int32_t>& progress, bool reference,
                                       ByteSource& input, const std::string& input_name,
                                       const std::string& output_path, MessageSink& sink,
                                       const IndexingOptions& options) {
  return IndexSource(IFP_MAGIC, progress, reference, input, input_name, output_path, sink, options);
}

}  // namespace tavrin
