#include "search/search_job.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <numeric>
#include <utility>

#include "compare/compare_job.h"
#include "library/library_builder.h"
#include "platform/file_io.h"
#include "platform/float_text.h"
#include "platform/output_plan.h"
#include "platform/told.h"
#include "search/neighbour_table.h"
#include "sets/checkpoint.h"
#include "sets/library_set.h"
#include "sets/set_compare.h"
#include "sets/set_names.h"

namespace tavrin {

namespace {

Status Cancelled(const char* job) {
  return Status::Error(ErrorKind::kCancelled, std::string("the ") + job + " was cancelled");
}

// Opens `path` as a set (a library file is a set of one shard); the sink hears why not.
bool OpenInput(const std::string& path, LibrarySet& set, MessageSink& sink) {
  const Status status = OpenLibrarySet(path, set);
  if (!status.ok()) {
    sink.Message(path, status.message);
    return false;
  }
  return true;
}

// The names of every compound of `set` by global position, when every shard has a names file
// that goes with it; one that is there but does not fit is told to the sink.
bool LoadSetNames(const LibrarySet& set, CompoundNames& names, MessageSink& sink) {
  for (const ShardInfo& shard : set.shards) {
    NamesLoad load = LoadNamesSidecar(shard.path, shard.count);
    if (!load.present) return false;
    if (!load.status.ok()) {
      sink.Message(NamesSidecarPath(shard.path),
                   load.status.message + "; the output has library positions instead of names");
      return false;
    }
    names.records.insert(names.records.end(), load.names.records.begin(), load.names.records.end());
    names.names.insert(names.names.end(), std::make_move_iterator(load.names.names.begin()),
                       std::make_move_iterator(load.names.names.end()));
  }
  return true;
}

// No output may land on an input, a shard or a names file of either.
Status CheckOutput(const std::string& out, const std::vector<const LibrarySet*>& sets,
                   MessageSink& sink, bool& on_stdout) {
  OutputPlan plan;
  for (const LibrarySet* set : sets) {
    plan.AddInput(set->path);
    plan.AddInput(NamesSidecarPath(set->path));
    for (const ShardInfo& shard : set->shards) {
      plan.AddInput(shard.path);
      plan.AddInput(NamesSidecarPath(shard.path));
    }
  }
  if (Status added = plan.Add("--out", out, sink); !added.ok()) return added;
  on_stdout = plan.UsesStandardOutput();
  return Status::Ok();
}

std::uint64_t FullBudget(const std::string& memory, MessageSink& sink, Status& status) {
  FileCompareRequest as_compare;
  as_compare.memory = memory;
  const Result<std::uint64_t> bytes = MemoryBudget(as_compare, 1, sink);
  if (!bytes.ok()) {
    status = bytes.status();
    return 0;
  }
  return bytes.value();
}

void DescribeEngine(const EngineSelection& selection, nlohmann::ordered_json& json) {
  json["engine"] = selection.engine->Name();
  json["engine_detail"] = selection.engine->Detail();
  json["kernel"] = selection.engine->Kernel();
  json["threads"] = selection.engine->Threads();
}

double Rate(const SearchSummary& summary) {
  const double pairs =
      static_cast<double>(summary.reference_count) * static_cast<double>(summary.candidate_count);
  return summary.elapsed_ms > 0 ? pairs / (summary.elapsed_ms / 1000.0) : 0.0;
}

void PrintSummary(const char* job, const SearchSummary& summary, const EngineSelection& selection,
                  bool json, bool on_stdout, const std::string& extra_json_key,
                  std::int64_t extra) {
  std::FILE* stream = on_stdout ? stderr : stdout;
  if (json) {
    nlohmann::ordered_json out;
    out["job"] = job;
    DescribeEngine(selection, out);
    out["reference_count"] = summary.reference_count;
    out["candidate_count"] = summary.candidate_count;
    out["rows"] = summary.pairs;
    if (!extra_json_key.empty()) out[extra_json_key] = extra;
    out["elapsed_ms"] = summary.elapsed_ms;
    out["pairs_per_second"] = Rate(summary);
    out["reference_chunks"] = summary.reference_chunks;
    out["candidate_blocks"] = summary.candidate_blocks;
    out["spilled_runs"] = summary.spilled_runs;
    out["chunk_searches_skipped"] = summary.chunk_searches_skipped;
    if (std::string(job) == "search") out["blocks_resumed"] = summary.blocks_resumed;
    std::fprintf(stream, "%s\n", out.dump().c_str());
    return;
  }
  std::fprintf(stream,
               "%s: %lld candidates x %lld references, %llu rows in %.3f s (%.3g pairs/s; %s "
               "engine: %s)\n",
               job, static_cast<long long>(summary.candidate_count),
               static_cast<long long>(summary.reference_count),
               static_cast<unsigned long long>(summary.pairs), summary.elapsed_ms / 1000.0,
               Rate(summary), selection.engine->Name().c_str(), selection.engine->Detail().c_str());
}

// A neighbour block of `count` candidates from `first` holding nothing.
NeighbourBlock EmptyBlock(std::int64_t first, std::int32_t count) {
  NeighbourBlock block;
  block.first = first;
  block.offsets.assign(static_cast<std::size_t>(count) + 1, 0);
  return block;
}

// Appends `part` (the next candidates) to `whole`.
void Concatenate(NeighbourBlock& whole, NeighbourBlock&& part) {
  if (whole.offsets.empty()) {
    whole = std::move(part);
    return;
  }
  const std::uint64_t base = whole.offsets.back();
  for (std::size_t r = 1; r < part.offsets.size(); ++r) {
    whole.offsets.push_back(base + part.offsets[r]);
  }
  whole.reference.insert(whole.reference.end(), part.reference.begin(), part.reference.end());
  whole.tc.insert(whole.tc.end(), part.tc.begin(), part.tc.end());
}

// Whether any candidate of `block` and reference of `chunk` can meet at Tc >= threshold: Tc is
// at most min(a, b) / max(a, b), so b must lie in [T a, a / T] (widened by one, far beyond any
// rounding of the float Tc).
bool MagnitudesCanMeet(const CandidateBlock& block, const ReferenceChunk& chunk, float threshold) {
  if (!(threshold > 0.0f)) return true;
  const double t = threshold;
  return chunk.max_magnitude + 1.0 >= t * block.min_magnitude &&
         chunk.min_magnitude <= block.max_magnitude / t + 1.0;
}

Status EngineFailure(const CompareResult& result, const char* job, MessageSink& sink) {
  std::string line = "Error Occurs. Error code: " + std::to_string(CodeNumber(result.code));
  if (!result.message.empty()) line += " (" + result.message + ")";
  sink.Message("", std::string("tavrin ") + job + ": " + line);
  return Status::Error(ErrorKind::kEngineFailed, line);
}

}  // namespace

Status CheckSearchEngine(const EngineSelection& selection, const std::string& command,
                         MessageSink& sink) {
  if (selection.engine && selection.engine->SupportsSearch()) return Status::Ok();
  const std::string name = selection.engine ? selection.engine->Name() : std::string("cuda");
  return Told(sink, ErrorKind::kUnavailable, "",
              command + ": the " + name +
                  " engine runs no neighbour searches; use --engine host (--engine auto "
                  "searches on the host)");
}

namespace {

// The engine runs searches and a threshold, when there is one, is a Tc.
Status CheckJob(const EngineSelection& selection, const std::string& command, bool has_threshold,
                float threshold, MessageSink& sink) {
  if (Status engine = CheckSearchEngine(selection, command, sink); !engine.ok()) return engine;
  if (has_threshold && !(threshold >= 0.0f && threshold <= 1.0f)) {
    return Told(sink, ErrorKind::kInvalidArgument, "",
                "--threshold takes a Tc from 0 to 1, not " + ShortestFloatText(threshold));
  }
  return Status::Ok();
}

}  // namespace

Status PrepareSetSearch(const SearchRequest& request, const EngineSelection& selection,
                        MessageSink& sink, PreparedSetSearch& prepared) {
  const SearchQuery& query = request.query;
  if (Status checked =
          CheckJob(selection, "tavrin search", query.has_threshold, query.threshold, sink);
      !checked.ok()) {
    return checked;
  }
  if (query.k < 0 || (query.k == 0 && !query.has_threshold)) {
    return Told(sink, ErrorKind::kInvalidArgument, "",
                "tavrin search needs --k, --threshold or both");
  }
  Status budget_status;
  prepared.memory_bytes = FullBudget(request.memory, sink, budget_status);
  if (!budget_status.ok()) return budget_status;

  SetCompareInput& input = prepared.input;
  const bool opened = OpenInput(request.reference_path, input.reference, sink) &
                      OpenInput(request.candidate_path, input.candidate, sink);
  if (!opened) return Status::Error(ErrorKind::kBadInput, "an input did not open as a set");
  input.format = SetComparisonFormat(request.format, input.reference, input.candidate);
  const bool reference_ok =
      CheckSetForComparison(input.reference, input.format, input.reference.role, sink);
  const bool candidate_ok =
      CheckSetForComparison(input.candidate, input.format, input.candidate.role, sink);
  if (!reference_ok || !candidate_ok) {
    return Status::Error(ErrorKind::kBadInput, "a library did not load");
  }
  if (const std::string note =
          DifferentFingerprintsNoteForFiles(request.reference_path, request.candidate_path);
      !note.empty()) {
    sink.Message("", note);
  }
  input.exclude_self = request.exclude_self;
  input.threads = request.threads;
  // Half the budget for the libraries; the rest for rows held to sort and merged neighbours.
  input.memory_bytes = std::max<std::uint64_t>(prepared.memory_bytes / 2, 1);
  // One library given twice holds the same fingerprints: no need to read it twice to tell.
  if (request.exclude_self && !SameFile(input.reference.path, input.candidate.path)) {
    std::uint64_t hashes[2] = {0, 0};
    const LibrarySet* sets[2] = {&input.reference, &input.candidate};
    for (int s = 0; s < 2; ++s) {
      if (Status hashed =
              LibrarySetContentHash(*sets[s], input.format, sets[s]->role, sink, &hashes[s]);
          !hashed.ok()) {
        return hashed;
      }
    }
    if (input.reference.count != input.candidate.count || hashes[0] != hashes[1]) {
      return Told(sink, ErrorKind::kRefused, "",
                  "--exclude-self refused: the two libraries do not hold the same fingerprints "
                  "in the same order, and leaving out a candidate's own index would drop a "
                  "real pair");
    }
  }
  if (Status checked = CheckOutput(request.out_path, {&input.reference, &input.candidate}, sink,
                                   prepared.outputs_on_stdout);
      !checked.ok()) {
    return checked;
  }
  if (const Status planned = MakeSetComparePlan(input, prepared.plan); !planned.ok()) {
    return Told(sink, ErrorKind::kRefused, "", "tavrin search: the search " + planned.message);
  }
  // Names by global position, of both sides or of none (as --matches takes them).
  prepared.named = LoadSetNames(input.reference, prepared.reference_names, sink) &&
                   LoadSetNames(input.candidate, prepared.candidate_names, sink);
  if (!prepared.named) {
    prepared.reference_names = CompoundNames();
    prepared.candidate_names = CompoundNames();
  }
  return Status::Ok();
}

SetSearchWorker::SetSearchWorker(ComparisonEngine& engine, const PreparedSetSearch& prepared,
                                 const SearchQuery& query, MessageSink& sink)
    : m_engine(engine), m_prepared(prepared), m_query(query), m_sink(sink) {}

Status SetSearchWorker::Search(std::size_t b, const std::atomic<bool>* cancel,
                               std::atomic<std::int32_t>* progress, const NeighbourSink& out) {
  const SetCompareInput& input = m_prepared.input;
  const SetComparePlan& plan = m_prepared.plan;
  const CandidateBlock& block = plan.blocks[b];
  FingerprintLibrary candidate;
  if (block.count > 0) {
    if (Status loaded =
            LoadLibrarySetShardsAs(input.candidate, block.shard, block.shard + 1, input.format,
                                   ROLE_CANDIDATE, candidate, m_sink, input.threads);
        !loaded.ok()) {
      return loaded;
    }
  }
  const bool one_chunk = plan.chunks.size() == 1;
  NeighbourBlock merged;
  bool merging = false;
  bool streamed = false;  // the block's rows went straight out
  for (std::size_t c = 0; c < plan.chunks.size(); ++c) {
    const ReferenceChunk& part = plan.chunks[c];
    if (block.count == 0 || part.count == 0) continue;
    if (m_query.has_threshold && !MagnitudesCanMeet(block, part, m_query.threshold)) {
      ++m_skipped;
      continue;
    }
    if (m_loaded_chunk != c) {
      m_reference.reset();
      m_chunk = FingerprintLibrary();  // release the last one first: the budget holds one
      m_loaded_chunk = SIZE_MAX;
      if (Status loaded =
              LoadLibrarySetShardsAs(input.reference, part.first_shard, part.last_shard,
                                     input.format, ROLE_REFERENCE, m_chunk, m_sink, input.threads);
          !loaded.ok()) {
        return loaded;
      }
      m_reference = m_engine.Prepare(m_chunk, input.threads);
      m_loaded_chunk = c;
    }
    CompareRequest search;
    search.reference = m_chunk;
    search.candidate = candidate;
    search.reference_offset = part.first;
    search.candidate_offset = block.first;
    search.exclude_self = input.exclude_self;
    search.threads = input.threads;
    search.progress = progress;
    search.cancel = cancel;
    search.prepared = m_reference;
    NeighbourBlock this_chunk;
    const CompareResult result = m_engine.SearchBlock(search, m_query, [&](NeighbourBlock&& got) {
      if (one_chunk) return out(std::move(got));
      Concatenate(this_chunk, std::move(got));
      return true;
    });
    for (const std::string& note : result.notes) m_sink.Message("", "tavrin search: " + note);
    if (result.code == CompareCode::kCancelled || Stopped(cancel)) return Cancelled("search");
    if (result.code == CompareCode::kSinkStopped) {
      return Status::Error(ErrorKind::kIo, "the receiver of the rows stopped");
    }
    if (result.code != CompareCode::kOk) return EngineFailure(result, "search", m_sink);
    if (one_chunk) {
      streamed = true;
    } else if (!merging) {
      merged = std::move(this_chunk);
      merging = true;
    } else if (!MergeNeighbours(merged, this_chunk, m_query)) {
      return Told(m_sink, ErrorKind::kInternal, "",
                  "tavrin search: the neighbours of two reference chunks did not line up");
    }
  }
  if (streamed) return Status::Ok();
  if (!merging) merged = EmptyBlock(block.first, block.count);
  if (!out(std::move(merged))) {
    return Status::Error(ErrorKind::kIo, "the receiver of the rows stopped");
  }
  return Status::Ok();
}

namespace {

// The checkpoint of a prepared search, or none without --checkpoint; the sink heard why not.
Result<std::unique_ptr<Checkpoint>> OpenSearchCheckpoint(const SearchRequest& request,
                                                         const PreparedSetSearch& prepared,
                                                         MessageSink& sink) {
  if (request.checkpoint_dir.empty()) return std::unique_ptr<Checkpoint>();
  // What changes a search's rows besides the comparison's inputs; the float's bits, not a text.
  std::uint32_t threshold_bits = 0;
  std::memcpy(&threshold_bits, &request.query.threshold, sizeof threshold_bits);
  const std::string job =
      "tavrin search\nk " + std::to_string(request.query.k) + "\nthreshold " +
      (request.query.has_threshold ? std::to_string(threshold_bits) : std::string("none")) + "\n";
  Result<std::unique_ptr<Checkpoint>> opened = OpenPlanCheckpoint(
      request.checkpoint_dir, prepared.input, prepared.plan, job, CheckpointKind::kNeighbours);
  if (!opened.ok()) {
    return Told(sink, opened.status().kind, request.checkpoint_dir, opened.status().message);
  }
  std::unique_ptr<Checkpoint> checkpoint = std::move(opened.value());
  if (checkpoint->Damaged() > 0) {
    sink.Message(request.checkpoint_dir, std::to_string(checkpoint->Damaged()) +
                                             " saved block(s) were damaged and are searched again");
  }
  return checkpoint;
}

}  // namespace

Status RunFileSearch(const SearchRequest& request, const EngineSelection& selection,
                     MessageSink& sink, const FileCompareControl& control,
                     SearchSummary* summary_out) {
  const std::uint32_t start = SteadyTickMs();
  PreparedSetSearch prepared;
  if (Status ready = PrepareSetSearch(request, selection, sink, prepared); !ready.ok()) {
    return ready;
  }
  Result<std::unique_ptr<Checkpoint>> opened = OpenSearchCheckpoint(request, prepared, sink);
  if (!opened.ok()) return opened.status();
  Checkpoint* checkpoint = opened.value().get();
  const std::string kept = checkpoint == nullptr
                               ? ""
                               : " (finished blocks are kept in " + request.checkpoint_dir +
                                     "; the same command continues from them)";
  NeighbourTableWriter table;
  if (prepared.named) table.SetNames(&prepared.candidate_names, &prepared.reference_names);
  table.SetSortMemory(std::max<std::uint64_t>(prepared.memory_bytes / 4, 1));
  if (!table.Open(OutputPath(request.out_path))) {
    return Told(sink, ErrorKind::kIo, request.out_path, "cannot write: " + table.Error());
  }
  std::atomic<std::int32_t> progress{0};
  const auto batches = static_cast<std::int32_t>(
      (prepared.input.candidate.count + kCandidateBatch - 1) / kCandidateBatch);
  std::shared_ptr<void> shown =
      control.show_progress ? control.show_progress(progress, batches) : nullptr;
  SetSearchWorker worker(*selection.engine, prepared, request.query, sink);
  auto to_table = [&table](NeighbourBlock&& block) { return table.Append(block); };
  Status searched = Status::Ok();
  std::size_t resumed = 0;
  for (std::size_t b = 0; b < prepared.plan.blocks.size() && searched.ok(); ++b) {
    if (checkpoint != nullptr && checkpoint->Done(b)) {
      searched = checkpoint->LoadNeighbours(b, to_table);
      if (!searched.ok() && !searched.message.empty()) {
        searched = Told(sink, searched.kind, request.checkpoint_dir, searched.message);
      }
      ++resumed;
      const auto block_batches = static_cast<std::int32_t>(
          (prepared.plan.blocks[b].count + kCandidateBatch - 1) / kCandidateBatch);
      progress.store(std::min(batches, progress.load() + block_batches));
      continue;
    }
    if (checkpoint == nullptr) {
      searched = worker.Search(b, control.cancel, &progress, to_table);
      continue;
    }
    // The block's rows go to the table and into the checkpoint as they come.
    NeighbourBlockWriter saved;
    if (searched = checkpoint->BeginNeighbours(b, saved); !searched.ok()) {
      searched = Told(sink, searched.kind, request.checkpoint_dir, searched.message);
      break;
    }
    bool save_failed = false;
    searched = worker.Search(b, control.cancel, &progress, [&](NeighbourBlock&& block) {
      if (!saved.Append(block)) {
        save_failed = true;
        return false;
      }
      return table.Append(block);
    });
    if (searched.ok()) {
      if (Status committed = saved.Commit(); !committed.ok()) {
        searched = Told(sink, committed.kind, request.checkpoint_dir, committed.message);
      }
    } else {
      saved.Abort();
      if (save_failed) {
        const std::string why = saved.Error().empty() ? "rows out of order" : saved.Error();
        searched = Told(sink, ErrorKind::kIo, request.checkpoint_dir,
                        "cannot save a finished block: " + why);
      }
    }
  }
  shown.reset();
  if (searched.kind == ErrorKind::kCancelled || Stopped(control.cancel)) {
    table.Abort();
    sink.Message("", "search cancelled; " + request.out_path + " left as it was" + kept);
    return Cancelled("search");
  }
  if (searched.ok() && !table.Commit()) searched = Status::Error(ErrorKind::kIo, "");
  if (!searched.ok()) {
    table.Abort();
    // The table's own failure, or one the worker told the sink about.
    if (searched.kind != ErrorKind::kIo || table.Error().empty()) return searched;
    return Told(sink, ErrorKind::kIo, request.out_path, "cannot write: " + table.Error());
  }
  if (prepared.outputs_on_stdout) {
    if (Status flushed = FinishStandardOutput(); !flushed.ok()) {
      return Told(sink, ErrorKind::kIo, request.out_path, flushed.message);
    }
  }
  SearchSummary summary;
  summary.reference_count = prepared.input.reference.count;
  summary.candidate_count = prepared.input.candidate.count;
  summary.pairs = table.Rows();
  summary.elapsed_ms = SteadyTickMs() - start;
  summary.reference_chunks = prepared.plan.chunks.size();
  summary.candidate_blocks = prepared.plan.blocks.size();
  summary.spilled_runs = table.SpilledRuns();
  summary.chunk_searches_skipped = worker.Skipped();
  summary.blocks_resumed = resumed;
  if (request.print_report) {
    PrintSummary("search", summary, selection, request.json, prepared.outputs_on_stdout, "", 0);
  }
  if (summary_out != nullptr) *summary_out = summary;
  return Status::Ok();
}

Status SelfNeighbours(ComparisonEngine& engine, const FingerprintLibrary& library, LibraryRole role,
                      float threshold, int threads, std::uint64_t memory_bytes,
                      const std::atomic<bool>* cancel, std::atomic<std::int32_t>* progress,
                      NeighbourLists& lists, MessageSink& sink) {
  lists = NeighbourLists();
  lists.offsets.assign(1, 0);
  if (library.nCount == 0) return Status::Ok();
  LibraryBuildResult other = TransposeLibrary(library, role);
  if (!other.status.ok()) return Told(sink, other.status.kind, "", other.status.message);
  CompareRequest search;
  search.reference = role == ROLE_REFERENCE ? library : other.library;
  search.candidate = role == ROLE_REFERENCE ? other.library : library;
  search.exclude_self = true;
  search.threads = threads;
  search.progress = progress;
  search.cancel = cancel;
  SearchQuery query;
  query.has_threshold = true;
  query.threshold = threshold;
  constexpr std::uint64_t kPairBytes = sizeof(std::int32_t) + sizeof(float);
  bool too_large = false;
  const CompareResult result = engine.SearchBlock(search, query, [&](NeighbourBlock&& block) {
    const std::uint64_t base = lists.offsets.back();
    if ((lists.reference.size() + block.reference.size()) * kPairBytes +
            lists.offsets.size() * sizeof(std::uint64_t) >
        memory_bytes) {
      too_large = true;
      return false;
    }
    for (std::size_t r = 1; r < block.offsets.size(); ++r) {
      lists.offsets.push_back(base + block.offsets[r]);
    }
    lists.reference.insert(lists.reference.end(), block.reference.begin(), block.reference.end());
    lists.tc.insert(lists.tc.end(), block.tc.begin(), block.tc.end());
    return true;
  });
  if (too_large) {
    return Told(sink, ErrorKind::kTooLarge, "",
                "the neighbour lists at Tc >= " + ShortestFloatText(threshold) + " of " +
                    std::to_string(library.nCount) + " compounds take more than the " +
                    std::to_string(memory_bytes >> 20) +
                    " MiB of memory allowed (8 bytes a pair; " +
                    std::to_string(lists.reference.size()) +
                    " pairs were found by then): raise --threshold or --memory");
  }
  if (result.code == CompareCode::kCancelled || Stopped(cancel)) return Cancelled("clustering");
  if (result.code != CompareCode::kOk) return EngineFailure(result, "cluster", sink);
  return Status::Ok();
}

Clusters ButinaClusters(const NeighbourLists& lists, const std::vector<std::uint64_t>& order_key) {
  Clusters out;
  const std::size_t n = lists.offsets.empty() ? 0 : lists.offsets.size() - 1;
  out.cluster.assign(n, -1);
  out.centroid.assign(n, 0);
  out.neighbours.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    out.neighbours[j] = static_cast<std::int64_t>(lists.offsets[j + 1] - lists.offsets[j]);
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    if (out.neighbours[x] != out.neighbours[y]) return out.neighbours[x] > out.neighbours[y];
    return order_key[x] != order_key[y] ? order_key[x] < order_key[y] : x < y;
  });
  for (const std::size_t j : order) {
    if (out.cluster[j] >= 0) continue;
    const std::int64_t id = out.count++;
    out.cluster[j] = id;
    out.centroid[j] = 1;
    for (std::uint64_t p = lists.offsets[j]; p < lists.offsets[j + 1]; ++p) {
      const auto member = static_cast<std::size_t>(lists.reference[p]);
      if (out.cluster[member] < 0) out.cluster[member] = id;
    }
  }
  return out;
}

