#include "sets/set_compare.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <numeric>
#include <sstream>
#include <utility>

#include "compare/compare_job.h"
#include "engine/tanimoto.h"
#include "library/library_file.h"
#include "library/loader.h"
#include "sets/checkpoint.h"

namespace tavrin {

namespace {

std::uint64_t LoadedBytes(std::int64_t count, std::int32_t dim, LibraryRole role) {
  const auto n = static_cast<std::uint64_t>(count);
  const auto padded_n = (n + 15) / 16 * 16;
  const auto d = static_cast<std::uint64_t>(dim);
  const auto padded_d = (d + 15) / 16 * 16;
  const std::uint64_t matrix = role == ROLE_REFERENCE ? d * padded_n : n * padded_d;
  return 4 * (padded_n + matrix);
}

// What holding references costs: the arrays and the engine's own copy of them (bitmaps, the
// bit-sliced form), about as large again.
std::uint64_t ReferenceCost(const LibrarySet& set, std::size_t first, std::size_t last) {
  std::int64_t count = 0;
  std::int32_t dim = 0;
  std::uint64_t largest_shard = 0;
  for (std::size_t s = first; s < last; ++s) {
    count += set.shards[s].count;
    dim = std::max(dim, set.shards[s].dim);
    largest_shard = std::max(largest_shard,
                             LoadedBytes(set.shards[s].count, set.shards[s].dim, ROLE_REFERENCE));
  }
  const std::uint64_t arrays = LoadedBytes(count, dim, ROLE_REFERENCE);
  // Laying several shards side by side holds one shard besides the result.
  return 2 * arrays + (last - first > 1 ? largest_shard : 0);
}

// A candidate block: its arrays, the engine's bitmap of it, and its best values and indices
// (twice: carried and new).
std::uint64_t BlockCost(const ShardInfo& shard) {
  return 2 * LoadedBytes(shard.count, shard.dim, ROLE_CANDIDATE) +
         16 * static_cast<std::uint64_t>(shard.count);
}

std::string Mib(std::uint64_t bytes) {
  return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB";
}

// A budget as exactly as it was given: 400 KiB stays 400 KiB, not a rounded 1 MiB.
std::string Budget(std::uint64_t bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (unit < 4 && bytes >= 1024 && bytes % 1024 == 0) {
    bytes /= 1024;
    ++unit;
  }
  return std::to_string(bytes) + " " + units[unit];
}

// Whether any candidate of the block could still gain from the chunk: a bound above its best,
// or equal to it where the chunk holds smaller indices (ties go to the smaller index).
bool ChunkCanMatter(const ReferenceChunk& chunk, const FingerprintLibrary& candidates,
                    const BlockResult& best) {
  if (chunk.count == 0) return false;
  for (std::int32_t i = 0; i < candidates.nCount; ++i) {
    const Fraction bound =
        MagnitudeBound(candidates.pMagArray[i], chunk.min_magnitude, chunk.max_magnitude);
    if (TakesOver(FractionTc(bound.c, bound.u), static_cast<std::int32_t>(chunk.first),
                  best.best_tc[static_cast<std::size_t>(i)],
                  best.best_index[static_cast<std::size_t>(i)])) {
      return true;
    }
  }
  return false;
}

// Serialises messages from the loading thread and the comparing one.
class LockedSink : public MessageSink {
 public:
  explicit LockedSink(MessageSink& inner) : m_inner(inner) {}
  using MessageSink::Message;
  void Message(const UserMessage& message) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_inner.Message(message);
  }

 private:
  MessageSink& m_inner;
  std::mutex m_mutex;
};

}  // namespace

std::uint32_t SetComparisonFormat(const std::string& format, const LibrarySet& reference,
                                  const LibrarySet& candidate) {
  if (format == "spa") return SPA_MAGIC;
  if (format == "ifp") return IFP_MAGIC;
  for (const LibrarySet* set : {&reference, &candidate}) {
    if (set->format == SPA_MAGIC || set->format == IFP_MAGIC) return set->format;
  }
  return SPA_MAGIC;
}

