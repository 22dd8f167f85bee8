// The programs the command-line tests run, as built beside the tests, and mpirun as the tests
// launch it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tavrin::testing {

inline const std::string kTavrin = std::string(TAVRIN_BINARY_DIR) + "/tavrin";
inline const std::string kTavrinMpi = std::string(TAVRIN_BINARY_DIR) + "/tavrin-mpi";
// Allowed as root, more ranks than cores, no process binding, and no single-copy transfer
// (which needs ptrace rights that containers often withhold).
inline const std::string kMpirun =
    "mpirun --oversubscribe --allow-run-as-root --bind-to none "
    "--mca btl_vader_single_copy_mechanism none";

// Whether tavrin-mpi was built and mpirun is installed.
inline bool HaveMpi() {
  return std::filesystem::exists(kTavrinMpi) &&
         std::system("command -v mpirun >/dev/null 2>&1") == 0;
}

}  // namespace tavrin::testing
