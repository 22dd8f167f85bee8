// tavrin index --shard-size and tavrin info for library sets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "indexing/indexer.h"
#include "indexing/line_scan.h"
#include "sets/library_set.h"
#include "sets/set_indexer.h"

namespace tavrin::cli {

// Loads every shard of the set at `path` with all checks (the loader's, and the manifest's
// counts, magnitudes and checksums), one shard at a time, as `format` and `role` say (""
// = as the manifest says), and shows the set as one library file of it would show, then each
// shard. Returns the exit code: 0 when every shard loaded.
int RunSetInfo(const std::string& path, const std::string& format, const std::string& role,
               bool json);

// Indexes `input` into the set at `set_path` in shards of `shard_size` compounds, with the
// kernel, refuse_empty, strict_lengths and cancel of `indexing`, and prints the set when it is
// in place. When a stop was asked for, the caller prints the result's StopNote().
SetIndexResult RunSetIndex(std::uint32_t format, LibraryRole role, const std::string& input,
                           const std::string& set_path, std::int64_t shard_size,
                           const IndexingOptions& indexing, bool force);

// What indexing into a set prints when it is done.
void PrintIndexedSet(const LibrarySet& set);

}  // namespace tavrin::cli
