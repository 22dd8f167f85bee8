// tavrin index --format spa|ifp --role reference|candidate INPUT OUTPUT
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/console.h"
#include "indexing/indexer.h"
#include "platform/environment.h"

namespace tavrin::cli {

namespace {

struct IndexOptions {
  std::string format;
  std::string role;
  std::string input;
  std::string output;
};

int RunIndex(const IndexOptions& options) {
  ConsoleSink sink;
  const bool reference = options.role == "reference";
  IndexingOptions indexing;
  indexing.kernel = LineKernelNamed(ReadEnvironmentSettings().index_kernel);
  std::atomic<std::int32_t> progress{0};
  IndexResult result;
  {
    // 0..100 per cent of the input read; 101 while ordering and writing.
    ProgressBar bar("Reading " + options.input, progress, 100, "Indexing...");
    result =
        options.format == "spa"
            ? IndexSparseArray(progress, reference, options.input, options.output, sink, indexing)
            : IndexCompressedFingerprint(progress, reference, options.input, options.output, sink,
                                         indexing);
  }
  if (!result.ok) return 1;
  std::printf(
      "Unity Fingerprint Conversion is finished.\n%s: %d compounds, %d-byte fingerprint, %s %s "
      "library\n",
      options.output.c_str(), result.nCount, result.nDim * 4, options.format.c_str(),
      options.role.c_str());
  return 0;
}

}  // namespace

void RegisterIndexCommand(CLI::App& app) {
  auto options = std::make_shared<IndexOptions>();
  CLI::App* sub = app.add_subcommand(
      "index", "Index a Unity fingerprint text file into a library file (.spa or .ifp)");
  sub->add_option("--format", options->format, "spa: sparse arrays; ifp: compressed fingerprints")
      ->required()
      ->check(CLI::IsMember({"spa", "ifp"}));
  sub->add_option("--role", options->role,
                  "reference (dimension-major) or candidate (compound-major) library")
      ->required()
      ->check(CLI::IsMember({"reference", "candidate"}));
  sub->add_option("INPUT", options->input, "Unity fingerprint text file")->required();
  sub->add_option("OUTPUT", options->output, "library file to write")->required();
  sub->callback([options] { SetExitCode(RunIndex(*options)); });
}

}  // namespace tavrin::cli
