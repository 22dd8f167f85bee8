// Library sets: one library too big for a file (or for memory), kept as numbered shard files
// beside a small text manifest. The shards hold the compounds in exactly the order one library
// file of the same input would (ascending magnitude over the whole input), cut into pieces: the
// global index of a compound is its shard's first index plus its index in the shard. Each shard
// is an ordinary library file.
//
// Manifest (UTF-8 text, LF, '#' starts a comment line):
//   tavrin library set 1
//   format ifp                     spa or ifp
//   role candidate                 reference or candidate
//   compounds 2500                 sum of the shard counts
//   shards 3
//   shard NAME.g1.00000.ifp 1000 31 0 210 xxh3-64:0123456789abcdef
//   ...                            file, compounds, nDim, lowest and highest magnitude, and the
//                                  XXH3-64 checksum of the shard file's bytes
// Shard files are named by their file name alone and lie in the manifest's folder: the folder of
// the real manifest, when the path given is a symbolic link to it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "library/fingerprint_library.h"
#include "library/loader.h"
#include "platform/messages.h"
#include "platform/status.h"

namespace tavrin {

inline constexpr const char* kSetManifestFirstLine = "tavrin library set 1";

struct ShardInfo {
  std::string file;        // as the manifest names it
  std::string path;        // the file beside the manifest
  std::int64_t first = 0;  // global index of its first compound
  std::int32_t count = 0;  // nCount
  std::int32_t dim = 0;    // nDim
  std::int32_t min_magnitude = 0;
  std::int32_t max_magnitude = 0;
  std::uint64_t checksum = 0;
  bool has_checksum = false;  // false for a library file given by itself
};

// A library as a list of shards: a manifest's, or one library file as a set of one shard.
struct LibrarySet {
  std::string path;
  bool manifest = false;
  std::uint32_t format = 0;  // SPA_MAGIC or IFP_MAGIC
  LibraryRole role = ROLE_CANDIDATE;
  std::int64_t count = 0;
  std::int32_t dim = 0;  // the largest shard nDim: the nDim one library file would have
  std::vector<ShardInfo> shards;

  // The library one file of these compounds would load as, without its arrays: what the
  // checks before a comparison look at.
  FingerprintLibrary Shape() const;
};

// Whether the file starts like a manifest (library files start with a binary magic).
bool IsLibrarySetManifest(const std::string& path);

// Reads and checks a manifest: its lines, counts that add up, shards in library order,
// plain file names. kBadInput with a sentence about the manifest otherwise.
Status ReadLibrarySetManifest(const std::string& path, LibrarySet& set);

// The manifest's text for `set` (shard `file` names and all fields as given).
std::string FormatLibrarySetManifest(const LibrarySet& set);

// Writes the manifest through a temporary file and a rename.
Status WriteLibrarySetManifest(const std::string& path, const LibrarySet& set);

// `path` as a set: a manifest, or a library file whose header is read (without the loader's
// checks, which come when it loads) as a set of one shard.
Status OpenLibrarySet(const std::string& path, LibrarySet& set);

// Name of shard `index` of the set at `set_path`: "<set file name>.NNNNN.<spa|ifp>", as sets
// were named before generations (and as tests cut them).
std::string ShardFileName(const std::string& set_path, std::size_t index, std::uint32_t format);
// The same in generation `generation`: "<set file name>.g<generation>.NNNNN.<spa|ifp>", as
// the set indexer names them (sets/set_generation.h). Readers take whatever the manifest names.
std::string ShardFileName(const std::string& set_path, std::uint64_t generation, std::size_t index,
                          std::uint32_t format);

// "xxh3-64:" and 16 hex digits, and back.
std::string FormatChecksum(std::uint64_t checksum);
bool ParseChecksum(const std::string& text, std::uint64_t* checksum);

// Checksum of the library file bytes `lib` was loaded from (header, MagArray, Matrix in the
// role's layout), computed from the loaded arrays: a shard is checked without reading it twice.
std::uint64_t LibraryFileChecksum(const FingerprintLibrary& lib, LibraryRole role);

// Checksum of a file's bytes, read front to back.
Status FileChecksum(const std::string& path, std::uint64_t* checksum);

// Loads shards [first, last) of `set` as one library (in the given format and role, with the
// loader's checks and messages for each shard file), checks each against the manifest (counts,
// magnitudes and checksum) and lays them side by side, as one library file of those compounds
// would load. Memory: the result plus one shard at a time. Every failure is told to `sink`,
// naming the file; the status gives its kind.
Status LoadLibrarySetShards(const LibrarySet& set, std::size_t first, std::size_t last,
                            std::uint32_t format, LibraryRole role, FingerprintLibrary& lib,
                            MessageSink& sink, int threads = 0);

// LoadLibrarySetShards in the role the set was indexed in, then laid out for `role` when that
// is the other one (TransposeLibrary): on the command line a library indexed once serves as
// reference and as candidate.
Status LoadLibrarySetShardsAs(const LibrarySet& set, std::size_t first, std::size_t last,
                              std::uint32_t format, LibraryRole role, FingerprintLibrary& lib,
                              MessageSink& sink, int threads = 0);

// The content hash (library/library_content.h) that one library file of the set's compounds
// would have, from its shards loaded one at a time as LoadLibrarySetShards loads them: what
// tells a self-comparison of two sets of the same shape whether they hold the same
// fingerprints in the same order. Memory: one shard.
Status LibrarySetContentHash(const LibrarySet& set, std::uint32_t format, LibraryRole role,
                             MessageSink& sink, std::uint64_t* hash);

// The loader for a path that may name a set: a manifest's shards are loaded whole into `lib`
// (when the manifest's format and role are `magic` and `role`), anything else goes to
// LoadFingerprintLibrary. For front ends that hold whole libraries, like the window.
LoadOutcome LoadLibraryOrSet(const std::string& path, std::uint32_t magic, LibraryRole role,
                             FingerprintLibrary& lib, MessageSink& sink);

}  // namespace tavrin
