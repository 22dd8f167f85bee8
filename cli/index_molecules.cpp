#include "cli/index_molecules.h"

#include <atomic>
#include <cstdio>

#include "chem/molecule_indexer.h"
#include "cli/console.h"
#include "library/library_format.h"
#include "library/names_sidecar.h"
#include "platform/parallel.h"

namespace tavrin::cli {

int RunIndexMolecules(const MoleculeIndexRequest& request) {
  ConsoleSink sink;
  if (!MoleculeInputAvailable()) {
    sink.Message("", std::string("tavrin index ") + (request.sdf ? "--sdf" : "--smiles") + ": " +
                         MoleculeInputMissingText());
    return 1;
  }
  std::atomic<std::int32_t> progress{0};
  MoleculeIndexOptions options;
  options.threads = request.threads;
  // As for Unity text: a run that finds nothing to index must not leave a library behind.
  options.refuse_empty = true;
  MoleculeIndexResult result;
  {
    ProgressBar bar("Reading " + request.input, progress, 100, "Indexing...");
    result = IndexMolecules(progress, request.format == "spa" ? SPA_MAGIC : IFP_MAGIC,
                            request.role == "reference",
                            request.sdf ? MoleculeFormat::kSdf : MoleculeFormat::kSmiles,
                            request.input, request.output, sink, options);
  }
  if (!result.index.ok) return 1;
  std::printf(
      "%s: %d compounds of %llu molecules (RDKit %s, %d threads), %d-byte fingerprint, %s %s "
      "library\n",
      request.output.c_str(), result.index.nCount,
      static_cast<unsigned long long>(result.input_records), RdkitVersion().c_str(),
      ThreadsOrAll(request.threads), result.index.nDim * 4, request.format.c_str(),
      request.role.c_str());
  if (result.index.names_written) {
    std::printf("%s: record numbers and names by library position\n",
                NamesSidecarPath(request.output).c_str());
  }
  return 0;
}

}  // namespace tavrin::cli
