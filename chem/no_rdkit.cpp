// Molecule input in a build without RDKit: the same interface, saying how to get it.
#include "chem/molecule_reader.h"

namespace tavrin {

bool MoleculeInputAvailable() {
  return false;
}

std::string RdkitVersion() {
  return {};
}

std::string MoleculeInputMissingText() {
  return "this tavrin was built without RDKit, which reading molecules needs: install it "
         "(apt install librdkit-dev) and build again (bash scripts/setup.sh)";
}

MoleculeFingerprint FingerprintSmiles(const std::string&, FingerprintKind) {
  MoleculeFingerprint out;
  out.reason = MoleculeInputMissingText();
  return out;
}

MoleculeFingerprint FingerprintMolBlock(const std::string&, FingerprintKind) {
  MoleculeFingerprint out;
  out.reason = MoleculeInputMissingText();
  return out;
}

}  // namespace tavrin
