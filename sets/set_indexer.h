// Indexing into a library set, in bounded memory whatever the input's size: the Unity text is
// cut into segments at record boundaries, the segments are parsed on several threads at once,
// and each fingerprint is spilled, in input order, as its 31 words to a file of its magnitude
// (0..992) beside the set; the shards are then filled from those files in magnitude order, which
// is the counting sort of one-file indexing over the whole input, and each shard is written as
// soon as it is full. The shards hold exactly the compounds, in exactly the order, of one library
// file of the same input.
//
// Memory: the segments in flight (text and records, one per parsing thread, one being cut and
// one being spilled), 32 KiB per magnitude for the spill (twice with names), and two shards
// with their names (one filled while the other is written). Disk: the spill takes 124 bytes per
// compound, and with names 12 bytes and the name's, until the shards are written.
//
// The manifest's place is opened first, so that an output that cannot be written is found
// before the input is read. The shards (and their names files) are written as "<name>.part" files
// and renamed into place only when all are written, the manifest last: a failed run leaves an
// existing set as it was.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "indexing/indexer.h"
#include "indexing/line_scan.h"
#include "indexing/unity_reader.h"
#include "platform/messages.h"
#include "sets/library_set.h"

namespace tavrin {

// Compounds per shard when an input too large for one library file is split by itself: a
// shard of them stays below 4 GiB in either format whatever the magnitudes (4 x 1,000,000 x
// 993 bytes at most), and two of them in memory take about 256 MB.
inline constexpr std::int64_t kAutoShardSize = 1000000;

struct SetIndexOptions {
  std::uint32_t format = IFP_MAGIC;  // SPA_MAGIC or IFP_MAGIC
  LibraryRole role = ROLE_CANDIDATE;
  std::int64_t shard_size = kAutoShardSize;  // compounds per shard, the last one fewer
  // Unity text a parsing thread takes at a time; a segment's text and records are in memory
  // at once, for every parsing thread.
  std::uint64_t segment_bytes = 64u << 20;
  int threads = 0;                   // parsing threads and one more; 0: all cores
  std::optional<LineKernel> kernel;  // the reader's line kernel; default: the fastest
  // The largest shard file; lower than the format's bound only in tests.
  std::uint64_t max_file_bytes = kMaxLibraryFileBytes;
  // As in IndexingOptions: no record writes nothing and fails; a record that is not exactly
  // 992 bits long fails the job before any shard is written.
  bool refuse_empty = false;
  bool strict_lengths = false;
  // Set: stop between segments and shards; what was written so far is removed and an existing
  // set stays as it was.
  const std::atomic<bool>* cancel = nullptr;
  // Replace shard files that exist and are not library files (the user's --force); without it
  // such a file stops the job before any shard is written.
  bool force = false;
  // Write SHARD.names beside every shard (library/names_sidecar.h): each compound's record
  // number in the whole input and its name line, the lines of the one library file's names
  // for the shard's compounds. The names go through the spill with the fingerprints.
  bool keep_names = true;
};

struct SetIndexResult {
  bool ok = false;         // the set was written
  bool cancelled = false;  // stopped through SetIndexOptions::cancel; nothing was put in place
  LibrarySet set;
  std::uint64_t bytes_read = 0;
  std::string kernel;     // the line kernel that read the input
  RecordLengths lengths;  // over the whole input, lines counted from its start
};

// Indexes `input` into the set at `set_path`. progress: 0..100 per cent of the input read, then
// 101 while the shards are written. Failures go to `sink`, naming the file. A shard size whose
// shards would pass the file size bound is refused before any shard is written.
SetIndexResult IndexToSet(ByteSource& input, const std::string& input_name,
                          const std::string& set_path, const SetIndexOptions& options,
                          std::atomic<std::int32_t>& progress, MessageSink& sink);

// The same from a file.
SetIndexResult IndexFileToSet(const std::string& input_path, const std::string& set_path,
                              const SetIndexOptions& options, std::atomic<std::int32_t>& progress,
                              MessageSink& sink);

// The set indexer's options for what one-file indexing was asked (kernel, file bound, empty
// input and record-length rules, cancel flag, names), with the default shard size.
SetIndexOptions SetIndexOptionsFor(std::uint32_t format, LibraryRole role,
                                   const IndexingOptions& options, bool force);

}  // namespace tavrin
