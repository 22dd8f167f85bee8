// tavrin index --smiles / --sdf: molecules in, library and names out.
#pragma once

#include <string>

namespace tavrin::cli {

struct MoleculeIndexRequest {
  std::string format;  // "spa" or "ifp"
  std::string role;    // "reference" or "candidate"
  bool sdf = false;    // SD records, else SMILES lines
  std::string input;
  std::string output;
  int threads = 0;
};

// Exit code: 0 written (unreadable molecules are reported, not fatal), 1 not written.
int RunIndexMolecules(const MoleculeIndexRequest& request);

}  // namespace tavrin::cli
