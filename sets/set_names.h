// Record numbers and names for the matches file of a comparison of library sets: every shard
// has its own names file (SHARD.names, library/names_sidecar.h), so names are read a shard at
// a time and never held for a whole set. They are checked once before the comparison; later,
// as the lines of a candidate block are written, the block's shard's names are read and the
// names of the references its candidates matched are looked up shard by shard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "library/names_sidecar.h"
#include "platform/messages.h"
#include "platform/status.h"
#include "sets/library_set.h"

namespace tavrin {

// Reference shards' names kept between blocks while they take no more than this: the names of
// a reference of a few million compounds stay in memory, a larger one's are read again per
// block as its matches need them.
inline constexpr std::uint64_t kReferenceNamesCacheBytes = std::uint64_t{256} << 20;

// What the names file beside a library file records about its fingerprints; for a set
// manifest, its first shard's (every shard of a set records the same).
RecordedFingerprint RecordedFingerprintOfLibrary(const std::string& library_or_manifest);

// The note `compare` and `search` give when the two libraries (files or set manifests) were made
// with different fingerprints, as their names files record (DifferentFingerprintsNote in
// library/fingerprint_kind.h); "" when they were not, or nothing tells.
std::string DifferentFingerprintsNoteForFiles(const std::string& reference_path,
                                              const std::string& candidate_path);

class SetMatchNames {
 public:
  // The names of both sets when every shard of both has a names file that goes with it (its
  // count, the shard's size and digest, and its lines are checked: every shard and names file
  // is read once). nullptr otherwise, as a comparison of library files without names; a names
  // file that does not go with its shard, and a set with names for only some shards, are told
  // to `sink` with "; --matches has no names". `cache_bytes`: how much reference names to keep.
  static std::unique_ptr<SetMatchNames> Check(
      const LibrarySet& reference, const LibrarySet& candidate, MessageSink& sink,
      std::uint64_t cache_bytes = kReferenceNamesCacheBytes);

  struct BlockNames {
    Status status;             // kBadInput / kIo when a names file changed since the check
    std::string file;          // the names file that failed
    CompoundNames candidates;  // entry i: the block's candidate i
    CompoundNames references;  // entry i: candidate i's best reference (empty for -1)
  };

  // The names of the lines of the candidate block that is candidate shard `shard`, whose
  // candidates' best references (global indices, -1 for none) are `best_index`.
  BlockNames NamesOf(std::size_t shard, const std::vector<std::int32_t>& best_index);

 private:
  SetMatchNames(const LibrarySet& reference, const LibrarySet& candidate, std::uint64_t cache_bytes)
      : m_reference(reference), m_candidate(candidate), m_cache_bytes(cache_bytes) {}

  struct Cached {
    CompoundNames names;
    std::uint64_t bytes = 0;
    std::list<std::size_t>::iterator use;  // its place in m_uses
  };
  // Reference shard `shard`'s names, from the cache or its file.
  const CompoundNames* ReferenceNames(std::size_t shard, BlockNames& block);
  // Caches a reference shard's names, making room (`evict`) or only if there is room.
  const CompoundNames* Keep(std::size_t shard, CompoundNames names, bool evict);
  // A shard's names read again, checked against the digest the check took; false (with the
  // file and why in `block`) when they no longer go with it.
  static bool ReadAgain(const LibrarySet& set, const std::vector<FileDigest>& digests,
                        std::size_t shard, CompoundNames& names, BlockNames& block);

  LibrarySet m_reference;
  LibrarySet m_candidate;
  std::vector<FileDigest> m_reference_digests;  // of the shards, taken by the check
  std::vector<FileDigest> m_candidate_digests;
  std::map<std::size_t, Cached> m_cache;
  std::list<std::size_t> m_uses;  // cached shards, most recently used first
  std::uint64_t m_cache_bytes;
  std::uint64_t m_cached_bytes = 0;
};

}  // namespace tavrin
