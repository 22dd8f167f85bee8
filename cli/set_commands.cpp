#include "cli/set_commands.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "library/names_sidecar.h"
#include "platform/console.h"
#include "sets/library_set.h"

namespace tavrin::cli {

int RunSetInfo(const std::string& path, const std::string& format, const std::string& role,
               bool json) {
  TeeSink sink;
  LibrarySet set;
  const Status read = ReadLibrarySetManifest(path, set);
  if (!read.ok()) {
    sink.Message(path, read.message);
    if (json) {
      nlohmann::ordered_json out;
      out["messages"] = sink.Collected().Texts();
      std::printf("%s\n", out.dump().c_str());
    }
    return 1;
  }
  const std::uint32_t magic =
      format.empty() ? set.format : (format == "ifp" ? IFP_MAGIC : SPA_MAGIC);
  const LibraryRole as_role =
      role.empty() ? set.role : (role == "reference" ? ROLE_REFERENCE : ROLE_CANDIDATE);
  std::vector<bool> ok(set.shards.size(), false);
  std::int32_t low = FP_BITS, high = 0;
  for (std::size_t s = 0; s < set.shards.size(); ++s) {
    FingerprintLibrary shard;
    ok[s] = LoadLibrarySetShards(set, s, s + 1, magic, as_role, shard, sink).ok();
    if (ok[s] && shard.nCount > 0) {
      low = std::min(low, shard.pMagArray[0]);
      high = std::max(high, shard.pMagArray[shard.nCount - 1]);
    }
  }
  const bool all = std::all_of(ok.begin(), ok.end(), [](bool b) { return b; });
  LibrarySet as_loaded = set;
  as_loaded.format = magic;
  as_loaded.role = as_role;
  FingerprintLibrary shape = as_loaded.Shape();
  if (!all) shape.nFormat = 0;

  if (json) {
    nlohmann::ordered_json out;
    out["messages"] = sink.Collected().Texts();
    out["fields"] = {{"nCount", shape.nCount},
                     {"nPaddedCount", shape.nPaddedCount},
                     {"nPaddedDim", shape.nPaddedDim},
                     {"nDim", shape.nDim},
                     {"nFormat", shape.nFormat}};
    nlohmann::ordered_json shards = nlohmann::ordered_json::array();
    for (std::size_t s = 0; s < set.shards.size(); ++s) {
      const ShardInfo& info = set.shards[s];
      shards.push_back({{"file", info.file},
                        {"first", info.first},
                        {"nCount", info.count},
                        {"nDim", info.dim},
                        {"checksum", FormatChecksum(info.checksum)},
                        {"loaded", static_cast<bool>(ok[s])}});
    }
    out["shards"] = shards;
    std::printf("%s\n", out.dump().c_str());
    return all ? 0 : 1;
  }
  const bool as_manifest = format.empty() && role.empty();
  std::printf("library set:   %s\n", path.c_str());
  std::printf("loaded as:     %s %s library set%s\n", FormatName(magic),
              as_role == ROLE_REFERENCE ? "reference" : "candidate",
              as_manifest ? " (as the manifest says)" : "");
  std::printf("loaded:        %s\n",
              all ? "yes (every shard, its counts, magnitudes and checksum)" : "no");
  std::printf("format:        %s\n",
              magic == IFP_MAGIC ? "Compressed Integer Format" : "Sparse Array Format");
  std::printf("compounds:     %lld\n", static_cast<long long>(set.count));
  std::printf("dimension:     %d words (%lld-byte fingerprint)\n", shape.nDim, 4LL * shape.nDim);
  std::printf("nPaddedCount:  %d\n", shape.nPaddedCount);
  std::printf("nPaddedDim:    %d\n", shape.nPaddedDim);
  if (all && set.count > 0) {
    std::printf("magnitudes:    %d to %d set bits\n", low, high);
  } else {
    std::printf("magnitudes:    none\n");
  }
  // Every shard's names file records the same; the first one's stands for the set.
  std::printf(
      "fingerprint:   %s\n",
      DescribeRecordedFingerprint(set.shards.empty() ? RecordedFingerprint{}
                                                     : ReadRecordedFingerprint(set.shards[0].path))
          .c_str());
  std::printf("shards:        %zu\n", set.shards.size());
  for (std::size_t s = 0; s < set.shards.size(); ++s) {
    const ShardInfo& info = set.shards[s];
    std::printf("  %-28s %10d compounds from %lld, magnitudes %d to %d, %s  %s\n",
                info.file.c_str(), info.count, static_cast<long long>(info.first),
                info.min_magnitude, info.max_magnitude, FormatChecksum(info.checksum).c_str(),
                ok[s] ? "ok" : "FAILED");
  }
  return all ? 0 : 1;
}

}  // namespace tavrin::cli
