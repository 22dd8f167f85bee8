// A set of many small candidate shards costs about what one library file does: the engine makes
// each reference chunk ready once per run, not once per candidate block, and the results stay
// those of the one-file comparison.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "engine/host_engine.h"
#include "library/loader.h"
#include "sets/set_compare.h"
#include "tests/sets/set_maker.h"
#include "tests/sets/sets_fixture.h"

namespace tavrin::testing {
namespace {

class SetPrepareTest : public SampleLibrariesTest {};

TEST_F(SetPrepareTest, OneCompoundShardsPrepareEachReferenceChunkOnce) {
  for (const std::uint32_t format : {IFP_MAGIC, SPA_MAGIC}) {
    CollectingSink sink;
    CompareRequest whole;
    for (const LibraryRole role : {ROLE_REFERENCE, ROLE_CANDIDATE}) {
      FingerprintLibrary& lib = role == ROLE_REFERENCE ? whole.reference : whole.candidate;
      ASSERT_EQ(LoadFingerprintLibrary(Library(format, role), format, role, lib, sink),
                LoadOutcome::kLoaded);
    }
    // 300 shards of one compound, then the rest of the candidates in one.
    std::vector<std::int32_t> sizes(300, 1);
    sizes.push_back(whole.candidate.nCount - 300);
    const std::string name = FormatName(format);
    SetCompareInput input;
    SplitLibraryFile(Library(format, ROLE_CANDIDATE), (m_dir / (name + ".set")).string(), sizes);
    ASSERT_TRUE(ReadLibrarySetManifest((m_dir / (name + ".set")).string(), input.candidate).ok());
    ASSERT_TRUE(OpenLibrarySet(Library(format, ROLE_REFERENCE), input.reference).ok());
    input.format = format;
    input.threads = 2;
    input.memory_bytes = std::uint64_t{1} << 32;
    SetComparePlan plan;
    ASSERT_TRUE(MakeSetComparePlan(input, plan).ok());
    ASSERT_EQ(plan.chunks.size(), 1u);
    ASSERT_EQ(plan.blocks.size(), 301u);

    std::atomic<std::int64_t> prepared{0};
    HostEngineOptions options{"", 2, true};
    options.references_prepared = &prepared;
    auto engine = MakeHostEngine(options);
    ASSERT_NE(engine, nullptr);
    const TCHist want = engine->Compare(whole).hist;
    prepared = 0;

    const SetRunOutcome outcome = RunSetCompare(*engine, input, plan, {}, sink);
    ASSERT_TRUE(outcome.status.ok()) << outcome.status.message;
    EXPECT_EQ(outcome.hist, want) << name;
    EXPECT_EQ(prepared.load(), 1) << name << ": one reference chunk, prepared once";
  }
}

}  // namespace
}  // namespace tavrin::testing
