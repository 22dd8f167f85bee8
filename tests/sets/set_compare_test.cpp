// Streamed comparisons of library sets give the bins, best values and best indices of one
// in-memory comparison of the whole libraries, to the bit: with the reference in memory or taken
// a chunk at a time, with and without self-exclusion, and resumed from a checkpoint; their
// matches files name the compounds from the shards' names files as the one-file comparison does
// from the libraries'.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "compare/matches_file.h"
#include "engine/host_engine.h"
#include "library/loader.h"
#include "sets/checkpoint.h"
#include "sets/set_compare.h"
#include "tests/sets/set_maker.h"
#include "tests/sets/sets_fixture.h"

namespace tavrin::testing {
namespace {

constexpr std::uint64_t kPlenty = std::uint64_t{1} << 32;
// Half as much again as the least a plan needs: the reference goes in several chunks.
constexpr std::uint64_t kTight = 0;

// Counts block comparisons and sets `cancel` after `stop_after` of them.
class CountingEngine : public ComparisonEngine {
 public:
  CountingEngine(ComparisonEngine& inner, std::atomic<bool>* cancel, int stop_after)
      : m_inner(inner), m_cancel(cancel), m_stop_after(stop_after) {}
  std::string Name() const override { return m_inner.Name(); }
  std::string Detail() const override { return m_inner.Detail(); }
  std::string Kernel() const override { return m_inner.Kernel(); }
  int Threads() const override { return m_inner.Threads(); }
  CompareResult CompareChecked(const CompareRequest& request) override {
    if (++m_calls == m_stop_after && m_cancel != nullptr) m_cancel->store(true);
    return m_inner.CompareBlock(request);
  }
  int Calls() const { return m_calls; }

 private:
  ComparisonEngine& m_inner;
  std::atomic<bool>* m_cancel;
  int m_stop_after;
  int m_calls = 0;
};

class SetCompareTest : public SampleLibrariesTest {
 protected:
  void SetUp() override {
    SampleLibrariesTest::SetUp();
    std::string error;
    m_engine = MakeHostEngine({"", 2, true}, &error);
    ASSERT_NE(m_engine, nullptr) << error;
  }

  // The one-file comparison and its matches file, with the libraries' names.
  CompareResult Whole(std::uint32_t format, bool exclude_self, const std::string& matches) {
    CollectingSink sink;
    CompareRequest request;
    EXPECT_EQ(LoadFingerprintLibrary(Library(format, ROLE_REFERENCE), format, ROLE_REFERENCE,
                                     request.reference, sink),
              LoadOutcome::kLoaded);
    EXPECT_EQ(LoadFingerprintLibrary(Library(format, ROLE_CANDIDATE), format, ROLE_CANDIDATE,
                                     request.candidate, sink),
              LoadOutcome::kLoaded);
    request.exclude_self = exclude_self;
    CompareResult result = m_engine->Compare(request);
    EXPECT_EQ(result.code, CompareCode::kOk);
    const NamesLoad reference_names =
        LoadNamesSidecar(Library(format, ROLE_REFERENCE), request.reference.nCount);
    const NamesLoad candidate_names =
        LoadNamesSidecar(Library(format, ROLE_CANDIDATE), request.candidate.nCount);
    EXPECT_TRUE(reference_names.status.ok() && candidate_names.status.ok());
    MatchesFileWriter writer;
    writer.SetNames(&candidate_names.names, &reference_names.names);
    EXPECT_TRUE(writer.Open(matches) && writer.Append(0, result.best_tc, result.best_index) &&
                writer.Commit());
    return result;
  }

  SetCompareInput Sets(std::uint32_t format, bool exclude_self, std::uint64_t memory) {
    SetCompareInput input;
    SplitLibraryFile(Library(format, ROLE_REFERENCE), (m_dir / "ref.set").string(),
                     {700, 1, 1300, 0, 2992});
    SplitLibraryFile(Library(format, ROLE_CANDIDATE), (m_dir / "cand.set").string(),
                     {129, 2000, 864, 2000});
    EXPECT_TRUE(ReadLibrarySetManifest((m_dir / "ref.set").string(), input.reference).ok());
    EXPECT_TRUE(ReadLibrarySetManifest((m_dir / "cand.set").string(), input.candidate).ok());
    input.format = format;
    input.exclude_self = exclude_self;
    input.threads = 2;
    input.memory_bytes = memory;
    return input;
  }

  std::unique_ptr<ComparisonEngine> m_engine;
};

struct StreamCase {
  std::string name;
  std::uint32_t format;
  bool exclude_self;
  std::uint64_t memory;
};

class StreamedTest : public SetCompareTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamedTest, EqualsTheInMemoryComparisonToTheBit) {
  const StreamCase& c = GetParam();
  const std::string want_matches = (m_dir / "want.tsv").string();
  const CompareResult want = Whole(c.format, c.exclude_self, want_matches);
  SetCompareInput input = Sets(c.format, c.exclude_self, c.memory);
  SetComparePlan plan;
  if (c.memory == kTight) {
    EXPECT_FALSE(MakeSetComparePlan(input, plan).ok());
    input.memory_bytes = plan.least_memory + plan.least_memory / 2;
  }
  const Status planned = MakeSetComparePlan(input, plan);
  ASSERT_TRUE(planned.ok()) << planned.message;
  EXPECT_EQ(plan.chunks.size() > 1, c.memory == kTight);

