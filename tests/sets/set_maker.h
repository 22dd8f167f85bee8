// Cuts a library file into a library set by its bytes, with no indexer involved: shards of the
// given sizes, each an ordinary library file of its compounds (a .spa shard's nDim is its own
// largest magnitude), and the manifest with their checksums; when the library has a names file,
// each shard gets the lines of its compounds as its own. What a sharded index of the same input
// must write, byte for byte.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "library/library_file.h"
#include "library/names_sidecar.h"
#include "sets/library_set.h"

namespace tavrin::testing {

inline std::vector<char> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::int32_t Word(const std::vector<char>& bytes, std::size_t at) {
  std::int32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// `sizes` compounds per shard, in order; they must add up to the library's count.
inline LibrarySet SplitLibraryFile(const std::string& library, const std::string& set_path,
                                   const std::vector<std::int32_t>& sizes) {
  const std::vector<char> bytes = ReadBytes(library);
  const LibraryFileHeader header =
      DecodeLibraryHeader(
          std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()))
          .fields;
  const std::uint32_t magic = header.nMagic;
  const bool reference = header.bReference == 1;
  const std::int32_t count = header.nCount;
  const std::int32_t dim = header.nDim;
  const std::size_t mags = kMagArrayOffset;
  const std::size_t matrix = LibraryMatrixOffset(static_cast<std::size_t>(count));
  const NamesLoad names = LoadNamesSidecar(library, count);
  if (names.present && !names.status.ok()) throw std::runtime_error(names.status.message);
  LibrarySet set;
  set.path = set_path;
  set.manifest = true;
  set.format = magic;
  set.role = reference ? ROLE_REFERENCE : ROLE_CANDIDATE;
  std::int32_t first = 0;
  for (std::size_t s = 0; s < sizes.size(); ++s) {
    const std::int32_t n = sizes[s];
    const std::int32_t last_mag = n > 0 ? Word(bytes, mags + 4 * (first + n - 1)) : 0;
    const std::int32_t shard_dim = magic == IFP_MAGIC ? FP_WORDS : last_mag;
    const auto shard_header = EncodeLibraryHeader({magic, header.bReference, n, shard_dim});
    std::string out(shard_header.begin(), shard_header.end());
    out.append(bytes.data() + mags + 4 * first, 4 * static_cast<std::size_t>(n));
    for (std::int32_t r = 0; reference && r < shard_dim; ++r) {
      out.append(bytes.data() + matrix + 4 * (static_cast<std::size_t>(r) * count + first),
                 4 * static_cast<std::size_t>(n));
    }
    for (std::int32_t i = 0; !reference && i < n; ++i) {
      out.append(bytes.data() + matrix + 4 * static_cast<std::size_t>(first + i) * dim,
                 4 * static_cast<std::size_t>(shard_dim));
    }
    ShardInfo shard;
    shard.file = ShardFileName(set_path, s, magic);
    shard.path = set_path.substr(0, set_path.rfind('/') + 1) + shard.file;
    std::ofstream(shard.path, std::ios::binary) << out;
    std::filesystem::remove(NamesSidecarPath(shard.path));
    if (names.present && !WriteNamesSidecar(
                              shard.path, static_cast<std::size_t>(n),
                              [&](std::size_t j) {
                                const std::size_t at = static_cast<std::size_t>(first) + j;
                                return NameEntry{names.names.records[at], names.names.names[at]};
                              },
                              names.fingerprint)
                              .ok()) {
      throw std::runtime_error("names");
    }
    shard.first = first;
    shard.count = n;
    shard.dim = shard_dim;
    shard.min_magnitude = n > 0 ? Word(bytes, mags + 4 * first) : 0;
    shard.max_magnitude = last_mag;
    if (!FileChecksum(shard.path, &shard.checksum).ok()) throw std::runtime_error("checksum");
    shard.has_checksum = true;
    set.dim = std::max(set.dim, shard_dim);
    set.shards.push_back(shard);
    first += n;
  }
  if (first != count) throw std::runtime_error("shard sizes do not add up");
  set.count = count;
  if (!WriteLibrarySetManifest(set_path, set).ok()) throw std::runtime_error("manifest");
  return set;
}

}  // namespace tavrin::testing