Status RunFileCluster(const ClusterRequest& request, const EngineSelection& selection,
                      MessageSink& sink, const FileCompareControl& control,
                      SearchSummary* summary_out) {
  const std::uint32_t start = SteadyTickMs();
  if (Status checked = CheckJob(selection, "tavrin cluster", true, request.threshold, sink);
      !checked.ok()) {
    return checked;
  }
  Status budget_status;
  const std::uint64_t budget = FullBudget(request.memory, sink, budget_status);
  if (!budget_status.ok()) return budget_status;
  LibrarySet set;
  if (!OpenInput(request.library_path, set, sink)) {
    return Status::Error(ErrorKind::kBadInput, "the library did not open");
  }
  const std::uint32_t format = SetComparisonFormat(request.format, set, set);
  if (!CheckSetForComparison(set, format, set.role, sink)) {
    return Status::Error(ErrorKind::kBadInput, "the library did not load");
  }
  bool on_stdout = false;
  if (Status checked = CheckOutput(request.out_path, {&set}, sink, on_stdout); !checked.ok()) {
    return checked;
  }
  // The library, its other layout and the lists: refused before loading when two layouts
  // alone would not fit.
  const std::uint64_t library_bytes =
      static_cast<std::uint64_t>(set.count) * static_cast<std::uint64_t>(set.dim + 17) * 4 * 2;
  if (library_bytes >= budget) {
    return Told(sink, ErrorKind::kTooLarge, request.library_path,
                "clustering holds the library twice (" + std::to_string(library_bytes >> 20) +
                    " MiB), more than the " + std::to_string(budget >> 20) +
                    " MiB of memory allowed: raise --memory");
  }
  FingerprintLibrary library;
  if (Status loaded = LoadLibrarySetShards(set, 0, set.shards.size(), format, set.role, library,
                                           sink, request.threads);
      !loaded.ok()) {
    return loaded;
  }
  CompoundNames names;
  const bool named = LoadSetNames(set, names, sink);
  std::vector<std::uint64_t> records(static_cast<std::size_t>(library.nCount));
  if (named) {
    records = names.records;
  } else {
    std::iota(records.begin(), records.end(), std::uint64_t{0});
  }

  std::atomic<std::int32_t> progress{0};
  NeighbourLists lists;
  {
    const std::int32_t batches = (library.nCount + kCandidateBatch - 1) / kCandidateBatch;
    const std::shared_ptr<void> shown =
        control.show_progress ? control.show_progress(progress, batches) : nullptr;
    if (Status found =
            SelfNeighbours(*selection.engine, library, set.role, request.threshold, request.threads,
                           budget - library_bytes, control.cancel, &progress, lists, sink);
        !found.ok()) {
      if (found.kind == ErrorKind::kCancelled) {
        sink.Message("", "clustering cancelled; " + request.out_path + " left as it was");
      }
      return found;
    }
  }
  const Clusters clusters = ButinaClusters(lists, records);

  // Rows in input record order.
  std::vector<std::size_t> rows(records.size());
  std::iota(rows.begin(), rows.end(), 0);
  std::stable_sort(rows.begin(), rows.end(),
                   [&](std::size_t x, std::size_t y) { return records[x] < records[y]; });
  AtomicFileWriter out;
  std::string text = "record\tname\tcluster\tis_centroid\tneighbours\n";
  bool ok = out.Open(OutputPath(request.out_path));
  for (const std::size_t j : rows) {
    if (!ok) break;
    text += std::to_string(records[j]);
    text += '\t';
    if (named) text += names.names[j];
    text += '\t';
    text += std::to_string(clusters.cluster[j]);
    text += clusters.centroid[j] != 0 ? "\t1\t" : "\t0\t";
    text += std::to_string(clusters.neighbours[j]);
    text += '\n';
    if (text.size() >= (1u << 20)) {
      ok = out.Write(text.data(), text.size());
      text.clear();
    }
  }
  if (ok) ok = out.Write(text.data(), text.size());
  if (Stopped(control.cancel)) {
    out.Abort();
    sink.Message("", "clustering cancelled; " + request.out_path + " left as it was");
    return Cancelled("clustering");
  }
  if (!ok || !out.Commit()) {
    const std::string error = out.Error();
    out.Abort();
    return Told(sink, ErrorKind::kIo, request.out_path, "cannot write: " + error);
  }
  if (on_stdout) {
    if (Status flushed = FinishStandardOutput(); !flushed.ok()) {
      return Told(sink, ErrorKind::kIo, request.out_path, flushed.message);
    }
  }
  SearchSummary summary;
  summary.reference_count = library.nCount;
  summary.candidate_count = library.nCount;
  summary.pairs = lists.reference.size();
  summary.clusters = clusters.count;
  summary.elapsed_ms = SteadyTickMs() - start;
  summary.reference_chunks = 1;
  summary.candidate_blocks = 1;
  if (request.print_report) {
    PrintSummary("cluster", summary, selection, request.json, on_stdout, "clusters",
                 clusters.count);
  }
  if (summary_out != nullptr) *summary_out = summary;
  return Status::Ok();
}

}  // namespace tavrin
