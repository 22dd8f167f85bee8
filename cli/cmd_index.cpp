// tavrin index [--smiles|--sdf [--fingerprint KIND]|--fps] --format spa|ifp
//              --role reference|candidate INPUT OUTPUT
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chem/molecule_reader.h"
#include "cli/commands.h"
#include "compare/compare_options.h"
#include "jobs/index_job.h"
#include "library/names_sidecar.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/exit_codes.h"
#include "platform/parallel.h"
#include "platform/stop_signals.h"
#include "platform/texts.h"

namespace tavrin::cli {

namespace {

struct IndexOptions {
  std::string format;
  std::string role;
  std::string input;
  std::string output;  // "-" = standard output
  bool smiles = false;
  bool sdf = false;
  bool fps = false;
  std::string fingerprint;  // "" = path
  int threads = 0;
  bool force = false;
  bool strict = false;
  std::int64_t shard_size = 0;  // > 0: a library set of shards this size
};

// What a finished job prints: on standard output, unless the library itself went there.
void PrintIndexed(const IndexOptions& options, const IndexRequest& request,
                  const IndexOutcome& outcome) {
  std::FILE* report = outcome.on_standard_output ? stderr : stdout;
  const char* role = options.role.c_str();
  if (outcome.is_set) {
    std::int32_t largest = 0;
    for (const ShardInfo& shard : outcome.set.shards) largest = std::max(largest, shard.count);
    std::fprintf(report,
                 "%s\n%s: %" PRId64
                 " compounds in %zu shards of up to %d, %d-byte fingerprint, "
                 "%s %s library set\n",
                 kIndexFinishedText, outcome.set.path.c_str(), outcome.set.count,
                 outcome.set.shards.size(), largest, outcome.set.dim * 4,
                 FormatName(outcome.set.format), role);
    return;
  }
  if (request.kind == IndexInputKind::kSmiles || request.kind == IndexInputKind::kSdf) {
    std::fprintf(report,
                 "%s: %" PRId64
                 " compounds of %llu molecules (%s, %d threads), %d-byte "
                 "fingerprint, %s %s library\n",
                 options.output.c_str(), outcome.count,
                 static_cast<unsigned long long>(outcome.input_records), outcome.kernel.c_str(),
                 ThreadsOrAll(options.threads), outcome.dim * 4, options.format.c_str(), role);
    if (outcome.names_written) {
      std::fprintf(report, "%s: record numbers and names by library position\n",
                   NamesSidecarPath(options.output).c_str());
    }
    return;
  }
  if (request.kind == IndexInputKind::kFps) {
    std::fprintf(report, "%s: %" PRId64 " compounds from FPS, %d-byte fingerprint, %s %s library\n",
                 options.output.c_str(), outcome.count, outcome.dim * 4, options.format.c_str(),
                 role);
    if (outcome.names_written) {
      std::fprintf(report, "%s: ids and the FPS header by library position\n",
                   NamesSidecarPath(options.output).c_str());
    }
    return;
  }
  std::fprintf(report, "%s\n%s: %" PRId64 " compounds, %d-byte fingerprint, %s %s library\n",
               kIndexFinishedText, options.output.c_str(), outcome.count, outcome.dim * 4,
               options.format.c_str(), role);
}

int RunIndex(const IndexOptions& options) {
  ConsoleSink sink;
  // Ctrl-C, TERM or a closed terminal stop the job between blocks and bands (segments and
  // shards for a set): its temporary files go and an existing output stays as it was.
  const StopOnSignals stop;
  IndexRequest request;
  request.input = options.input;
  request.kind = options.smiles ? IndexInputKind::kSmiles
                 : options.sdf  ? IndexInputKind::kSdf
                 : options.fps  ? IndexInputKind::kFps
                                : IndexInputKind::kUnity;
  const bool molecules = options.smiles || options.sdf;
  if (!options.fingerprint.empty() && !molecules) {
    sink.Message("", "tavrin index: --fingerprint is for molecule input (--smiles, --sdf); " +
                         std::string(options.fps ? "an FPS" : "a Unity") +
                         " file holds its fingerprints already");
    return kExitRefused;
  }
  if (!options.fingerprint.empty()) {
    request.fingerprint = *FingerprintKindNamed(options.fingerprint);
  }
  request.format = options.format == "spa" ? SPA_MAGIC : IFP_MAGIC;
  request.role = options.role == "reference" ? ROLE_REFERENCE : ROLE_CANDIDATE;
  request.output = options.output;
  request.shard_size = options.shard_size;
  request.threads = options.threads;
  request.kernel = ReadEnvironmentSettings().index_kernel;
  request.force = options.force;
  request.strict = options.strict;
  request.cancel = &stop.Flag();

  std::atomic<std::int32_t> progress{0};
  request.progress = &progress;
  // A pipe has no length to take a share of: its bar counts the bytes read.
  std::atomic<std::uint64_t> bytes_read{0};
  struct stat input {};
  const bool unsized = request.kind == IndexInputKind::kUnity && request.shard_size == 0 &&
                       ::stat(options.input.c_str(), &input) == 0 && !S_ISREG(input.st_mode) &&
                       !S_ISDIR(input.st_mode);
  if (unsized) request.bytes_read = &bytes_read;
  MoleculeProgress molecule_progress;
  std::function<std::string()> detail;
  if (molecules) {
    request.molecules = &molecule_progress;
    detail = [&molecule_progress] {
      return MoleculeProgressText(molecule_progress, SteadyMilliseconds());
    };
  }
  IndexOutcome outcome;
  {
    // 0..100 per cent of the input read (of the molecules fingerprinted); 101 while ordering
    // and writing.
    const char* after = request.shard_size > 0 ? "Writing shards..." : "Indexing...";
    ProgressBar bar((molecules ? "Fingerprinting " : "Reading ") + options.input, progress, 100,
                    after, unsized ? &bytes_read : nullptr, detail);
    outcome = RunIndexJob(request, sink);
  }
  // Stopped by a signal before the output was in place (one that came later stopped nothing,
  // and the user hears that).
  if (stop.Stopped()) sink.Message(options.output, IndexStoppedText(outcome));
  if (outcome.status.kind == ErrorKind::kCancelled) {
    return stop.ExitCode() != 0 ? stop.ExitCode() : kExitCancelled;
  }
  if (!outcome.status.ok()) return ExitCodeFor(outcome.status.kind);
  PrintIndexed(options, request, outcome);
  return kExitDone;
}

std::vector<std::string> KindNames() {
  std::vector<std::string> names;
  for (const FingerprintKind kind : kFingerprintKinds)
    names.emplace_back(FingerprintKindName(kind));
  return names;
}

}  // namespace

void RegisterIndexCommand(CLI::App& app) {
  auto options = std::make_shared<IndexOptions>();
  CLI::App* sub = app.add_subcommand(
      "index",
      "Index a Unity fingerprint text file, molecules (--smiles, --sdf) or an FPS file (--fps) "
      "into a library file (.spa or .ifp)");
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
  auto* fps = sub->add_flag("--fps", options->fps,
                            "INPUT is an FPS file of 992-bit fingerprints (plain or gzip); the "
                            "ids become the names")
                  ->excludes(smiles)
                  ->excludes(sdf);
  sub->add_option("--fingerprint", options->fingerprint,
                  "the fingerprint molecules are given (RDKit's, at 992 bits): " +
                      FingerprintKindNames(", ") + " (default: path)")
      ->check(CLI::IsMember(KindNames()));
  sub->add_option("--threads", options->threads, "threads reading molecules (0 = all cores)")
      ->check(CLI::NonNegativeNumber);
  sub->add_option("INPUT", options->input,
                  "Unity fingerprint text file (molecules with --smiles / --sdf, FPS with --fps)")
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
      ->excludes(sdf)
      ->excludes(fps);
  sub->callback([options] { SetExitCode(RunIndex(*options)); });
}

}  // namespace tavrin::cli
