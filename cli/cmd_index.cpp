// tavrin index --format spa|ifp --role reference|candidate INPUT OUTPUT
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/index_molecules.h"
#include "cli/output_paths.h"
#include "cli/set_commands.h"
#include "cli/stop_signals.h"
#include "indexing/indexer.h"
#include "platform/environment.h"
#include "sets/set_indexer.h"

namespace tavrin::cli {

namespace {

struct IndexOptions {
  std::string format;
  std::string role;
  std::string input;
  std::string output;  // "-" = standard output
  bool smiles = false;
  bool sdf = false;
  int threads = 0;
  bool force = false;
  bool strict = false;
  std::int64_t shard_size = 0;  // > 0: a library set of shards this size
};

int RunIndex(const IndexOptions& options) {
  ConsoleSink sink;
  // A kernel asked for by name and silently replaced would make a test of it prove nothing.
  const std::string kernel_name = ReadEnvironmentSettings().index_kernel;
  const std::optional<LineKernel> kernel = LineKernelNamed(kernel_name);
  if (!kernel_name.empty() && !kernel) {
    std::string here;
    for (LineKernel k : AvailableLineKernels()) {
      here.append(here.empty() ? "" : ", ").append(LineKernelName(k));
    }
    sink.Message("", "tavrin index: TAVRIN_INDEX_KERNEL \"" + kernel_name +
                         "\" is unknown or does not run on this processor (here: " + here + ")");
    return 2;
  }
  if (options.shard_size > 0) {
    const OutputResolution resolved = ResolveOutputPath(OutputPath(options.output));
    if (options.output == kStandardOutputName || (resolved.ok && !resolved.target.IsFile())) {
      sink.Message(options.output,
                   "--shard-size writes a manifest and shard files beside it; "
                   "standard output, a device or a FIFO cannot take them. Name "
                   "a file.");
      return 2;
    }
  }
  OutputPlan outputs;
  // An input that cannot be read is the first thing to hear about; the indexer says why. (Not
  // opened here: opening a FIFO would take the writer's first reader.)
  struct stat input {};
  const bool input_readable = ::stat(options.input.c_str(), &input) == 0 &&
                              !S_ISDIR(input.st_mode) && ::access(options.input.c_str(), R_OK) == 0;
  if (input_readable) {
    outputs.AddInput(options.input);
    int exit_code = 0;
    if (!outputs.Add("OUTPUT", options.output, sink, &exit_code)) return exit_code;
    if (outputs.UsesStandardOutput() && ::isatty(STDOUT_FILENO)) {
      sink.Message(options.output,
                   "standard output is a terminal, no place for a binary "
                   "library; redirect it to a file or a pipe");
      return 2;
    }
    // Swapped arguments (`index lib.ifp mydata.txt`) must not turn the user's data into a
    // library.
    if (!options.force && IsForeignFile(OutputPath(options.output)) &&
        !IsLibrarySetManifest(OutputPath(options.output))) {
      sink.Message(options.output,
                   "exists and is not a library file (it does not begin as a .spa or .ifp "
                   "file does), so it was left as it is. Check the order of INPUT and OUTPUT, "
                   "or give --force to replace it.");
      return 1;
    }
  }
  if (options.smiles || options.sdf) {
    if (outputs.UsesStandardOutput()) {
      sink.Message(options.output,
                   "--smiles and --sdf write a library and its names file beside "
                   "it; standard output cannot take both. Name a file.");
      return 2;
    }
    return RunIndexMolecules({options.format, options.role, options.sdf, options.input,
                              options.output, options.threads});
  }
  const std::uint32_t format = options.format == "spa" ? SPA_MAGIC : IFP_MAGIC;
  const LibraryRole role = options.role == "reference" ? ROLE_REFERENCE : ROLE_CANDIDATE;
  IndexingOptions indexing;
  indexing.kernel = kernel;
  indexing.refuse_empty = true;
  indexing.strict_lengths = options.strict;
  // Ctrl-C, TERM or a closed terminal stop the indexer between blocks and bands (segments and
  // shards for a set): its temporary files go and an existing output stays as it was.
  const StopOnSignals stop({SIGINT, SIGTERM, SIGHUP});
  indexing.cancel = &stop.Flag();
  if (options.shard_size > 0) {
    const SetIndexResult set = RunSetIndex(format, role, options.input, options.output,
                                           options.shard_size, indexing, options.force);
    // A stop that came once the new set was in place stopped nothing.
    if (stop.Flag().load()) sink.Message(options.output, set.StopNote());
    if (!set.ok) return stop.Flag().load() ? stop.ExitCode() : 1;
    return 0;
  }
  std::atomic<std::int32_t> progress{0};
  // A pipe has no length to take a share of: its bar counts the bytes read.
  std::atomic<std::uint64_t> bytes_read{0};
  const bool unsized = input_readable && !S_ISREG(input.st_mode);
  if (unsized) indexing.bytes_read = &bytes_read;
  LibraryOrSetResult result;
  {
    // 0..100 per cent of the input read; 101 while ordering and writing.
    ProgressBar bar("Reading " + options.input, progress, 100, "Indexing...",
                    unsized ? &bytes_read : nullptr);
    result = IndexFileToLibraryOrSet(options.input, OutputPath(options.output), format, role,
                                     indexing, progress, sink, options.force);
  }
  // Stopped by a signal before the library was in place (one that came later stopped nothing).
  if (result.Cancelled()) {
    sink.Message(options.output, "indexing stopped; the file was left as it was");
    return stop.ExitCode();
  }
  if (!result.ok) return 1;
  if (result.is_set) {
    PrintIndexedSet(result.set.set);
    return 0;
  }
  // A library written to standard output keeps it to itself.
  std::fprintf(
      outputs.UsesStandardOutput() ? stderr : stdout,
      "Unity Fingerprint Conversion is finished.\n%s: %d compounds, %d-byte fingerprint, %s %s "
      "library\n",
      options.output.c_str(), result.file.nCount, result.file.nDim * 4, options.format.c_str(),
      options.role.c_str());
  return 0;
}

}  // namespace

void RegisterIndexCommand(CLI::App& app) {
  auto options = std::make_shared<IndexOptions>();
  CLI::App* sub = app.add_subcommand(
      "index",
      "Index a Unity fingerprint text file, or molecules (--smiles, --sdf), into a library file "
      "(.spa or .ifp)");
  sub->add_option("--format", options->format, "spa: sparse arrays; ifp: compressed fingerprints")
      ->required()
      ->check(CLI::IsMember({"spa", "ifp"}));
  sub->add_option("--role", options->role,
                  "reference (dimension-major) or candidate (compound-major) library")
      ->required()
      ->check(CLI::IsMember({"reference", "candidate"}));
  auto* smiles = sub->add_flag("--smiles", options->smiles,
                               "INPUT holds molecules as SMILES lines (SMILES, then name; plain "
                               "or gzip), fingerprinted with RDKit");
  auto* sdf =
      sub->add_flag("--sdf", options->sdf, "INPUT is an SD file (plain or gzip), read with RDKit")
          ->excludes(smiles);
  sub->add_option("--threads", options->threads, "threads reading molecules (0 = all cores)")
      ->check(CLI::NonNegativeNumber);
  sub->add_option("INPUT", options->input,
                  "Unity fingerprint text file (or molecules with --smiles / --sdf)")
      ->required();
  sub->add_option("OUTPUT", options->output,
                  "library file to write, - for standard output; a set's manifest with "
                  "--shard-size, or when the input holds more than one library file can")
      ->required()
      ->check(OutputFileName());
  sub->add_flag("--force", options->force,
                "replace OUTPUT even when it is an existing file that is not a library");
  sub->add_flag("--strict", options->strict,
                "fail, writing nothing, when a record does not have exactly 992 bits");
  sub->add_option("--shard-size", options->shard_size,
                  "write a library set from Unity text: a manifest at OUTPUT and shard files of "
                  "this many compounds beside it, in the order one library file would have")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{INT32_MAX}))
      ->excludes(smiles)
      ->excludes(sdf);
  sub->callback([options] { SetExitCode(RunIndex(*options)); });
}

}  // namespace tavrin::cli
