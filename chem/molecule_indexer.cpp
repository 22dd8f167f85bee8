#include "chem/molecule_indexer.h"

#include "library/library_file.h"
#include "platform/file_io.h"

namespace tavrin {

namespace {

constexpr char kCannotOpenOutput[] = "cannot open output file.";
constexpr char kAllocationFailed[] = "Memory Allocation Failed for Fingerprint Array.";

}  // namespace

MoleculeIndexResult IndexMolecules(std::atomic<std::int32_t>& progress, std::uint32_t format,
                                   bool reference, MoleculeFormat input_format,
                                   const std::string& input_path, const std::string& output_path,
                                   MessageSink& sink, const MoleculeIndexOptions& options) {
  MoleculeIndexResult result;
  if (!MoleculeInputAvailable()) {
    sink.Message(input_path, MoleculeInputMissingText());
    return result;
  }
  if (SameFile(input_path, output_path)) {
    sink.Message(output_path, kCannotOpenOutput);
    sink.Message(output_path, "it is the input file itself; choose another output file.");
    return result;
  }
  AtomicFileWriter out;
  if (!out.Open(output_path)) {
    sink.Message(output_path, kCannotOpenOutput);
    sink.Message(output_path, out.Error());
    return result;
  }

  MoleculeReadOptions read_options;
  read_options.threads = options.threads;
  read_options.cancel = options.cancel;
  read_options.max_records = static_cast<std::uint64_t>(MaxLibraryCompounds(format));
  MoleculeReadResult read = ReadMolecules(input_path, input_format, progress, read_options);
  result.input_records = read.input_records;
  result.unreadable = read.unreadable.size();
  result.index.bytes_read = read.bytes_read;
  result.index.kernel = "RDKit " + RdkitVersion();
  for (const std::string& line : UnreadableReport(input_path, read, options.report_limit)) {
    sink.Message("", line);
  }
  switch (read.status.kind) {
    case ErrorKind::kNone:
      break;
    case ErrorKind::kIo:
      sink.Message(input_path, read.input_records == 0 && read.bytes_read == 0
                                   ? "cannot open the molecule file: " + read.status.message
                                   : read.status.message + "; the library file was not written.");
      return result;
    case ErrorKind::kOutOfMemory:
      sink.Message(input_path, kAllocationFailed);
      sink.Message(input_path, read.status.message + "; the library file was not written.");
      return result;
    case ErrorKind::kCancelled:
      sink.Message(input_path, "cancelled; the library file was not written.");
      return result;
    default:
      sink.Message(read.status.kind == ErrorKind::kInvalidArgument ? output_path : input_path,
                   read.status.message);
      return result;
  }
  if (read.records.empty()) {
    const std::string outcome =
        options.refuse_empty ? ", so no library was written." : ", the library holds 0 compounds.";
    sink.Message(
        input_path,
        (read.input_records == 0 ? "no molecule found" : "no molecule could be read") + outcome);
    if (options.refuse_empty) return result;
  }

  result.index = OrderAndWriteLibrary(read.records, format, reference, out, output_path, sink,
                                      [&read](std::size_t i) -> NameEntry {
                                        return {read.record_numbers[i], read.names[i]};
                                      });
  result.index.bytes_read = read.bytes_read;
  result.index.kernel = "RDKit " + RdkitVersion();
  return result;
}

}  // namespace tavrin
