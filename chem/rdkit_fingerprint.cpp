// The RDKit side of molecule input: parse a SMILES or a mol block, then the path fingerprint.
#include <DataStructs/ExplicitBitVect.h>
#include <GraphMol/FileParsers/FileParsers.h>
#include <GraphMol/Fingerprints/Fingerprints.h>
#include <GraphMol/GraphMol.h>
#include <GraphMol/SanitException.h>
#include <GraphMol/SmilesParse/SmilesParse.h>
#include <RDGeneral/RDLog.h>
#include <RDGeneral/versions.h>

#include <memory>
#include <mutex>

#include "chem/molecule_reader.h"

namespace tavrin {

namespace {

// The settings of tools/make_unity_sample.py (Chem.RDKFingerprint(mol, minPath=1,
// maxPath=6, fpSize=992, nBitsPerHash=2), everything else at its default).
constexpr unsigned kMinPath = 1;
constexpr unsigned kMaxPath = 6;
constexpr unsigned kBitsPerHash = 2;

// Every unreadable molecule is reported by us with its file, line and record; RDKit's own
// log would repeat it on stderr without them.
void QuietRdkit() {
  static std::once_flag once;
  std::call_once(once, [] { boost::logging::disable_logs("rdApp.*"); });
}

MoleculeFingerprint FingerprintOf(const RDKit::ROMol& mol) {
  MoleculeFingerprint out;
  const std::unique_ptr<ExplicitBitVect> bits(
      RDKit::RDKFingerprintMol(mol, kMinPath, kMaxPath, FP_BITS, kBitsPerHash));
  for (unsigned k = 0; k < FP_BITS; ++k) {
    if (bits->getBit(k)) out.fp.m_words[k / 32] |= std::uint32_t{1} << (k % 32);
  }
  out.fp.m_nMag = static_cast<std::int32_t>(bits->getNumOnBits());
  out.ok = true;
  return out;
}

MoleculeFingerprint Failure(std::string reason) {
  MoleculeFingerprint out;
  out.reason = std::move(reason);
  return out;
}

template <class Parse>
MoleculeFingerprint ParseThenFingerprint(Parse&& parse, const char* syntax_failure) {
  QuietRdkit();
  try {
    const std::unique_ptr<RDKit::RWMol> mol(parse());
    if (!mol) return Failure(syntax_failure);
    return FingerprintOf(*mol);
  } catch (const RDKit::MolSanitizeException& e) {
    return Failure(e.what());
  } catch (const std::bad_alloc&) {
    return Failure("out of memory");
  } catch (const std::exception& e) {
    const std::string what = e.what();
    return Failure(what.empty() ? syntax_failure : what);
  }
}

}  // namespace

bool MoleculeInputAvailable() {
  return true;
}

std::string RdkitVersion() {
  return RDKit::rdkitVersion;
}

std::string MoleculeInputMissingText() {
  return {};
}

MoleculeFingerprint FingerprintSmiles(const std::string& smiles) {
  if (smiles.empty()) return Failure("no SMILES on this line");
  return ParseThenFingerprint([&] { return RDKit::SmilesToMol(smiles); },
                              "SMILES syntax not understood");
}

MoleculeFingerprint FingerprintMolBlock(const std::string& block) {
  return ParseThenFingerprint([&] { return RDKit::MolBlockToMol(block); },
                              "mol block not understood");
}

}  // namespace tavrin
