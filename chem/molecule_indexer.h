// Indexing molecules: a SMILES or SD file (plain or gzip) -> a library file (.spa or .ifp) of
// their 992-bit fingerprints of one kind, in library order, plus LIBRARY.names (each library
// position's input record number and name, and the kind). The stages are those of Unity indexing:
// read (here RDKit, on all cores), order by magnitude, write through a temporary file.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "chem/molecule_reader.h"
#include "indexing/indexer.h"
#include "platform/messages.h"

namespace tavrin {

struct MoleculeIndexResult {
  IndexResult index;  // its status says whether the library was written; names_written for
                      // LIBRARY.names
  std::uint64_t input_records = 0;  // molecules in the input, readable or not
  std::uint64_t unreadable = 0;     // of them, not readable by RDKit (reported to the sink)
};

struct MoleculeIndexOptions {
  FingerprintKind kind = FingerprintKind::kPath;
  int threads = 0;                                      // 0 = all cores
  const std::atomic<bool>* cancel = nullptr;            // stops reading; nothing is written then
  std::size_t report_limit = 20;                        // unreadable molecules named one by one
  bool refuse_empty = false;                            // no molecule read: write nothing and fail
  MoleculeProgress* molecules = nullptr;                // molecules done and counted, for a display
  std::atomic<std::int32_t>* write_progress = nullptr;  // ordering and writing, 0..100
};

// `format` SPA_MAGIC or IFP_MAGIC. Messages name their file: the input cannot be opened or
// read, no RDKit in this build, every unreadable molecule (up to report_limit, then a count)
// and a summary, the output cannot be written. A library of 0 compounds is still written
// when no molecule could be read, with a message saying so (nothing, with refuse_empty). progress:
// 0..100 per cent of the molecules fingerprinted, 101 while ordering and writing.
MoleculeIndexResult IndexMolecules(std::atomic<std::int32_t>& progress, std::uint32_t format,
                                   LibraryRole role, MoleculeFormat input_format,
                                   const std::string& input_path, const std::string& output_path,
                                   MessageSink& sink, const MoleculeIndexOptions& options = {});

}  // namespace tavrin