  SetRunOptions options;
  options.matches_path = (m_dir / "got.tsv").string();
  CollectingSink sink;
  // In chunks the reference names are not kept either: read again for every block.
  const auto names = SetMatchNames::Check(input.reference, input.candidate, sink,
                                          c.memory == kTight ? 0 : kReferenceNamesCacheBytes);
  ASSERT_NE(names, nullptr) << ::testing::PrintToString(sink.Texts());
  options.names = names.get();
  const SetRunOutcome outcome = RunSetCompare(*m_engine, input, plan, options, sink);
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.message;
  EXPECT_EQ(outcome.hist, want.hist);
  EXPECT_EQ(Slurp(options.matches_path), Slurp(want_matches));
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamedTest,
                         ::testing::Values(StreamCase{"IfpInMemory", IFP_MAGIC, false, kPlenty},
                                           StreamCase{"IfpSelfInMemory", IFP_MAGIC, true, kPlenty},
                                           StreamCase{"SpaSelfInMemory", SPA_MAGIC, true, kPlenty},
                                           StreamCase{"IfpChunked", IFP_MAGIC, false, kTight},
                                           StreamCase{"IfpSelfChunked", IFP_MAGIC, true, kTight},
                                           StreamCase{"SpaSelfChunked", SPA_MAGIC, true, kTight},
                                           StreamCase{"SpaChunked", SPA_MAGIC, false, kTight}),
                         [](const auto& test) { return test.param.name; });

TEST_F(SetCompareTest, ReferenceChunksNoCandidateCanReachAreLeftOutExactly) {
  // The candidates are the sample's 993 largest compounds, a library file by themselves; each
  // finds itself (Tc 1) among the references, which no chunk of smaller magnitudes can reach.
  SetCompareInput input = Sets(IFP_MAGIC, false, 0);
  SplitLibraryFile(Library(IFP_MAGIC, ROLE_CANDIDATE), (m_dir / "top.set").string(), {4000, 993});
  const std::string top = (m_dir / ShardFileName("top.set", 1, IFP_MAGIC)).string();
  ASSERT_TRUE(OpenLibrarySet(top, input.candidate).ok());
  SetComparePlan plan;
  EXPECT_FALSE(MakeSetComparePlan(input, plan).ok());
  input.memory_bytes = plan.least_memory + plan.least_memory / 2;
  ASSERT_TRUE(MakeSetComparePlan(input, plan).ok());
  ASSERT_GE(plan.chunks.size(), 2u);

  CollectingSink sink;
  SetRunOptions options;
  const SetRunOutcome outcome = RunSetCompare(*m_engine, input, plan, options, sink);
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.message;
  EXPECT_GT(outcome.skipped, 0);

  CompareRequest request;
  ASSERT_EQ(LoadFingerprintLibrary(Library(IFP_MAGIC, ROLE_REFERENCE), IFP_MAGIC, ROLE_REFERENCE,
                                   request.reference, sink),
            LoadOutcome::kLoaded);
  ASSERT_EQ(LoadFingerprintLibrary(top, IFP_MAGIC, ROLE_CANDIDATE, request.candidate, sink),
            LoadOutcome::kLoaded);
  EXPECT_EQ(outcome.hist, m_engine->Compare(request).hist);
}

TEST_F(SetCompareTest, AResumedCheckpointEqualsAnUninterruptedRun) {
  const std::string want_matches = (m_dir / "want.tsv").string();
  const CompareResult want = Whole(IFP_MAGIC, true, want_matches);
  const SetCompareInput input = Sets(IFP_MAGIC, true, kPlenty);
  SetComparePlan plan;
  ASSERT_TRUE(MakeSetComparePlan(input, plan).ok());
  SetRunOptions options;
  options.matches_path = (m_dir / "got.tsv").string();
  options.checkpoint_dir = (m_dir / "checkpoint").string();
  std::atomic<bool> cancel{false};
  options.cancel = &cancel;
  CollectingSink sink;
  const auto names = SetMatchNames::Check(input.reference, input.candidate, sink);
  ASSERT_NE(names, nullptr);
  options.names = names.get();

  // Stopped during the third block: two are kept, nothing is written.
  CountingEngine stopping(*m_engine, &cancel, 3);
  const SetRunOutcome stopped = RunSetCompare(stopping, input, plan, options, sink);
  EXPECT_EQ(stopped.status.kind, ErrorKind::kCancelled);
  EXPECT_FALSE(std::filesystem::exists(options.matches_path));

  cancel = false;
  CountingEngine counting(*m_engine, nullptr, 0);
  const SetRunOutcome resumed = RunSetCompare(counting, input, plan, options, sink);
  ASSERT_TRUE(resumed.status.ok()) << resumed.status.message;
  EXPECT_EQ(resumed.blocks_resumed, 2u);
  EXPECT_EQ(counting.Calls(), 2);  // only the two blocks that were not done
  EXPECT_EQ(resumed.hist, want.hist);
  EXPECT_EQ(Slurp(options.matches_path), Slurp(want_matches));

  // A damaged block file is computed again, not trusted.
  Spit(m_dir / "checkpoint" / "block.00000001", "damaged");
  CountingEngine again(*m_engine, nullptr, 0);
  const SetRunOutcome repaired = RunSetCompare(again, input, plan, options, sink);
  ASSERT_TRUE(repaired.status.ok());
  EXPECT_EQ(again.Calls(), 1);
  EXPECT_EQ(Slurp(options.matches_path), Slurp(want_matches));
}

TEST_F(SetCompareTest, NamesThatChangeDuringTheComparisonLeaveNoMatchesFile) {
  const SetCompareInput input = Sets(IFP_MAGIC, false, kPlenty);
  SetComparePlan plan;
  ASSERT_TRUE(MakeSetComparePlan(input, plan).ok());
  CollectingSink sink;
  const auto names = SetMatchNames::Check(input.reference, input.candidate, sink);
  ASSERT_NE(names, nullptr);
  // Checked, then replaced by another shard's before its block is written.
  const std::string changed = NamesSidecarPath(input.candidate.shards[2].path);
  std::filesystem::copy_file(NamesSidecarPath(input.candidate.shards[0].path), changed,
                             std::filesystem::copy_options::overwrite_existing);
  SetRunOptions options;
  options.matches_path = (m_dir / "got.tsv").string();
  options.names = names.get();
  const SetRunOutcome outcome = RunSetCompare(*m_engine, input, plan, options, sink);
  EXPECT_EQ(outcome.status.kind, ErrorKind::kBadInput);
  EXPECT_FALSE(std::filesystem::exists(options.matches_path));
  ASSERT_FALSE(sink.Messages().empty());
  EXPECT_EQ(sink.Messages().back().file, changed);
}

TEST_F(SetCompareTest, ACheckpointOfAnotherComparisonIsRefused) {
  SetCompareInput input = Sets(IFP_MAGIC, true, kPlenty);
  SetComparePlan plan;
  ASSERT_TRUE(MakeSetComparePlan(input, plan).ok());
  SetRunOptions options;
  options.checkpoint_dir = (m_dir / "checkpoint").string();
  CollectingSink sink;
  ASSERT_TRUE(RunSetCompare(*m_engine, input, plan, options, sink).status.ok());

  input.exclude_self = false;  // another option that changes results
  const SetRunOutcome other = RunSetCompare(*m_engine, input, plan, options, sink);
  EXPECT_EQ(other.status.kind, ErrorKind::kInvalidArgument);
  ASSERT_FALSE(sink.Messages().empty());
  EXPECT_EQ(sink.Messages().back().file, options.checkpoint_dir);
  EXPECT_NE(sink.Messages().back().text.find("another comparison"), std::string::npos);

  // A folder with other files in it is not taken over either.
  options.checkpoint_dir = m_dir.string();
  EXPECT_EQ(RunSetCompare(*m_engine, input, plan, options, sink).status.kind,
            ErrorKind::kInvalidArgument);
}

// A save killed before its rename leaves its temporary file; the next run's Open removes it, and
// nothing else.
TEST_F(SetCompareTest, ACheckpointDropsTheTemporaryFilesOfAKilledSave) {
  const std::string dir = (m_dir / "checkpoint").string();
  Checkpoint checkpoint;
  ASSERT_TRUE(checkpoint.Open(dir, "a comparison", {0, 10}, {10, 5}).ok());
  const std::vector<std::string> left = {"block.00000001.tavrin-Ab3dE9", "run.tavrin-zz0000"};
  for (const std::string& name : left) Spit(m_dir / "checkpoint" / name, "half");
  const std::vector<std::string> kept = {"block.00000001.tavrin-notes.txt", "notes.tavrin-Ab3dE9"};
  for (const std::string& name : kept) Spit(m_dir / "checkpoint" / name, "mine");
  ASSERT_TRUE(checkpoint.Open(dir, "a comparison", {0, 10}, {10, 5}).ok());
  for (const std::string& name : left) {
    EXPECT_FALSE(std::filesystem::exists(m_dir / "checkpoint" / name)) << name;
  }
  for (const std::string& name : kept) {
    EXPECT_TRUE(std::filesystem::exists(m_dir / "checkpoint" / name)) << name;
  }
  EXPECT_EQ(checkpoint.DoneCount(), 0u);
}

TEST_F(SetCompareTest, APlanThatCannotKeepToTheBudgetSaysHowMuchItNeeds) {
  const SetCompareInput input = Sets(IFP_MAGIC, false, 64 << 10);
  SetComparePlan plan;
  const Status status = MakeSetComparePlan(input, plan);
  EXPECT_EQ(status.kind, ErrorKind::kInvalidArgument);
  EXPECT_NE(status.message.find("MiB"), std::string::npos) << status.message;
}

}  // namespace
}  // namespace tavrin::testing
