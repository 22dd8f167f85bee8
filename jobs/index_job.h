// One indexing job for every front end (the command line, the window, the Python module): Unity
// fingerprint text, SMILES or SD files, or FPS files in; a library file, or a library set, out. The
// job makes every check a user relies on before anything is read, so that no front end can forget
// one: the line kernel asked for exists here, the output lands on no input, standard output takes
// only what it can, a file of the user's that is not a library is never replaced without
// `force`; then it indexes, writing through temporary files, and ends with a Status that says
// what happened (kCancelled when stopped, nothing left behind).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "chem/molecule_reader.h"
#include "indexing/indexer.h"
#include "library/fingerprint_kind.h"
#include "library/library_file.h"
#include "library/library_format.h"
#include "platform/messages.h"
#include "platform/status.h"
#include "sets/library_set.h"

namespace tavrin {

enum class IndexInputKind { kUnity, kSmiles, kSdf, kFps };

// The input kind a file's name tells (a ".gz" after it aside): .smi, .smiles, .ism, .can SMILES;
// .sdf, .sd, .mol SD; .fps FPS; anything else Unity text.
IndexInputKind IndexInputKindForName(const std::string& path);
// "unity", "smiles", "sdf", "fps", and back (none for another name).
const char* IndexInputKindName(IndexInputKind kind);
std::optional<IndexInputKind> IndexInputKindNamed(const std::string& name);

struct IndexRequest {
  std::string input;
  IndexInputKind kind = IndexInputKind::kUnity;
  std::uint32_t format = IFP_MAGIC;  // SPA_MAGIC or IFP_MAGIC
  LibraryRole role = ROLE_REFERENCE;
  // The library file, or with shard_size the set's manifest; "-" = standard output (a Unity
  // input into one library file only: a set or a names file needs a folder).
  std::string output;
  std::int64_t shard_size = 0;  // > 0: a library set of shards of this many compounds
  // The fingerprint molecules are given; any other input holds its fingerprints already.
  FingerprintKind fingerprint = FingerprintKind::kPath;
  int threads = 0;  // molecule reading threads; 0 = all cores
  // The Unity reader's line kernel by name ("" = the fastest here). A name that is unknown or
  // does not run here is refused: a kernel silently replaced would make a test of it prove
  // nothing.
  std::string kernel;
  bool force = false;   // an output that exists and is not a library file may be replaced
  bool strict = false;  // a record that is not exactly 992 bits long fails the job
  // No record: write nothing and fail; false writes a library of 0 compounds and says why (the
  // window's Index commands).
  bool refuse_empty = true;
  // Stops the job at the next block read or band written; its temporary files go and an
  // existing output stays as it was.
  const std::atomic<bool>* cancel = nullptr;
  // 0..100 per cent of the input read (of the molecules fingerprinted), then 101 while ordering
  // and writing.
  std::atomic<std::int32_t>* progress = nullptr;
  // Molecule input: the molecules done and in the input, for a rate and the time left.
  MoleculeProgress* molecules = nullptr;
  // While progress is 101: 0..100 per cent of ordering and writing (one library file).
  std::atomic<std::int32_t>* write_progress = nullptr;
  // Bytes of the input read so far, for an input of unknown length (a pipe).
  std::atomic<std::uint64_t>* bytes_read = nullptr;
  // The largest library file to write (an input that needs more becomes a set); lower than the
  // format's own bound only in tests.
  std::uint64_t max_file_bytes = kMaxLibraryFileBytes;
};

struct IndexOutcome {
  // Ok: written. kCancelled: stopped through the request's flag (nothing said, nothing left).
  // Otherwise the sink heard why, naming the file; the kind tells the exit code.
  Status status;
  bool is_set = false;              // written as a library set (asked for, or too large for a file)
  bool on_standard_output = false;  // the library went to standard output
  std::int64_t count = 0;           // compounds written
  std::int32_t dim = 0;             // entries per compound (a set: its widest shard)
  bool names_written = false;       // OUTPUT.names beside a library file
  std::string kernel;  // what read the input (a line kernel, "RDKit x.y KIND fingerprints", "FPS")
  std::uint64_t input_records = 0;  // molecules in the input, readable or not
  std::uint64_t unreadable = 0;     // of them, not readable by RDKit (reported to the sink)
  LibrarySet set;                   // the set written, when is_set
  std::string stop_note;            // a set's: what a stop during the run left
};

// Runs the job; every message goes to `sink`, naming its file.
IndexOutcome RunIndexJob(const IndexRequest& request, MessageSink& sink);

// What front ends say when a stop signal came during the job: that the old output was left as
// it was, or, when the stop came after the new output was in place, that it is complete.
std::string IndexStoppedText(const IndexOutcome& outcome);

}  // namespace tavrin
