// Neighbour searches and clusterings of library files or library sets as the terminal front
// ends and the Python module run them (`tavrin search`, `tavrin cluster`): the k nearest
// references of each candidate, every reference at or above a threshold, or both, written as
// TSV rows in candidate input order; and Taylor-Butina clusters of one library at a threshold.
//
// Both inputs are opened as sets (a library file is a set of one shard), so one path serves
// files, shard sets and --memory: candidate shards are searched one at a time, a reference
// that does not fit the budget is taken a chunk of shards at a time with each candidate's
// neighbours merged across chunks. A library indexed in either role serves in both: it is
// transposed at load when the job needs the other.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compare/engine_select.h"
#include "compare/file_compare.h"
#include "engine/comparison.h"
#include "library/names_sidecar.h"
#include "platform/messages.h"
#include "platform/status.h"
#include "sets/set_compare.h"

namespace tavrin {

struct SearchRequest {
  std::string reference_path;  // a library file or a set manifest
  std::string candidate_path;
  std::string format;    // "spa", "ifp" or "" = the reference's header (else the candidate's)
  std::string engine;    // "" = TAVRIN_ENGINE, else auto
  std::string out_path;  // the TSV; "-" = standard output
  SearchQuery query;     // k, threshold or both
  bool exclude_self = false;
  bool json = false;  // the report as one JSON object
  int threads = 0;
  std::string memory;          // "" = most of physical memory
  std::string checkpoint_dir;  // "" = none; else finished blocks are kept there for a rerun
  bool print_report = true;    // the report on the terminal; Python reads the summary
};

struct ClusterRequest {
  std::string library_path;  // a library file or a set manifest, of either role
  std::string format;
  std::string engine;
  std::string out_path;  // the TSV; "-" = standard output
  float threshold = 0.0f;
  bool json = false;
  int threads = 0;
  std::string memory;
  bool print_report = true;
};

// What a finished search or clustering reports (--json, and the line on the terminal).
struct SearchSummary {
  std::int64_t reference_count = 0;
  std::int64_t candidate_count = 0;
  std::uint64_t pairs = 0;       // rows written (cluster: neighbour pairs found, each way)
  std::int64_t clusters = 0;     // cluster only
  std::uint32_t elapsed_ms = 0;  // the whole job, loading and writing included
  std::size_t reference_chunks = 0;
  std::size_t candidate_blocks = 0;
  std::size_t spilled_runs = 0;  // sorted runs written beside the output
  // Candidate blocks not searched against a reference chunk whose magnitudes no pair could
  // bring to the threshold.
  std::int64_t chunk_searches_skipped = 0;
  std::size_t blocks_resumed = 0;  // search: candidate blocks taken from the checkpoint
};

// The whole search in this process: checks, loads or streams, the TSV, and the report on
// standard output (stderr when the TSV goes there). The sink heard every problem, naming its
// file. `control.show_progress` gets the batches of 128 candidates over the whole search.
Status RunFileSearch(const SearchRequest& request, const EngineSelection& selection,
                     MessageSink& sink, const FileCompareControl& control,
                     SearchSummary* summary = nullptr);

// The whole clustering in this process, as RunFileSearch.
Status RunFileCluster(const ClusterRequest& request, const EngineSelection& selection,
                      MessageSink& sink, const FileCompareControl& control,
                      SearchSummary* summary = nullptr);

// Refuses an engine that runs no searches (the CUDA engine), before anything loads:
// kUnavailable, told to the sink with `command` ("tavrin search").
Status CheckSearchEngine(const EngineSelection& selection, const std::string& command,
                         MessageSink& sink);

// --- The parts, for front ends that hold libraries in memory (Python) or split the work ---

// A search through sets, checked and planned, ready to run: what RunFileSearch does before the
// first block, for front ends that share the blocks out (tavrin-mpi).
struct PreparedSetSearch {
  SetCompareInput input;           // both sides as sets; input.memory_bytes is half the budget
  SetComparePlan plan;             // candidate blocks (shards) and reference chunks
  std::uint64_t memory_bytes = 0;  // the whole budget (--memory)
  bool outputs_on_stdout = false;  // the TSV goes to standard output: report on stderr
  // Names of both sides by global position, when every shard of both has them.
  bool named = false;
  CompoundNames reference_names;
  CompoundNames candidate_names;
};

// Checks the request (engine, query, inputs of either role, --exclude-self,
// the output) and plans within --memory. Ok when the search can start; else the sink heard why.
Status PrepareSetSearch(const SearchRequest& request, const EngineSelection& selection,
                        MessageSink& sink, PreparedSetSearch& prepared);

// Searches candidate blocks of a prepared search, one at a time, in any order. Keeps the last
// reference chunk it loaded between blocks.
class SetSearchWorker {
 public:
  SetSearchWorker(ComparisonEngine& engine, const PreparedSetSearch& prepared,
                  const SearchQuery& query, MessageSink& sink);
  // Block `block` of the plan against every reference chunk: its neighbours go to `out` in
  // candidate order (with one chunk a few hundred candidates at a time, else the whole block
  // merged across the chunks). kCancelled; kIo when `out` returned false (the caller knows
  // why); kBadInput, kOutOfMemory when a shard did not load and kEngineFailed (told to the
  // sink).
  Status Search(std::size_t block, const std::atomic<bool>* cancel,
                std::atomic<std::int32_t>* progress, const NeighbourSink& out);
  std::int64_t Skipped() const { return m_skipped; }

 private:
  ComparisonEngine& m_engine;
  const PreparedSetSearch& m_prepared;
  SearchQuery m_query;
  MessageSink& m_sink;
  std::size_t m_loaded_chunk = SIZE_MAX;
  FingerprintLibrary m_chunk;
  std::shared_ptr<const PreparedReference> m_reference;
  std::int64_t m_skipped = 0;
};

// The neighbour lists of a library against itself, in compressed rows by library position:
// compound j has partners reference[offsets[j] .. offsets[j + 1]), best first.
struct NeighbourLists {
  std::vector<std::uint64_t> offsets;
  std::vector<std::int32_t> reference;
  std::vector<float> tc;
};

// Every compound's neighbours at Tc >= threshold, self left out; `library` is loaded in
// `role`'s layout (the other is made from it). kTooLarge (told to `sink`) when the lists would
// take more than `memory_bytes`; kCancelled, kEngineFailed otherwise.
Status SelfNeighbours(ComparisonEngine& engine, const FingerprintLibrary& library, LibraryRole role,
                      float threshold, int threads, std::uint64_t memory_bytes,
                      const std::atomic<bool>* cancel, std::atomic<std::int32_t>* progress,
                      NeighbourLists& lists, MessageSink& sink);

struct Clusters {
  std::vector<std::int64_t> cluster;     // by library position: its cluster, 0 = the first made
  std::vector<std::uint8_t> centroid;    // 1 for a cluster's centroid
  std::vector<std::int64_t> neighbours;  // neighbour count
  std::int64_t count = 0;
};

// Taylor-Butina on symmetric neighbour lists: compounds taken by descending neighbour count,
// equal counts by ascending `order_key` (the input record); one not yet claimed becomes a
// centroid and claims its unclaimed neighbours. Clusters are numbered in the order made.
Clusters ButinaClusters(const NeighbourLists& lists, const std::vector<std::uint64_t>& order_key);

}  // namespace tavrin
