// Comparisons of library sets (or single library files) that need not fit in memory: the
// candidate side is streamed a shard (a "block") at a time, and when the reference side does
// not fit the memory budget its shards are loaded in chunks and each candidate's best is carried
// across them with MergeBest. Every block is compared with its global offsets, so the bins, best
// values and best indices equal those of one in-memory comparison of the whole libraries.
//
// The work comes in groups (consecutive blocks compared together against each reference chunk)
// that a SetWorker computes, in this process or on any MPI rank; a ResultAssembler takes the
// block results in any order and folds them in order into the histogram and the matches file,
// keeping each in the checkpoint folder when there is one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "compare/compare_checks.h"
#include "compare/matches_file.h"
#include "engine/comparison.h"
#include "platform/status.h"
#include "sets/checkpoint.h"
#include "sets/library_set.h"
#include "sets/set_names.h"

namespace tavrin {

struct SetCompareInput {
  LibrarySet reference;
  LibrarySet candidate;
  std::uint32_t format = 0;  // SPA_MAGIC or IFP_MAGIC
  bool exclude_self = false;
  int threads = 0;                 // engine and loader threads; 0 = all cores
  std::uint64_t memory_bytes = 0;  // the budget the plan keeps to
};

// The format of a comparison of two sets: `format` ("spa", "ifp") when given, else the
// reference's, else the candidate's, else SPA_MAGIC.
std::uint32_t SetComparisonFormat(const std::string& format, const LibrarySet& reference,
                                  const LibrarySet& candidate);

// Checks that `set` can take `role` in a comparison in `magic`'s format: a manifest's format and
// role must be those, a library file must pass the loader's checks (which are run, with their
// messages, when it would not). Problems go to `sink` naming the file; false then.
bool CheckSetForComparison(const LibrarySet& set, std::uint32_t magic, LibraryRole role,
                           MessageSink& sink);

// One candidate block: a candidate shard.
struct CandidateBlock {
  std::size_t shard = 0;
  std::int64_t first = 0;  // global index of its first candidate
  std::int32_t count = 0;
  std::int32_t min_magnitude = 0;
  std::int32_t max_magnitude = FP_BITS;
  std::uint64_t cost = 0;  // memory it takes while compared
};

// Consecutive reference shards loaded together as one library.
struct ReferenceChunk {
  std::size_t first_shard = 0;
  std::size_t last_shard = 0;  // one past
  std::int64_t first = 0;      // global index of its first reference
  std::int64_t count = 0;
  std::int32_t min_magnitude = 0;
  std::int32_t max_magnitude = FP_BITS;
};

struct BlockRange {
  std::size_t first = 0;
  std::size_t last = 0;  // one past
};

struct SetComparePlan {
  std::vector<ReferenceChunk> chunks;  // one chunk: the whole reference stays in memory
  std::vector<CandidateBlock> blocks;
  std::uint64_t candidate_share = 0;  // memory for the candidate blocks of one group
  std::uint64_t least_memory = 0;     // the smallest budget this plan could have kept to
};

// Splits the comparison to keep within input.memory_bytes: the whole reference and two
// candidate blocks when they fit (one block compared while the next loads), else half the
// budget for candidate blocks and the rest for reference chunks. kInvalidArgument with the
// memory needed when even one shard of each side does not fit, or when a side holds more
// compounds than 32-bit indices and counts can number.
Status MakeSetComparePlan(const SetCompareInput& input, SetComparePlan& plan);

// The work units over the blocks not yet done: single blocks when the reference stays in
// memory, else runs of consecutive blocks within plan.candidate_share.
std::vector<BlockRange> GroupBlocks(const SetComparePlan& plan, const std::vector<bool>& done);

// Best matches of one candidate block, with global reference indices.
struct BlockResult {
  std::size_t block = 0;
  std::int64_t first = 0;
  std::vector<float> best_tc;
  std::vector<std::int32_t> best_index;
};

struct GroupOutcome {
  // kCancelled, kBadInput / kIo / kOutOfMemory (a shard did not load: the sink was told),
  // kInternal (the engine failed: engine_code and the message).
  Status status;
  CompareCode engine_code = CompareCode::kOk;
  Culprit culprit = Culprit::kNone;
  std::vector<BlockResult> results;  // all blocks of the group when status is ok
};

// Computes groups in one process. Keeps the whole reference (or the last reference chunk it
// loaded) between groups; loading of the next group's candidates may run while one is compared.
class SetWorker {
 public:
  SetWorker(ComparisonEngine& engine, const SetCompareInput& input, const SetComparePlan& plan,
            MessageSink& sink);
  ~SetWorker();
  SetWorker(const SetWorker&) = delete;
  SetWorker& operator=(const SetWorker&) = delete;

