// Indexing into a library set, in bounded memory whatever the input's size: the Unity text is
// cut into segments at record boundaries, the segments are parsed on several threads at once,
// and each fingerprint is spilled, in input order, as its 31 words to a file of its magnitude
// (0..992) in the run's work folder beside the set; the shards are then filled from those files
// in magnitude order, which is the counting sort of one-file indexing over the whole input, and
// each shard is written as soon as it is full. The shards hold exactly the compounds, in exactly
// the order, of one library file of the same input.
//
// Memory: the segments in flight (text and records, one per parsing thread, one being cut and
// one being spilled), 32 KiB per magnitude for the spill (twice with names), and two shards
// with their names (one filled while the other is written). Disk: the spill takes 124 bytes per
// compound, and with names 12 bytes and the name's, until the shards are written.
//
// The shards (and their names files) are written as a generation of their own, under names no
// other file has, and the manifest's rename is the only step that replaces an existing set
// (sets/set_generation.h): a failed or killed run leaves it whole, and of two runs on one set at
// once the last to finish wins with a whole set. The generation is claimed first, so that an
// output that cannot be written is found before the input is read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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

// Where a run stands, for SetIndexOptions::on_stage.
enum class SetIndexStage {
  kShardWritten,    // one more shard (and its names file) is whole in the work folder
  kShardsPlaced,    // every shard is beside the manifest; the manifest is not yet replaced
  kManifestPlaced,  // the manifest names the new shards; the old set's files are still there
};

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
  // Set: stop between segments and shards, or at the latest just before the manifest is
  // replaced; what was written so far is removed and an existing set stays as it was.
  const std::atomic<bool>* cancel = nullptr;
  // The user's --force. Shards are written under names that no file has, so there is nothing
  // for it to allow in a set; kept so that the front ends' calls stay as they are.
  bool force = false;
  // Write SHARD.names beside every shard (library/names_sidecar.h): each compound's record
  // number in the whole input and its name line, the lines of the one library file's names
  // for the shard's compounds. The names go through the spill with the fingerprints.
  bool keep_names = true;
  // Called on the indexing thread as the run reaches each stage: tests stop or disturb a run
  // there.
  std::function<void(SetIndexStage)> on_stage;
};

struct SetIndexResult {
  bool ok = false;         // the new set is in place (its manifest was renamed over the old)
  bool cancelled = false;  // stopped through SetIndexOptions::cancel; nothing was put in place
  // The cancel flag was set only after the manifest was replaced: the run was not stopped.
  bool late_stop = false;
  LibrarySet set;
  std::uint64_t bytes_read = 0;
  std::string kernel;     // the line kernel that read the input
  RecordLengths lengths;  // over the whole input, lines counted from its start

  // What to tell the user when a stop was asked for during the run: that the set was left as
  // it was, or, when the stop came after the new set was in place, that it is complete.
  std::string StopNote() const;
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