bool CheckSetForComparison(const LibrarySet& set, std::uint32_t magic, LibraryRole role,
                           MessageSink& sink) {
  const char* role_name = role == ROLE_REFERENCE ? "reference" : "candidate";
  if (set.manifest) {
    if (set.format != magic) {
      sink.Message(set.path, std::string("is a set of ") + FormatName(set.format) +
                                 " libraries, but the comparison is in the " + FormatName(magic) +
                                 " format");
      return false;
    }
    if (set.role != role) {
      sink.Message(set.path, std::string("is not a ") + role_name +
                                 " library set (its manifest "
                                 "says " +
                                 (set.role == ROLE_REFERENCE ? "reference" : "candidate") + ")");
      return false;
    }
    return true;
  }
  LibraryHeader header;
  const bool whole = ReadLibraryHeader(set.path, header);
  const bool passes = whole && header.nMagic == magic &&
                      header.bReference == (role == ROLE_REFERENCE ? 1 : 0) &&
                      LibraryFileLengthMatches(header, header.file_length);
  if (passes) return true;
  // The loader says what is wrong in its own words; a file failing a check is never read whole.
  FingerprintLibrary lib;
  return LoadFingerprintLibrary(set.path, magic, role, lib, sink) == LoadOutcome::kLoaded;
}

Status MakeSetComparePlan(const SetCompareInput& input, SetComparePlan& plan) {
  plan = SetComparePlan{};
  const LibrarySet& ref = input.reference;
  const LibrarySet& cand = input.candidate;
  if (ref.count > INT32_MAX || cand.count > INT32_MAX) {
    return Status::Error(ErrorKind::kInvalidArgument,
                         "a comparison takes at most 2147483647 compounds a side (best-match "
                         "indices and histogram counts are 32-bit); split the other side");
  }
  std::uint64_t largest_block = 0;
  std::uint64_t all_blocks = 0;
  for (std::size_t s = 0; s < cand.shards.size(); ++s) {
    const ShardInfo& shard = cand.shards[s];
    plan.blocks.push_back(
        {s, shard.first, shard.count, shard.min_magnitude, shard.max_magnitude, BlockCost(shard)});
    largest_block = std::max(largest_block, BlockCost(shard));
    all_blocks += BlockCost(shard);
  }
  std::uint64_t largest_shard = 0;
  for (std::size_t s = 0; s < ref.shards.size(); ++s) {
    largest_shard = std::max(largest_shard, ReferenceCost(ref, s, s + 1));
  }
  plan.least_memory = largest_shard + largest_block;
  const std::uint64_t memory = input.memory_bytes;
  auto chunk_of = [&ref](std::size_t first, std::size_t last) {
    ReferenceChunk chunk;
    chunk.first_shard = first;
    chunk.last_shard = last;
    chunk.first = ref.shards[first].first;
    // Magnitudes of the shards that hold compounds (an empty shard's say nothing).
    chunk.min_magnitude = FP_BITS;
    chunk.max_magnitude = 0;
    for (std::size_t s = first; s < last; ++s) {
      const ShardInfo& shard = ref.shards[s];
      chunk.count += shard.count;
      if (shard.count == 0) continue;
      chunk.min_magnitude = std::min(chunk.min_magnitude, shard.min_magnitude);
      chunk.max_magnitude = std::max(chunk.max_magnitude, shard.max_magnitude);
    }
    return chunk;
  };

  const std::uint64_t whole_reference = ReferenceCost(ref, 0, ref.shards.size());
  if (whole_reference + 2 * largest_block <= memory || ref.shards.size() == 1) {
    if (whole_reference + largest_block > memory) {
      return Status::Error(ErrorKind::kInvalidArgument,
                           "needs about " + Mib(whole_reference + largest_block) +
                               " (the whole reference library and one candidate block), more "
                               "than the " +
                               Budget(memory) +
                               " allowed; give more --memory, or index the reference as a set "
                               "with --shard-size");
    }
    plan.chunks.push_back(chunk_of(0, ref.shards.size()));
    plan.candidate_share = largest_block;
    return Status::Ok();
  }
  plan.candidate_share = std::max(largest_block, std::min(all_blocks, memory / 2));
  const std::uint64_t reference_share =
      memory > plan.candidate_share ? memory - plan.candidate_share : 0;
  if (largest_shard > reference_share) {
    return Status::Error(ErrorKind::kInvalidArgument,
                         "needs at least " + Mib(plan.least_memory) +
                             " (one reference shard and one candidate block), more than the " +
                             Budget(memory) +
                             " allowed; give more --memory or index the sets with a smaller "
                             "--shard-size");
  }
  for (std::size_t s = 0; s < ref.shards.size();) {
    std::size_t e = s + 1;
    while (e < ref.shards.size() && ReferenceCost(ref, s, e + 1) <= reference_share) ++e;
    plan.chunks.push_back(chunk_of(s, e));
    s = e;
  }
  return Status::Ok();
}

