// Molecules in: SMILES files (one molecule a line: the SMILES, then its name) and SD files
// (records ending in "$$$$", the title on the record's first line), plain or gzip-compressed,
// turned into 992-bit fingerprints of any kind of library/fingerprint_kind.h with RDKit's C++
// library, on all cores; the path kind is tools/make_unity_sample.py's, bit for bit. Every
// molecule RDKit cannot read is counted and reported with its line and record number; none is
// dropped silently.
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
#include "library/fingerprint_kind.h"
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

// The fingerprint of `kind` at 992 bits, bit for bit what RDKit's Python gives:
//   path         Chem.RDKFingerprint(mol, minPath=1, maxPath=6, fpSize=992, nBitsPerHash=2)
//                (paths and branched subgraphs, bond orders, hydrogens counted);
//                tools/make_unity_sample.py's
//   morgan2/3    rdFingerprintGenerator.GetMorganGenerator(radius=2 or 3, fpSize=992)
//   featmorgan2  the same, radius 2, atomInvariantsGenerator=GetMorganFeatureAtomInvGen()
//   atompair     GetAtomPairGenerator(fpSize=992)
//   torsion      GetTopologicalTorsionGenerator(fpSize=992)
//   maccs        MACCSkeys.GenMACCSKeys(mol): its 167 bits first, the rest 0
//   pattern      Chem.PatternFingerprint(mol, fpSize=992)
// Safe to call from several threads at once.
MoleculeFingerprint FingerprintSmiles(const std::string& smiles,
                                      FingerprintKind kind = FingerprintKind::kPath);
MoleculeFingerprint FingerprintMolBlock(const std::string& block,
                                        FingerprintKind kind = FingerprintKind::kPath);

struct UnreadableMolecule {
  std::uint64_t record = 0;  // 0-based record number in the input
  std::uint64_t line = 0;    // 1-based line where the record starts
  std::string reason;
  std::string text;  // the SMILES, or the SD record's title
};

// How far reading molecules has got, for a display of the molecules done, their rate and the
// time left. Written by the reader, read by any thread.
struct MoleculeProgress {
  std::atomic<std::uint64_t> done{0};   // molecules fingerprinted (or found unreadable)
  std::atomic<std::uint64_t> total{0};  // molecules in the input; 0 until they are counted
  // When fingerprinting began (steady clock, ms since its epoch); 0 before.
  std::atomic<std::int64_t> start_ms{0};
};

// Milliseconds of the steady clock, the time base of MoleculeProgress::start_ms.
std::int64_t SteadyMilliseconds();

// E.g. "4096 of 12000 molecules, 512 a second, 15 s left", or "4096 molecules, 512 a second"
// before the count is known; "" before the first molecule. `now_ms` on SteadyMilliseconds().
std::string MoleculeProgressText(const MoleculeProgress& progress, std::int64_t now_ms);

struct MoleculeReadOptions {
  FingerprintKind kind = FingerprintKind::kPath;
  int threads = 0;                            // 0 = all cores
  const std::atomic<bool>* cancel = nullptr;  // set to stop between chunks of molecules
  std::uint64_t max_records = INT32_MAX;      // more readable molecules than this: stop
  // Molecules done and counted as reading goes; the input is counted by a thread of its own
  // beside the fingerprinting, which it does not wait for.
  MoleculeProgress* molecules = nullptr;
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

// Reads the whole file. `progress` gets the per cent of the molecules fingerprinted, once they
// are counted (0 until then, never above 100), then 101 when reading has ended.
MoleculeReadResult ReadMolecules(const std::string& path, MoleculeFormat format,
                                 std::atomic<std::int32_t>& progress,
                                 const MoleculeReadOptions& options = {});

// "FILE:LINE: record N: reason: text" lines for the unreadable molecules (at most `limit`,
// then one line with the count of the rest), and one summary line when there were any.
std::vector<std::string> UnreadableReport(const std::string& path, const MoleculeReadResult& result,
                                          std::size_t limit);

}  // namespace tavrin
