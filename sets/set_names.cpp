#include "sets/set_names.h"

#include <algorithm>
#include <filesystem>
#include <utility>

namespace tavrin {

namespace {

// What a shard's names take in memory, near enough to keep the cache within its budget.
std::uint64_t NamesBytes(const CompoundNames& names) {
  std::uint64_t bytes = names.records.size() * (sizeof(std::uint64_t) + sizeof(std::string));
  for (const std::string& name : names.names) bytes += name.size();
  return bytes;
}

// The shard holding global index `index`: the last whose first is not above it (an empty shard
// shares its first with the next one, which is the one that holds it).
std::size_t ShardOf(const LibrarySet& set, std::int64_t index) {
  const auto after = std::upper_bound(
      set.shards.begin(), set.shards.end(), index,
      [](std::int64_t value, const ShardInfo& shard) { return value < shard.first; });
  return static_cast<std::size_t>(after - set.shards.begin()) - 1;
}

}  // namespace

RecordedFingerprint RecordedFingerprintOfLibrary(const std::string& library_or_manifest) {
  if (!IsLibrarySetManifest(library_or_manifest)) {
    return ReadRecordedFingerprint(library_or_manifest);
  }
  LibrarySet set;
  if (!ReadLibrarySetManifest(library_or_manifest, set).ok() || set.shards.empty()) return {};
  return ReadRecordedFingerprint(set.shards[0].path);
}

std::string DifferentFingerprintsNoteForFiles(const std::string& reference_path,
                                              const std::string& candidate_path) {
  return DifferentFingerprintsNote(RecordedFingerprintOfLibrary(reference_path),
                                   RecordedFingerprintOfLibrary(candidate_path));
}

std::unique_ptr<SetMatchNames> SetMatchNames::Check(const LibrarySet& reference,
                                                    const LibrarySet& candidate, MessageSink& sink,
                                                    std::uint64_t cache_bytes) {
  // A side without any names file has no names, as a library file without one; the shards are
  // not read then.
  bool complete = true;
  for (const LibrarySet* set : {&reference, &candidate}) {
    std::size_t named = 0;
    std::error_code ec;
    for (const ShardInfo& shard : set->shards) {
      if (std::filesystem::exists(NamesSidecarPath(shard.path), ec)) ++named;
    }
    if (named == set->shards.size()) continue;
    complete = false;
    if (named > 0) {
      sink.Message(set->path, std::to_string(set->shards.size() - named) + " of its " +
                                  std::to_string(set->shards.size()) +
                                  " shards have no names file; --matches has no names");
    }
  }
  if (!complete) return nullptr;

  std::unique_ptr<SetMatchNames> names(new SetMatchNames(reference, candidate, cache_bytes));
  bool fits = true;
  for (const LibrarySet* set : {&reference, &candidate}) {
    for (std::size_t s = 0; s < set->shards.size(); ++s) {
      const ShardInfo& shard = set->shards[s];
      NamesLoad load = LoadNamesSidecar(shard.path, shard.count);
      if (!load.status.ok()) {
        sink.Message(NamesSidecarPath(shard.path),
                     load.status.message + "; --matches has no names");
        fits = false;
        continue;
      }
      if (set == &candidate) {
        names->m_candidate_digests.push_back(load.library);
        continue;
      }
      names->m_reference_digests.push_back(load.library);
      // Read once already: kept while the cache has room.
      names->Keep(s, std::move(load.names), false);
    }
  }
  if (!fits) return nullptr;
  return names;
}

const CompoundNames* SetMatchNames::Keep(std::size_t shard, CompoundNames names, bool evict) {
  const std::uint64_t bytes = NamesBytes(names);
  // The names used longest ago go first.
  while (evict && !m_uses.empty() && m_cached_bytes + bytes > m_cache_bytes) {
    const auto last = m_cache.find(m_uses.back());
    m_cached_bytes -= last->second.bytes;
    m_cache.erase(last);
    m_uses.pop_back();
  }
  if (!evict && m_cached_bytes + bytes > m_cache_bytes) return nullptr;
  m_uses.push_front(shard);
  Cached& cached = m_cache[shard];
  cached.names = std::move(names);
  cached.bytes = bytes;
  cached.use = m_uses.begin();
  m_cached_bytes += bytes;
  return &cached.names;
}

bool SetMatchNames::ReadAgain(const LibrarySet& set, const std::vector<FileDigest>& digests,
                              std::size_t shard, CompoundNames& names, BlockNames& block) {
  const ShardInfo& info = set.shards[shard];
  NamesLoad load = LoadNamesSidecar(info.path, info.count, &digests[shard]);
  if (!load.status.ok()) {
    block.status = load.status;
    block.file = NamesSidecarPath(info.path);
    return false;
  }
  names = std::move(load.names);
  return true;
}

const CompoundNames* SetMatchNames::ReferenceNames(std::size_t shard, BlockNames& block) {
  const auto found = m_cache.find(shard);
  if (found != m_cache.end()) {
    m_uses.splice(m_uses.begin(), m_uses, found->second.use);
    return &found->second.names;
  }
  CompoundNames names;
  if (!ReadAgain(m_reference, m_reference_digests, shard, names, block)) return nullptr;
  return Keep(shard, std::move(names), true);
}

SetMatchNames::BlockNames SetMatchNames::NamesOf(std::size_t shard,
                                                 const std::vector<std::int32_t>& best_index) {
  BlockNames block;
  if (!ReadAgain(m_candidate, m_candidate_digests, shard, block.candidates, block)) return block;
  const std::size_t lines = best_index.size();
  block.references.records.assign(lines, 0);
  block.references.names.assign(lines, std::string());
  // The lines in the order of their references' shards: each shard's names are taken once.
  std::vector<std::pair<std::size_t, std::size_t>> by_shard;  // (reference shard, line)
  for (std::size_t i = 0; i < lines; ++i) {
    if (best_index[i] >= 0) by_shard.emplace_back(ShardOf(m_reference, best_index[i]), i);
  }
  std::sort(by_shard.begin(), by_shard.end());
  const CompoundNames* names = nullptr;
  std::size_t names_shard = SIZE_MAX;
  for (const auto& [s, i] : by_shard) {
    if (s != names_shard) {
      names = ReferenceNames(s, block);
      if (names == nullptr) return block;
      names_shard = s;
    }
    const auto j = static_cast<std::size_t>(best_index[i] - m_reference.shards[s].first);
    if (j >= names->records.size()) {
      block.status =
          Status::Error(ErrorKind::kInternal, "reference " + std::to_string(best_index[i]) +
                                                  " is past the names of its shard");
      block.file = NamesSidecarPath(m_reference.shards[s].path);
      return block;
    }
    block.references.records[i] = names->records[j];
    block.references.names[i] = names->names[j];
  }
  return block;
}

}  // namespace tavrin