std::vector<BlockRange> GroupBlocks(const SetComparePlan& plan, const std::vector<bool>& done) {
  std::vector<BlockRange> groups;
  const bool resident = plan.chunks.size() == 1;
  std::uint64_t used = 0;
  for (std::size_t b = 0; b < plan.blocks.size(); ++b) {
    if (b < done.size() && done[b]) continue;
    const std::uint64_t cost = plan.blocks[b].cost;
    const bool extend = !resident && !groups.empty() && groups.back().last == b &&
                        used + cost <= plan.candidate_share;
    if (extend) {
      groups.back().last = b + 1;
      used += cost;
    } else {
      groups.push_back({b, b + 1});
      used = cost;
    }
  }
  return groups;
}

// Candidate libraries of a group, loaded on a thread of their own while the previous group
// is compared.
struct SetWorker::LoadedGroup {
  std::vector<FingerprintLibrary> blocks;
  Status status;
};

SetWorker::SetWorker(ComparisonEngine& engine, const SetCompareInput& input,
                     const SetComparePlan& plan, MessageSink& sink)
    : m_engine(engine), m_input(input), m_plan(plan), m_sink(std::make_unique<LockedSink>(sink)) {}

SetWorker::~SetWorker() = default;

std::shared_ptr<SetWorker::LoadedGroup> SetWorker::StartLoad(const BlockRange& group) {
  auto loaded = std::make_shared<LoadedGroup>();
  for (std::size_t b = group.first; b < group.last && loaded->status.ok(); ++b) {
    const std::size_t shard = m_plan.blocks[b].shard;
    FingerprintLibrary lib;
    loaded->status = LoadLibrarySetShardsAs(m_input.candidate, shard, shard + 1, m_input.format,
                                            ROLE_CANDIDATE, lib, *m_sink, m_input.threads);
    loaded->blocks.push_back(std::move(lib));
  }
  return loaded;
}

Status SetWorker::LoadChunk(std::size_t chunk) {
  if (m_loaded_chunk == chunk) return Status::Ok();
  m_chunk = FingerprintLibrary{};  // release the last one first: the budget holds one chunk
  m_prepared.reset();
  m_loaded_chunk = SIZE_MAX;
  const ReferenceChunk& c = m_plan.chunks[chunk];
  Status status =
      LoadLibrarySetShardsAs(m_input.reference, c.first_shard, c.last_shard, m_input.format,
                             ROLE_REFERENCE, m_chunk, *m_sink, m_input.threads);
  if (status.ok()) {
    m_loaded_chunk = chunk;
    m_prepared = m_engine.Prepare(m_chunk, m_input.threads);
  }
  return status;
}

