// tavrin info for library sets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sets/library_set.h"

namespace tavrin::cli {

// Loads every shard of the set at `path` with all checks (the loader's, and the manifest's
// counts, magnitudes and checksums), one shard at a time, as `format` and `role` say (""
// = as the manifest says), and shows the set as one library file of it would show, then each
// shard. Returns the exit code: 0 when every shard loaded.
int RunSetInfo(const std::string& path, const std::string& format, const std::string& role,
               bool json);

}  // namespace tavrin::cli
