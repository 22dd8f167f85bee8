// Molecules in: SMILES files (one molecule a line: the SMILES, then its name) and SD files
// (records ending in "$$$$", the title on the record's first line), plain or gzip-compressed,
// turned into the 992-bit path fingerprints of tools/make_unity_sample.py with RDKit's C++
// library, on all cores. Every molecule RDKit cannot read is counted and reported with its
// line and record number; none is dropped silently.
//
// Builds without RDKit keep this interface: MoleculeInputAvailable() is false and reading
// fails with a message that says how to get it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chem/molecule_text.h"
#include "indexing/fingerprint_records.h"
#include "platform/status.h"

namespace tavrin {

// True when this build has RDKit; RdkitVersion() is then e.g. "2022.09.3", else "".
bool MoleculeInputAvailable();
std::string RdkitVersion();
// What to do to get molecule input, for a build without RDKit.
std::string MoleculeInputMissingText();

// One molecule's fingerprint, or why there is none.
struct MoleculeFingerprint {
  bool ok = false;
  CFp fp;              // bit k in fp.m_words[k / 32] at value 2^(k % 32); m_nMag set bits
  std::string reason;  // when !ok: "SMILES syntax not understood", RDKit's sanitization text...
};

// RDKit's path fingerprint (paths and branched subgraphs of 1 to 6 bonds, bond orders, 2 bits
// per path, hydrogens counted) computed at 992 bits: tools/make_unity_sample.py's, bit for bit.
// Safe to call from several threads at once.
MoleculeFingerprint FingerprintSmiles(const std::string& smiles);
MoleculeFingerprint FingerprintMolBlock(const std::string& block);

struct UnreadableMolecule {
  std::uint64_t record = 0;  // 0-based record number in the input
  std::uint64_t line = 0;    // 1-based line where the record starts
  std::string reason;
  std::string text;  // the SMILES, or the SD record's title
};

struct MoleculeReadOptions {
  int threads = 0;                            // 0 = all cores
  const std::atomic<bool>* cancel = nullptr;  // set to stop between batches
  std::uint64_t max_records = INT32_MAX;      // more readable molecules than this: stop
};

struct MoleculeReadResult {
  Status status;   // kIo (a read error), kOutOfMemory, kCancelled, kInvalidArgument (too many),
                   // kUnavailable (no RDKit); records read so far are kept either way
  FpList records;  // readable molecules, in file order
  std::vector<std::string> names;             // per record: SMILES name column or SD title
  std::vector<std::uint64_t> record_numbers;  // per record: its 0-based input record number
  std::uint64_t input_records = 0;            // records in the input, readable or not
  std::vector<UnreadableMolecule> unreadable;
  std::uint64_t bytes_read = 0;  // of the file as stored (compressed when it is)
};

// Reads the whole file. `progress` gets the per cent of the stored file read after every
// batch (never above 100), then 101 when reading has ended.
MoleculeReadResult ReadMolecules(const std::string& path, MoleculeFormat format,
                                 std::atomic<std::int32_t>& progress,
                                 const MoleculeReadOptions& options = {});

// "FILE:LINE: record N: reason: text" lines for the unreadable molecules (at most `limit`,
// then one line with the count of the rest), and one summary line when there were any.
std::vector<std::string> UnreadableReport(const std::string& path, const MoleculeReadResult& result,
                                          std::size_t limit);

}  // namespace tavrin