GroupOutcome SetWorker::Compute(const BlockRange& group, const std::atomic<bool>* cancel,
                                std::atomic<std::int32_t>* progress, const BlockRange* next) {
  GroupOutcome outcome;
  std::shared_ptr<LoadedGroup> loaded;
  if (m_ahead && m_ahead_range.first == group.first && m_ahead_range.last == group.last) {
    loaded = std::move(m_ahead);
  } else {
    loaded = StartLoad(group);
  }
  m_ahead.reset();
  if (!loaded->status.ok()) {
    outcome.status = loaded->status;
    outcome.culprit = Culprit::kCandidate;
    return outcome;
  }
  // The next group loads while this one is compared (the engine's threads leave it the disk).
  std::future<std::shared_ptr<LoadedGroup>> ahead;
  if (next != nullptr) {
    const BlockRange range = *next;
    ahead = std::async(std::launch::async, [this, range] { return StartLoad(range); });
  }

  const std::size_t nblocks = group.last - group.first;
  outcome.results.resize(nblocks);
  for (std::size_t k = 0; k < nblocks; ++k) {
    BlockResult& r = outcome.results[k];
    r.block = group.first + k;
    r.first = m_plan.blocks[r.block].first;
    r.best_tc.assign(static_cast<std::size_t>(loaded->blocks[k].nCount), 0.0f);
    r.best_index.assign(r.best_tc.size(), -1);
  }

  // Chunks nearest the group's magnitudes first: good matches early let the rest be skipped.
  std::int32_t low = FP_BITS;
  std::int32_t high = 0;
  for (const FingerprintLibrary& block : loaded->blocks) {
    if (block.nCount == 0) continue;  // magnitudes ascend within a library
    low = std::min(low, block.pMagArray[0]);
    high = std::max(high, block.pMagArray[block.nCount - 1]);
  }
  std::vector<std::size_t> order(m_plan.chunks.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto distance = [&](std::size_t c) {
    const ReferenceChunk& chunk = m_plan.chunks[c];
    if (c == m_loaded_chunk) return -1;  // already in memory
    if (chunk.max_magnitude < low) return low - chunk.max_magnitude;
    if (chunk.min_magnitude > high) return chunk.min_magnitude - high;
    return 0;
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return distance(x) < distance(y); });

  auto finish = [&](GroupOutcome&& result) {
    if (ahead.valid()) {
      m_ahead = ahead.get();
      m_ahead_range = *next;
    }
    return std::move(result);
  };

  for (const std::size_t c : order) {
    const ReferenceChunk& chunk = m_plan.chunks[c];
    std::vector<bool> needed(nblocks, true);
    bool any = false;
    for (std::size_t k = 0; k < nblocks; ++k) {
      needed[k] = ChunkCanMatter(chunk, loaded->blocks[k], outcome.results[k]);
      any = any || needed[k];
      if (!needed[k]) ++m_skipped;
    }
    if (!any) continue;
    Status status = LoadChunk(c);
    if (!status.ok()) {
      outcome.status = status;
      outcome.culprit = Culprit::kReference;
      outcome.results.clear();
      return finish(std::move(outcome));
    }
    for (std::size_t k = 0; k < nblocks; ++k) {
      if (!needed[k]) continue;
      if (cancel != nullptr && cancel->load()) {
        outcome.status = Status::Error(ErrorKind::kCancelled, "the comparison was cancelled");
        outcome.results.clear();
        return finish(std::move(outcome));
      }
      CompareRequest request;
      request.reference = m_chunk;
      request.prepared = m_prepared;
      request.candidate = loaded->blocks[k];
      request.reference_offset = chunk.first;
      request.candidate_offset = outcome.results[k].first;
      request.exclude_self = m_input.exclude_self;
      request.threads = m_input.threads;
      request.progress = progress;
      request.cancel = cancel;
      CompareResult part = m_engine.CompareBlock(request);
      if (part.code != CompareCode::kOk) {
        const bool cancelled =
            part.code == CompareCode::kCancelled && cancel != nullptr && cancel->load();
        outcome.status = Status::Error(cancelled ? ErrorKind::kCancelled : ErrorKind::kInternal,
                                       cancelled ? "the comparison was cancelled" : part.message);
        outcome.engine_code = part.code;
        outcome.culprit = part.culprit;
        outcome.results.clear();
        return finish(std::move(outcome));
      }
      if (part.best_tc.size() != outcome.results[k].best_tc.size() ||
          part.best_index.size() != part.best_tc.size()) {
        outcome.status = Status::Error(
            ErrorKind::kInternal,
            "the engine returned " + std::to_string(part.best_tc.size()) + " best matches for " +
                std::to_string(outcome.results[k].best_tc.size()) + " candidates");
        outcome.results.clear();
        return finish(std::move(outcome));
      }
      CompareResult into;
      into.best_tc = std::move(outcome.results[k].best_tc);
      into.best_index = std::move(outcome.results[k].best_index);
      MergeBest(into, part);
      outcome.results[k].best_tc = std::move(into.best_tc);
      outcome.results[k].best_index = std::move(into.best_index);
    }
  }
  return finish(std::move(outcome));
}

