// The options of a comparison of files as the terminal programs take them: `tavrin compare` and
// `tavrin-mpi compare` register the same arguments with the same help.
#pragma once

#include <CLI/CLI.hpp>

#include "compare/file_compare.h"

namespace tavrin {

// Adds the comparison's arguments and options to `cmd`, filling `request`.
void AddCompareOptions(CLI::App* cmd, FileCompareRequest& request);

// For an option or argument that names an output: refuses an empty name.
CLI::Validator OutputFileName();

// For --threads: a whole number of threads, 0 for one per core.
CLI::Validator ThreadCount();

}  // namespace tavrin
