// tavrin index --format spa|ifp --role reference|candidate INPUT OUTPUT
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/index_molecules.h"
#include "indexing/indexer.h"
#include "platform/environment.h"

namespace tavrin::cli {

namespace {

struct IndexOptions {
  std::string format;
  std::string role;
  std::string input;
  std::string output;
  bool smiles = false;
  bool sdf = false;
  int threads = 0;
};

int RunIndex(const IndexOptions& options) {
  if (options.smiles || options.sdf) {
    return RunIndexMolecules({options.format, options.role, options.sdf, options.input,
                              options.output, options.threads});
  }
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
  sub->add_flag("--sdf", options->sdf, "INPUT is an SD file (plain or gzip), read with RDKit")
      ->excludes(smiles);
  sub->add_option("--threads", options->threads, "threads reading molecules (0 = all cores)")
      ->check(CLI::NonNegativeNumber);
  sub->add_option("INPUT", options->input,
                  "Unity fingerprint text file (or molecules with --smiles / --sdf)")
      ->required();
  sub->add_option("OUTPUT", options->output, "library file to write")->required();
  sub->callback([options] { SetExitCode(RunIndex(*options)); });
}

}  // namespace tavrin::cli
