// The RDKit side of molecule input: parse a SMILES or a mol block, then the fingerprint of the
// kind asked for, with RDKit's own functions and generators at their defaults but the size.
#include <DataStructs/ExplicitBitVect.h>
#include <GraphMol/FileParsers/FileParsers.h>
#include <GraphMol/Fingerprints/AtomPairGenerator.h>
#include <GraphMol/Fingerprints/FingerprintGenerator.h>
#include <GraphMol/Fingerprints/Fingerprints.h>
#include <GraphMol/Fingerprints/MACCS.h>
#include <GraphMol/Fingerprints/MorganGenerator.h>
#include <GraphMol/Fingerprints/TopologicalTorsionGenerator.h>
#include <GraphMol/GraphMol.h>
#include <GraphMol/SanitException.h>
#include <GraphMol/SmilesParse/SmilesParse.h>
#include <RDGeneral/RDLog.h>
#include <RDGeneral/versions.h>

#include <algorithm>
#include <bit>
#include <iterator>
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

using Generator = RDKit::FingerprintGenerator<std::uint64_t>;

// A generator of `kind` at 992 bits, as rdFingerprintGenerator.Get...Generator(fpSize=992)
// makes it in RDKit's Python (64-bit feature ids, RDKit's defaults otherwise).
std::unique_ptr<Generator> MakeGenerator(FingerprintKind kind) {
  using namespace RDKit;
  switch (kind) {
    case FingerprintKind::kMorgan2:
    case FingerprintKind::kMorgan3:
      return std::unique_ptr<Generator>(MorganFingerprint::getMorganGenerator<std::uint64_t>(
          kind == FingerprintKind::kMorgan2 ? 2 : 3, false, false, true, false, nullptr, nullptr,
          FP_BITS));
    case FingerprintKind::kFeatMorgan2:
      return std::unique_ptr<Generator>(MorganFingerprint::getMorganGenerator<std::uint64_t>(
          2, false, false, true, false, new MorganFingerprint::MorganFeatureAtomInvGenerator(),
          nullptr, FP_BITS, {1, 2, 4, 8}, true));
    case FingerprintKind::kAtomPair:
      return std::unique_ptr<Generator>(AtomPair::getAtomPairGenerator<std::uint64_t>(
          1, AtomPair::maxPathLen - 1, false, true, nullptr, true, FP_BITS));
    case FingerprintKind::kTorsion:
      return std::unique_ptr<Generator>(
          TopologicalTorsion::getTopologicalTorsionGenerator<std::uint64_t>(false, 4, nullptr, true,
                                                                            {1, 2, 4, 8}, FP_BITS));
    default:
      return nullptr;
  }
}

// Generators keep working state; each thread has its own of each kind it uses.
const Generator& GeneratorFor(FingerprintKind kind) {
  thread_local std::unique_ptr<Generator> generators[std::size(kFingerprintKinds)];
  std::unique_ptr<Generator>& generator = generators[static_cast<std::size_t>(kind)];
  if (!generator) generator = MakeGenerator(kind);
  return *generator;
}

ExplicitBitVect* BitsOf(const RDKit::ROMol& mol, FingerprintKind kind) {
  switch (kind) {
    case FingerprintKind::kPath:
      return RDKit::RDKFingerprintMol(mol, kMinPath, kMaxPath, FP_BITS, kBitsPerHash);
    case FingerprintKind::kMaccs:
      return RDKit::MACCSFingerprints::getFingerprintAsBitVect(mol);
    case FingerprintKind::kPattern:
      return RDKit::PatternFingerprintMol(mol, FP_BITS);
    default:
      return GeneratorFor(kind).getFingerprint(mol);
  }
}

MoleculeFingerprint FingerprintOf(const RDKit::ROMol& mol, FingerprintKind kind) {
  MoleculeFingerprint out;
  const std::unique_ptr<ExplicitBitVect> bits(BitsOf(mol, kind));
  // MACCS keys are 167 bits: the first 167 of ours, the rest 0.
  const unsigned size = std::min<unsigned>(FP_BITS, bits->getNumBits());
  for (unsigned k = 0; k < size; ++k) {
    if (bits->getBit(k)) out.fp.m_words[k / 32] |= std::uint32_t{1} << (k % 32);
  }
  for (const std::uint32_t word : out.fp.m_words) out.fp.m_nMag += std::popcount(word);
  out.ok = true;
  return out;
}

MoleculeFingerprint Failure(std::string reason) {
  MoleculeFingerprint out;
  out.reason = std::move(reason);
  return out;
}

template <class Parse>
MoleculeFingerprint ParseThenFingerprint(Parse&& parse, const char* syntax_failure,
                                         FingerprintKind kind) {
  QuietRdkit();
  try {
    const std::unique_ptr<RDKit::RWMol> mol(parse());
    if (!mol) return Failure(syntax_failure);
    return FingerprintOf(*mol, kind);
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

MoleculeFingerprint FingerprintSmiles(const std::string& smiles, FingerprintKind kind) {
  if (smiles.empty()) return Failure("no SMILES on this line");
  return ParseThenFingerprint([&] { return RDKit::SmilesToMol(smiles); },
                              "SMILES syntax not understood", kind);
}

MoleculeFingerprint FingerprintMolBlock(const std::string& block, FingerprintKind kind) {
  return ParseThenFingerprint([&] { return RDKit::MolBlockToMol(block); },
                              "mol block not understood", kind);
}

}  // namespace tavrin