  // `progress` receives the engine's global batch numbers; `next` (when given) is the group to
  // load ahead.
  GroupOutcome Compute(const BlockRange& group, const std::atomic<bool>* cancel,
                       std::atomic<std::int32_t>* progress, const BlockRange* next = nullptr);

  // Comparisons of a block with a reference chunk left out because no candidate of the block
  // could reach the chunk's magnitudes (a chunk that no block of a group needs is not loaded).
  std::int64_t Skipped() const { return m_skipped; }

 private:
  struct LoadedGroup;
  std::shared_ptr<LoadedGroup> StartLoad(const BlockRange& group);
  Status LoadChunk(std::size_t chunk);

  ComparisonEngine& m_engine;
  const SetCompareInput& m_input;
  const SetComparePlan& m_plan;
  std::unique_ptr<MessageSink>
      m_sink;  // the caller's, one message at a time: loads run on two threads
  std::size_t m_loaded_chunk = SIZE_MAX;
  FingerprintLibrary m_chunk;
  // m_chunk as the engine made it ready once for all blocks (null: each block prepares it).
  std::shared_ptr<const PreparedReference> m_prepared;
  std::shared_ptr<LoadedGroup> m_ahead;
  BlockRange m_ahead_range;
  std::int64_t m_skipped = 0;
};

// Takes block results in any order; folds them in block order into the histogram and the
// matches file (written through a temporary file, committed by Finish()). With a checkpoint,
// each result is saved there first and read back when its turn comes. Failures are told to
// `sink`, naming the file.
class ResultAssembler {
 public:
  ResultAssembler(const SetComparePlan& plan, Checkpoint* checkpoint, MessageSink& sink);
  // Opens the matches file's temporary file; "" for none. With `names` (which must outlive the
  // assembler) the file has the name columns.
  Status OpenMatches(const std::string& path, SetMatchNames* names = nullptr);
  Status Accept(BlockResult result);
  // Everything folded: commits the matches file. kInternal when a block is missing.
  Status Finish();
  void Abort();
  const TCHist& Hist() const { return m_hist; }
  std::size_t BlocksDone() const { return m_next; }

 private:
  Status Flush();
  Status Told(const std::string& file, Status status);
  Status MatchesFailed();

  const SetComparePlan& m_plan;
  Checkpoint* m_checkpoint;
  MessageSink& m_sink;
  std::string m_matches_path;
  std::map<std::size_t, BlockResult> m_waiting;
  std::size_t m_next = 0;
  TCHist m_hist{};
  std::unique_ptr<MatchesFileWriter> m_matches;
  SetMatchNames* m_names = nullptr;
};

// The identity of a comparison for its checkpoint: formats, option, shard counts and
// checksums of both sides (a library file's bytes are hashed for it).
Status CheckpointIdentity(const SetCompareInput& input, const SetComparePlan& plan,
                          std::string* identity);

// Opens `dir` as the checkpoint of `plan`'s candidate blocks for the job on `input`: its
// identity is `job` (what else changes its results, e.g. a search's query) followed by
// CheckpointIdentity (see Checkpoint::Open). The error names no file: the caller tells it with
// the folder's name.
Result<std::unique_ptr<Checkpoint>> OpenPlanCheckpoint(
    const std::string& dir, const SetCompareInput& input, const SetComparePlan& plan,
    const std::string& job = "", CheckpointKind kind = CheckpointKind::kBestMatch);

struct SetRunOptions {
  std::string matches_path;        // "" = none
  std::string checkpoint_dir;      // "" = none
  SetMatchNames* names = nullptr;  // name columns in the matches file
  const std::atomic<bool>* cancel = nullptr;
  std::atomic<std::int32_t>* progress = nullptr;
};

struct SetRunOutcome {
  Status status;  // as GroupOutcome's, plus the checkpoint's and the matches file's failures
  CompareCode engine_code = CompareCode::kOk;
  Culprit culprit = Culprit::kNone;
  TCHist hist{};
  std::uint32_t elapsed_ms = 0;  // wall time of the comparison, loading included
  std::size_t blocks = 0;
  std::size_t blocks_resumed = 0;  // taken from the checkpoint
  std::size_t chunks = 0;
  std::int64_t skipped = 0;  // block comparisons with a chunk left out
};

// The whole comparison in this process: plan, checkpoint, groups in order, assembly. The
// checks before a comparison are the caller's.
SetRunOutcome RunSetCompare(ComparisonEngine& engine, const SetCompareInput& input,
                            const SetComparePlan& plan, const SetRunOptions& options,
                            MessageSink& sink);

}  // namespace tavrin
