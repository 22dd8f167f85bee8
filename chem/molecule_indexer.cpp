#include "chem/molecule_indexer.h"

#include "library/library_file.h"
#include "platform/file_io.h"
#include "platform/texts.h"

namespace tavrin {

MoleculeIndexResult IndexMolecules(std::atomic<std::int32_t>& progress, std::uint32_t format,
                                   LibraryRole role, MoleculeFormat input_format,
                                   const std::string& input_path, const std::string& output_path,
                                   MessageSink& sink, const MoleculeIndexOptions& options) {
  MoleculeIndexResult result;
  const auto fail = [&](ErrorKind kind, const std::string& file, const std::string& text) {
    sink.Message(file, text);
    result.index.status = Status::Error(kind, text);
    return result;
  };
  if (!MoleculeInputAvailable()) {
    return fail(ErrorKind::kUnavailable, input_path, MoleculeInputMissingText());
  }
  if (SameFile(input_path, output_path)) {
    sink.Message(output_path, kCannotOpenOutputText);
    return fail(ErrorKind::kRefused, output_path,
                "it is the input file itself; choose another output file.");
  }
  AtomicFileWriter out;
  if (!out.Open(output_path)) {
    sink.Message(output_path, kCannotOpenOutputText);
    return fail(ErrorKind::kIo, output_path, out.Error());
  }

  MoleculeReadOptions read_options;
  read_options.kind = options.kind;
  read_options.molecules = options.molecules;
  read_options.threads = options.threads;
  read_options.cancel = options.cancel;
  read_options.max_records =
      static_cast<std::uint64_t>(MaxCompoundsBelow(kMaxLibraryFileBytes, format));
  MoleculeReadResult read = ReadMolecules(input_path, input_format, progress, read_options);
  result.input_records = read.input_records;
  result.unreadable = read.unreadable.size();
  result.index.bytes_read = read.bytes_read;
  const std::string reader =
      "RDKit " + RdkitVersion() + " " + FingerprintKindName(options.kind) + " fingerprints";
  result.index.kernel = reader;
  for (const std::string& line : UnreadableReport(input_path, read, options.report_limit)) {
    sink.Message("", line);
  }
  switch (read.status.kind) {
    case ErrorKind::kNone:
      break;
    case ErrorKind::kIo:
      return fail(ErrorKind::kIo, input_path,
                  read.input_records == 0 && read.bytes_read == 0
                      ? "cannot open the molecule file: " + read.status.message
                      : read.status.message + "; the library file was not written.");
    case ErrorKind::kOutOfMemory:
      sink.Message(input_path, kFingerprintAllocationText);
      return fail(ErrorKind::kOutOfMemory, input_path,
                  read.status.message + "; the library file was not written.");
    case ErrorKind::kCancelled:
      // Stopped on request: nothing to tell, nothing written.
      result.index.status = read.status;
      return result;
    case ErrorKind::kInvalidArgument:
      return fail(ErrorKind::kTooLarge, output_path, read.status.message);
    default:
      return fail(read.status.kind, input_path, read.status.message);
  }
  if (read.records.empty()) {
    const std::string outcome =
        options.refuse_empty ? ", so no library was written." : ", the library holds 0 compounds.";
    const std::string text =
        (read.input_records == 0 ? "no molecule found" : "no molecule could be read") + outcome;
    if (options.refuse_empty) return fail(ErrorKind::kBadInput, input_path, text);
    sink.Message(input_path, text);
  }

  IndexingOptions write_options;
  write_options.cancel = options.cancel;
  write_options.write_progress = options.write_progress;
  write_options.fingerprint.kind = FingerprintKindName(options.kind);
  result.index = OrderAndWriteLibrary(
      read.records, format, role, out, output_path, sink,
      [&read](std::size_t i) -> NameEntry {
        return {read.record_numbers[i], read.names[i]};
      },
      write_options);
  result.index.bytes_read = read.bytes_read;
  result.index.kernel = reader;
  return result;
}

}  // namespace tavrin