ResultAssembler::ResultAssembler(const SetComparePlan& plan, Checkpoint* checkpoint,
                                 MessageSink& sink)
    : m_plan(plan), m_checkpoint(checkpoint), m_sink(sink) {}

Status ResultAssembler::Told(const std::string& file, Status status) {
  m_sink.Message(file, status.message);
  return status;
}

Status ResultAssembler::MatchesFailed() {
  return Told(m_matches_path,
              Status::Error(ErrorKind::kIo, "cannot write the matches: " + m_matches->Error()));
}

Status ResultAssembler::OpenMatches(const std::string& path, SetMatchNames* names) {
  if (path.empty()) return Status::Ok();
  m_matches_path = path;
  m_matches = std::make_unique<MatchesFileWriter>();
  m_names = names;
  if (m_names != nullptr) m_matches->SetLineNames();
  if (!m_matches->Open(path)) return MatchesFailed();
  return Status::Ok();
}

Status ResultAssembler::Accept(BlockResult result) {
  if (m_checkpoint != nullptr) {
    Status saved = m_checkpoint->Save(result);
    if (!saved.ok()) return Told(m_checkpoint->Dir(), saved);
  }
  const std::size_t block = result.block;
  // With a checkpoint a result out of turn waits on disk, not in memory.
  if (m_checkpoint == nullptr || block == m_next) m_waiting.emplace(block, std::move(result));
  return Flush();
}

Status ResultAssembler::Flush() {
  while (m_next < m_plan.blocks.size()) {
    BlockResult result;
    auto it = m_waiting.find(m_next);
    if (it != m_waiting.end()) {
      result = std::move(it->second);
      m_waiting.erase(it);
    } else if (m_checkpoint != nullptr && m_checkpoint->Done(m_next)) {
      Status loaded = m_checkpoint->Load(m_next, result);
      if (!loaded.ok()) return Told(m_checkpoint->Dir(), loaded);
    } else {
      break;
    }
    const TCHist part = HistogramOf(result.best_tc);
    for (int k = 0; k < kHistBins; ++k) m_hist[k] += part[k];
    if (m_matches && m_names != nullptr) {
      const SetMatchNames::BlockNames names =
          m_names->NamesOf(m_plan.blocks[m_next].shard, result.best_index);
      if (!names.status.ok()) {
        return Told(names.file,
                    Status::Error(names.status.kind, names.status.message +
                                                         " (it changed during the comparison); the "
                                                         "matches were not written"));
      }
      if (!m_matches->AppendNamed(result.first, result.best_tc, result.best_index, names.candidates,
                                  names.references)) {
        return MatchesFailed();
      }
    } else if (m_matches && !m_matches->Append(result.first, result.best_tc, result.best_index)) {
      return MatchesFailed();
    }
    ++m_next;
  }
  return Status::Ok();
}

Status ResultAssembler::Finish() {
  Status flushed = Flush();
  if (!flushed.ok()) return flushed;
  if (m_next != m_plan.blocks.size()) {
    return Told("", Status::Error(ErrorKind::kInternal,
                                  "block " + std::to_string(m_next) + " has no result"));
  }
  if (m_matches && !m_matches->Commit()) return MatchesFailed();
  return Status::Ok();
}

void ResultAssembler::Abort() {
  if (m_matches) m_matches->Abort();
}

