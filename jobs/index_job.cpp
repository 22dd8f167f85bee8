#include "jobs/index_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <optional>

#include "chem/molecule_indexer.h"
#include "indexing/line_scan.h"
#include "library/names_sidecar.h"
#include "platform/output_plan.h"
#include "sets/set_indexer.h"

namespace tavrin {

namespace {

Status Refuse(ErrorKind kind, MessageSink& sink, const std::string& file, const std::string& text) {
  sink.Message(file, text);
  return Status::Error(kind, text);
}

// The line kernel asked for by name; "" picks the fastest.
Result<std::optional<LineKernel>> KernelNamed(const std::string& name, MessageSink& sink) {
  if (name.empty()) return std::optional<LineKernel>{};
  if (const std::optional<LineKernel> kernel = LineKernelNamed(name)) return kernel;
  std::string here;
  for (LineKernel k : AvailableLineKernels()) {
    here.append(here.empty() ? "" : ", ").append(LineKernelName(k));
  }
  return Refuse(ErrorKind::kInvalidArgument, sink, "",
                "tavrin index: TAVRIN_INDEX_KERNEL \"" + name +
                    "\" is unknown or does not run on this processor (here: " + here + ")");
}

// The checks of the output before anything is read. An input that cannot be read is the first
// thing to hear about, and the indexer says why; it is not opened here (opening a FIFO would
// take its writer's first reader).
Status CheckOutput(const IndexRequest& request, bool* on_stdout, MessageSink& sink) {
  const bool molecules = request.kind != IndexInputKind::kUnity;
  if (request.shard_size > 0) {
    const OutputResolution resolved = ResolveOutputPath(OutputPath(request.output));
    if (request.output == kStandardOutputName || (resolved.ok && !resolved.target.IsFile())) {
      return Refuse(ErrorKind::kRefused, sink, request.output,
                    "--shard-size writes a manifest and shard files beside it; standard output, "
                    "a device or a FIFO cannot take them. Name a file.");
    }
  }
  struct stat input {};
  const bool readable = ::stat(request.input.c_str(), &input) == 0 && !S_ISDIR(input.st_mode) &&
                        ::access(request.input.c_str(), R_OK) == 0;
  if (!readable) return Status::Ok();
  OutputPlan outputs;
  outputs.AddInput(request.input);
  if (Status added = outputs.Add("OUTPUT", request.output, sink); !added.ok()) return added;
  *on_stdout = outputs.UsesStandardOutput();
  if (*on_stdout && molecules) {
    return Refuse(ErrorKind::kRefused, sink, request.output,
                  "--smiles and --sdf write a library and its names file beside it; standard "
                  "output cannot take both. Name a file.");
  }
  if (*on_stdout && ::isatty(STDOUT_FILENO)) {
    return Refuse(ErrorKind::kRefused, sink, request.output,
                  "standard output is a terminal, no place for a binary library; redirect it to "
                  "a file or a pipe");
  }
  // Swapped arguments (`index lib.ifp mydata.txt`) must not turn the user's data into a library.
  const std::string path = OutputPath(request.output);
  if (!request.force && IsForeignFile(path) && !IsLibrarySetManifest(path)) {
    return Refuse(ErrorKind::kKept, sink, request.output,
                  "exists and is not a library file (it does not begin as a .spa or .ifp file "
                  "does), so it was left as it is. Check the order of INPUT and OUTPUT, or give "
                  "--force to replace it.");
  }
  // Beside a library file goes its names file, an output like any other: it may land on no
  // input (`index X.names X`) and replaces no file of the user's.
  if (request.shard_size == 0 && !*on_stdout && ResolveOutputPath(path).target.IsFile()) {
    const std::string names = NamesSidecarPath(path);
    if (Status added = outputs.Add("OUTPUT.names", names, sink); !added.ok()) return added;
    if (!request.force && IsForeignNamesFile(names)) {
      return Refuse(ErrorKind::kKept, sink, names,
                    "exists and is not a names file (it does not begin as one does), so it was "
                    "left as it is, and so was the library. Move it away, or give --force to "
                    "replace it.");
    }
  }
  return Status::Ok();
}

IndexingOptions IndexingOptionsFor(const IndexRequest& request,
                                   const std::optional<LineKernel>& kernel) {
  IndexingOptions options;
  options.kernel = kernel;
  options.refuse_empty = request.refuse_empty;
  options.strict_lengths = request.strict;
  options.cancel = request.cancel;
  options.write_progress = request.write_progress;
  options.bytes_read = request.bytes_read;
  options.max_file_bytes = request.max_file_bytes;
  return options;
}

void TakeSet(const SetIndexResult& written, IndexOutcome& outcome) {
  outcome.is_set = true;
  outcome.stop_note = written.StopNote();
  outcome.set = written.set;
  outcome.count = written.set.count;
  outcome.dim = written.set.dim;
  outcome.kernel = written.kernel;
  if (written.ok) {
    outcome.status = Status::Ok();
  } else if (written.cancelled) {
    outcome.status = Status::Error(ErrorKind::kCancelled, "indexing was stopped");
  } else {
    outcome.status = Status::Error(ErrorKind::kBadInput, "the library set was not written");
  }
}

void TakeFile(const IndexResult& written, IndexOutcome& outcome) {
  outcome.status = written.status;
  outcome.count = written.nCount;
  outcome.dim = written.nDim;
  outcome.names_written = written.names_written;
  outcome.kernel = written.kernel;
}

// Unity text into one library file when it fits one, else, instead of a refusal, into a
// library set with its manifest at the output and shards beside it, which the sink is told
// first (every command that takes a library takes the manifest). The input is read a second
// time then.
void IndexUnityFileOrSet(const IndexRequest& request, const IndexingOptions& options,
                         std::atomic<std::int32_t>& progress, MessageSink& sink,
                         IndexOutcome& outcome) {
  const std::string output = OutputPath(request.output);
  // The one-file indexer's messages wait until it is known whether a set follows: its refusal
  // of a too large input is not the user's news then.
  CollectingSink held;
  const IndexResult file =
      IndexUnityFile(request.format, progress, request.role, request.input, output, held, options);
  const bool stopped = request.cancel != nullptr && request.cancel->load();
  // A stream (standard output, a device, a FIFO) has no folder to put shards beside.
  if (file.status.kind != ErrorKind::kTooLarge || !ResolveOutputPath(output).target.IsFile() ||
      stopped) {
    for (const UserMessage& message : held.Messages()) sink.Message(message);
    TakeFile(file, outcome);
    if (stopped && !outcome.status.ok()) {
      outcome.status = Status::Error(ErrorKind::kCancelled, "indexing was stopped");
    }
    return;
  }
  SetIndexOptions set_options =
      SetIndexOptionsFor(request.format, request.role, options, request.force);
  set_options.shard_size = std::min<std::int64_t>(
      kAutoShardSize,
      MaxCompoundsBelow(options.max_file_bytes, request.format, CompoundBytes::kMost));
  const std::string name = std::filesystem::path(output).filename().string();
  const std::string extension = FormatName(request.format);
  sink.Message(output,
               "the input holds more compounds than one library file can, so it is written as a "
               "library set instead: " +
                   name + " is its manifest (a short text file), and shards of up to " +
                   std::to_string(set_options.shard_size) + " compounds lie beside it as " + name +
                   ".gN.00000." + extension + ", " + name + ".gN.00001." + extension +
                   ", ... (N numbers each writing of the set). Every command that takes a library "
                   "file takes the manifest too.");
  TakeSet(IndexFileToSet(request.input, output, set_options, progress, sink), outcome);
}

}  // namespace

IndexOutcome RunIndexJob(const IndexRequest& request, MessageSink& sink) {
  IndexOutcome outcome;
  const Result<std::optional<LineKernel>> kernel = KernelNamed(request.kernel, sink);
  if (!kernel.ok()) {
    outcome.status = kernel.status();
    return outcome;
  }
  const bool molecules = request.kind != IndexInputKind::kUnity;
  if (molecules && request.shard_size > 0) {
    outcome.status = Refuse(ErrorKind::kInvalidArgument, sink, request.output,
                            "a library set is made from Unity fingerprint text; index molecules "
                            "into one library file");
    return outcome;
  }
  outcome.status = CheckOutput(request, &outcome.on_standard_output, sink);
  if (!outcome.status.ok()) return outcome;

  std::atomic<std::int32_t> own_progress{0};
  std::atomic<std::int32_t>& progress =
      request.progress != nullptr ? *request.progress : own_progress;
  if (molecules) {
    MoleculeIndexOptions options;
    options.threads = request.threads;
    options.cancel = request.cancel;
    options.refuse_empty = request.refuse_empty;
    const MoleculeIndexResult written = IndexMolecules(
        progress, request.format, request.role,
        request.kind == IndexInputKind::kSdf ? MoleculeFormat::kSdf : MoleculeFormat::kSmiles,
        request.input, OutputPath(request.output), sink, options);
    TakeFile(written.index, outcome);
    outcome.input_records = written.input_records;
    outcome.unreadable = written.unreadable;
    return outcome;
  }
  const IndexingOptions options = IndexingOptionsFor(request, kernel.value());
  if (request.shard_size > 0) {
    SetIndexOptions set_options =
        SetIndexOptionsFor(request.format, request.role, options, request.force);
    set_options.shard_size = request.shard_size;
    TakeSet(IndexFileToSet(request.input, request.output, set_options, progress, sink), outcome);
    return outcome;
  }
  IndexUnityFileOrSet(request, options, progress, sink, outcome);
  return outcome;
}

std::string IndexStoppedText(const IndexOutcome& outcome) {
  if (!outcome.stop_note.empty()) return outcome.stop_note;
  return outcome.status.ok() ? "the stop came once the library was in place: it is complete"
                             : "indexing stopped; the file was left as it was";
}

}  // namespace tavrin
