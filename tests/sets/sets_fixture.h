// The bundled sample indexed once per format and role into a scratch folder, for the set tests.
#pragma once

#include <atomic>
#include <string>

#include "indexing/indexer.h"
#include "platform/messages.h"
#include "tests/support/scratch_dir.h"

namespace tavrin::testing {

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