Status CheckpointIdentity(const SetCompareInput& input, const SetComparePlan& plan,
                          std::string* identity) {
  std::ostringstream text;
  text << "tavrin checkpoint 1\n";
  text << "format " << FormatName(input.format) << '\n';
  text << "exclude-self " << (input.exclude_self ? "yes" : "no") << '\n';
  for (const LibrarySet* set : {&input.reference, &input.candidate}) {
    text << (set == &input.reference ? "reference " : "candidate ") << set->count << " compounds\n";
    for (const ShardInfo& shard : set->shards) {
      std::uint64_t checksum = shard.checksum;
      if (!shard.has_checksum) {
        Status hashed = FileChecksum(shard.path, &checksum);
        if (!hashed.ok()) return hashed;
      }
      text << "  " << shard.count << ' ' << shard.dim << ' ' << FormatChecksum(checksum) << '\n';
    }
  }
  text << "blocks " << plan.blocks.size() << '\n';
  *identity = text.str();
  return Status::Ok();
}

Result<std::unique_ptr<Checkpoint>> OpenPlanCheckpoint(const std::string& dir,
                                                       const SetCompareInput& input,
                                                       const SetComparePlan& plan,
                                                       const std::string& job,
                                                       CheckpointKind kind) {
  std::string identity;
  if (Status status = CheckpointIdentity(input, plan, &identity); !status.ok()) return status;
  identity = job + identity;
  std::vector<std::int64_t> firsts;
  std::vector<std::int32_t> counts;
  for (const CandidateBlock& b : plan.blocks) {
    firsts.push_back(b.first);
    counts.push_back(b.count);
  }
  auto checkpoint = std::make_unique<Checkpoint>();
  if (Status status = checkpoint->Open(dir, identity, firsts, counts, kind); !status.ok()) {
    return status;
  }
  return checkpoint;
}

SetRunOutcome RunSetCompare(ComparisonEngine& engine, const SetCompareInput& input,
                            const SetComparePlan& plan, const SetRunOptions& options,
                            MessageSink& sink) {
  SetRunOutcome outcome;
  outcome.blocks = plan.blocks.size();
  outcome.chunks = plan.chunks.size();
  const auto start = std::chrono::steady_clock::now();
  auto fail = [&](Status status) {
    outcome.status = std::move(status);
    return outcome;
  };

  std::unique_ptr<Checkpoint> checkpoint;
  std::vector<bool> done(plan.blocks.size(), false);
  if (!options.checkpoint_dir.empty()) {
    Result<std::unique_ptr<Checkpoint>> opened =
        OpenPlanCheckpoint(options.checkpoint_dir, input, plan);
    if (!opened.ok()) {
      sink.Message(options.checkpoint_dir, opened.status().message);
      return fail(opened.status());
    }
    checkpoint = std::move(opened.value());
    done = checkpoint->DoneBlocks();
    outcome.blocks_resumed = checkpoint->DoneCount();
  }

  ResultAssembler assembler(plan, checkpoint.get(), sink);
  Status status = assembler.OpenMatches(options.matches_path, options.names);
  if (!status.ok()) return fail(status);
  const std::vector<BlockRange> groups = GroupBlocks(plan, done);
  SetWorker worker(engine, input, plan, sink);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const BlockRange* next = g + 1 < groups.size() ? &groups[g + 1] : nullptr;
    GroupOutcome group = worker.Compute(groups[g], options.cancel, options.progress, next);
    if (!group.status.ok()) {
      assembler.Abort();
      outcome.engine_code = group.engine_code;
      outcome.culprit = group.culprit;
      return fail(group.status);
    }
    for (BlockResult& result : group.results) {
      status = assembler.Accept(std::move(result));
      if (!status.ok()) {
        assembler.Abort();
        return fail(status);
      }
    }
  }
  if (options.cancel != nullptr && options.cancel->load()) {
    assembler.Abort();
    return fail(Status::Error(ErrorKind::kCancelled, "the comparison was cancelled"));
  }
  status = assembler.Finish();
  if (!status.ok()) return fail(status);
  outcome.hist = assembler.Hist();
  outcome.skipped = worker.Skipped();
  outcome.elapsed_ms =
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
  return outcome;
}

}  // namespace tavrin
