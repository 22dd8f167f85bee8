// The bundled sample indexed once per format and role into a scratch folder, for the set tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "indexing/indexer.h"
#include "library/names_sidecar.h"
#include "platform/messages.h"
#include "sets/library_set.h"
#include "tests/support/scratch_dir.h"

namespace tavrin::testing {

// The folder of the set at `set_path` holds its manifest, the shards the manifest names, their
// names files where they are, and `others`: nothing else that a run wrote or left.
inline void ExpectOnlyTheSet(const std::string& set_path, std::vector<std::string> others) {
  LibrarySet set;
  ASSERT_TRUE(ReadLibrarySetManifest(set_path, set).ok()) << set_path;
  const std::filesystem::path folder = std::filesystem::path(set_path).parent_path();
  others.push_back(std::filesystem::path(set_path).filename());
  for (const ShardInfo& shard : set.shards) {
    others.push_back(shard.file);
    if (std::filesystem::exists(folder / NamesSidecarPath(shard.file))) {
      others.push_back(NamesSidecarPath(shard.file));
    }
  }
  std::sort(others.begin(), others.end());
  std::vector<std::string> got;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    got.push_back(entry.path().filename());
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, others);
}

class SampleLibrariesTest : public ScratchDirTest {
 protected:
  // The sample as a library file of this format and role.
  std::string Library(std::uint32_t format, LibraryRole role) {
    const std::string path =
        (m_dir / (std::string(role == ROLE_REFERENCE ? "ref." : "cand.") + FormatName(format)))
            .string();
    if (!std::filesystem::exists(path)) {
      IndexFile(std::string(TAVRIN_SOURCE_DIR) + "/data/sample.txt", path, format, role);
    }
    return path;
  }

  // Indexes the Unity file `input` into one library file at `path`, with its names file.
  static void IndexFile(const std::string& input, const std::string& path, std::uint32_t format,
                        LibraryRole role) {
    std::atomic<std::int32_t> progress{0};
    CollectingSink sink;
    // With its names file: shards cut from it get theirs.
    const IndexResult result = IndexUnityFile(format, progress, role, input, path, sink);
    EXPECT_TRUE(result.ok());
    EXPECT_TRUE(result.names_written);
  }
};

}  // namespace tavrin::testing
