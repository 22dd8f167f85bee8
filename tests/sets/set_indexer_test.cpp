// Indexing into a set writes, byte for byte, the shards of the one library file of the same
// input cut into pieces, and each shard's names file the lines of the one file's names for its
// compounds, whatever the segments the input is read in and the shard size; an input too large
// for one file becomes such a set instead of a refusal (the index job's rule).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "jobs/index_job.h"
#include "sets/set_generation.h"
#include "sets/set_indexer.h"
#include "tests/sets/set_maker.h"
#include "tests/sets/sets_fixture.h"

namespace tavrin::testing {
namespace {

// Magnitudes 2, 0, 2, 2, 3, 0: ties that a shard boundary cuts, and empty fingerprints first.
constexpr char kSmallUnity[] = "r0\n0110\nr1\n0000\nr2\n1001\nr3\n11\nr4\n0111\nr5\n00\n";
constexpr int kSmallCount = 6;

// Names (the last non-blank line before a record's bits) in ways a cut between segments can
// split from their records: a name line followed by blank lines, a one-character line (a
// separator, so a name), a record with no name line since the one before (no name), spaces and
// CR around a name, a tab inside one, and a last record without its LF.
constexpr char kNamedUnity[] =
    "header\n\n0110\n1\n\n\n0000\n\n1001\n  spaced  name \r\n\n11\na\tb\n0111\nlast\n00";
constexpr int kNamedCount = 6;

class SetIndexerTest : public SampleLibrariesTest {
 protected:
  std::string SamplePath() const { return std::string(TAVRIN_SOURCE_DIR) + "/data/sample.txt"; }

  // The one library file of `input`, in this format and role.
  std::string OneFile(const std::string& input, std::uint32_t format, LibraryRole role) {
    if (input == SamplePath()) return Library(format, role);
    const std::string path = (m_dir / ("one." + std::string(FormatName(format)))).string();
    IndexFile(input, path, format, role);
    return path;
  }

  // Cuts the one-file library of `input` into shards of `shard_size` as `name`.
  LibrarySet Want(const std::string& input, std::uint32_t format, LibraryRole role,
                  std::int64_t count, std::int64_t shard_size,
                  const std::string& name = "want.set") {
    std::vector<std::int32_t> sizes;
    for (std::int64_t left = count; left > 0; left -= shard_size) {
      sizes.push_back(static_cast<std::int32_t>(std::min(left, shard_size)));
    }
    return SplitLibraryFile(OneFile(input, format, role), (m_dir / name).string(), sizes);
  }

  // Indexes the sample as candidates into the set at `set_path`.
  SetIndexResult IndexSample(const std::string& set_path, std::int64_t shard_size,
                             CollectingSink& sink, SetIndexOptions options = {}) {
    options.shard_size = shard_size;
    std::atomic<std::int32_t> progress{0};
    return IndexFileToSet(SamplePath(), set_path, options, progress, sink);
  }

  // Every shard of the set at `set_path` loads, with every check of the manifest.
  static void ExpectLoads(const std::string& set_path) {
    LibrarySet set;
    ASSERT_TRUE(OpenLibrarySet(set_path, set).ok()) << set_path;
    ASSERT_TRUE(set.manifest) << set_path;
    CollectingSink sink;
    std::uint64_t hash = 0;
    EXPECT_TRUE(LibrarySetContentHash(set, set.format, set.role, sink, &hash).ok())
        << ::testing::PrintToString(sink.Texts());
  }

  // The sample's library files and names files that Library() makes.
  static std::vector<std::string> LibraryFiles() { return {"cand.ifp", "cand.ifp.names"}; }

  // The shards, and their names files unless `names` is false.
  void ExpectSameShards(const LibrarySet& got, const LibrarySet& want, bool names = true) {
    ASSERT_EQ(got.shards.size(), want.shards.size());
    for (std::size_t s = 0; s < want.shards.size(); ++s) {
      // Compared whole, not printed: a shard is thousands of bytes.
      EXPECT_TRUE(Slurp(got.shards[s].path) == Slurp(want.shards[s].path)) << "shard " << s;
      EXPECT_EQ(got.shards[s].checksum, want.shards[s].checksum) << "shard " << s;
      if (!names) continue;
      const std::string want_names = NamesSidecarPath(want.shards[s].path);
      ASSERT_TRUE(std::filesystem::exists(want_names)) << want_names;
      EXPECT_TRUE(Slurp(NamesSidecarPath(got.shards[s].path)) == Slurp(want_names))
          << "shard " << s;
    }
    LibrarySet read;
    ASSERT_TRUE(ReadLibrarySetManifest(got.path, read).ok());
    EXPECT_EQ(read.count, want.count);
    EXPECT_EQ(read.shards.size(), want.shards.size());
  }
};

struct IndexCase {
  std::string name;
  const char* text;  // one of the inputs above; nullptr: the bundled sample
  std::uint32_t format;
  LibraryRole role;
  std::int64_t shard_size;
  std::uint64_t segment_bytes;  // small: records of one magnitude come from many segments
};

class SetIndexerCaseTest : public SetIndexerTest,
                           public ::testing::WithParamInterface<IndexCase> {};

TEST_P(SetIndexerCaseTest, WritesTheOneFileLibraryCutIntoShards) {
  const IndexCase& c = GetParam();
  std::string input = SamplePath();
  std::int64_t count = 4993;
  if (c.text != nullptr) {
    input = (m_dir / "small.txt").string();
    Spit(input, c.text);
    count = c.text == kSmallUnity ? kSmallCount : kNamedCount;
  }
  const LibrarySet want = Want(input, c.format, c.role, count, c.shard_size);

  SetIndexOptions options;
  options.format = c.format;
  options.role = c.role;
  options.shard_size = c.shard_size;
  options.segment_bytes = c.segment_bytes;
  std::atomic<std::int32_t> progress{0};
  CollectingSink sink;
  const std::string set_path = (m_dir / "got.set").string();
  const SetIndexResult result = IndexFileToSet(input, set_path, options, progress, sink);
  ASSERT_TRUE(result.ok) << (sink.Messages().empty() ? "" : sink.Messages()[0].text);
  EXPECT_EQ(progress.load(), 101);
  ExpectSameShards(result.set, want);
  // The input, the one library and its names, both manifests, their shards and their names:
  // no spill, no partial shard.
  EXPECT_EQ(Entries().size(), 4 + (c.text != nullptr ? 1 : 0) + 4 * want.shards.size())
      << ::testing::PrintToString(Entries());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetIndexerCaseTest,
    ::testing::Values(
        IndexCase{"IfpCandidate", nullptr, IFP_MAGIC, ROLE_CANDIDATE, 1000, 256u << 20},
        IndexCase{"IfpReferenceSmallSegments", nullptr, IFP_MAGIC, ROLE_REFERENCE, 777, 4096},
        IndexCase{"SpaReference", nullptr, SPA_MAGIC, ROLE_REFERENCE, 2000, 100000},
        IndexCase{"SpaCandidateOneShard", nullptr, SPA_MAGIC, ROLE_CANDIDATE, 10000, 65536},
        IndexCase{"SpaReferenceShardsOfOne", kSmallUnity, SPA_MAGIC, ROLE_REFERENCE, 1, 8},
        IndexCase{"IfpCandidateTiesAcrossShards", kSmallUnity, IFP_MAGIC, ROLE_CANDIDATE, 4,
                  1 << 20},
        // Segments of a line or so: most name lines end the segment before their record's.
        IndexCase{"NamesAcrossSegmentsOfALine", kNamedUnity, IFP_MAGIC, ROLE_CANDIDATE, 1, 1},
        IndexCase{"NamesAcrossSegments", kNamedUnity, SPA_MAGIC, ROLE_REFERENCE, 4, 7},
        IndexCase{"NamesInOneSegment", kNamedUnity, IFP_MAGIC, ROLE_REFERENCE, 2, 1 << 20}),
    [](const auto& test) { return test.param.name; });

// Options whose run meets a folder in its work folder where the second shard (with `suffix`,
// its names file) is to be written, put there once the first shard is whole: a write that
// fails partway through.
SetIndexOptions BlockSecondShard(const std::string& set_path, const std::string& suffix) {
  const std::filesystem::path work =
      std::filesystem::path(set_path).parent_path() / SetWorkFolderName(set_path, 1);
  const std::filesystem::path blocker = work / (ShardFileName(set_path, 1, 1, IFP_MAGIC) + suffix);
  SetIndexOptions options;
  auto shards = std::make_shared<int>(0);
  options.on_stage = [blocker, shards](SetIndexStage stage) {
    if (stage != SetIndexStage::kShardWritten || ++*shards != 1) return;
    std::filesystem::create_directory(blocker);
    std::ofstream(blocker / "keep") << "";
  };
  return options;
}

TEST_F(SetIndexerTest, AFailedRunLeavesTheExistingSetAsItWas) {
  const std::string set_path = (m_dir / "set").string();
  SplitLibraryFile(Library(IFP_MAGIC, ROLE_CANDIDATE), set_path, {4000, 993});
  const std::string manifest = Slurp(set_path);
  const std::string first_shard = Slurp(m_dir / ShardFileName(set_path, 0, IFP_MAGIC));
  const std::string first_names = Slurp(m_dir / (ShardFileName(set_path, 0, IFP_MAGIC) + ".names"));
  CollectingSink sink;
  const SetIndexResult result = IndexSample(set_path, 2000, sink, BlockSecondShard(set_path, ""));
  EXPECT_FALSE(result.ok);
  ASSERT_FALSE(sink.Messages().empty());
  EXPECT_EQ(sink.Messages()[0].file, (m_dir / ShardFileName(set_path, 1, 1, IFP_MAGIC)).string());
  EXPECT_EQ(Slurp(set_path), manifest);
  EXPECT_TRUE(Slurp(m_dir / ShardFileName(set_path, 0, IFP_MAGIC)) == first_shard);
  EXPECT_TRUE(Slurp(m_dir / (ShardFileName(set_path, 0, IFP_MAGIC) + ".names")) == first_names);
  ExpectLoads(set_path);
  // No work folder, no shard of the failed run.
  ExpectOnlyTheSet(set_path, LibraryFiles());
}

TEST_F(SetIndexerTest, AStoppedRunWritesNothingAndKeepsTheExistingSet) {
  const std::string set_path = (m_dir / "set").string();
  SplitLibraryFile(Library(IFP_MAGIC, ROLE_CANDIDATE), set_path, {4000, 993});
  const std::string manifest = Slurp(set_path);
  const std::string first_shard = Slurp(m_dir / ShardFileName(set_path, 0, IFP_MAGIC));
  const std::atomic<bool> stop{true};
  SetIndexOptions options;
  options.shard_size = 1000;
  options.cancel = &stop;
  std::atomic<std::int32_t> progress{0};
  CollectingSink sink;
  const SetIndexResult result = IndexFileToSet(SamplePath(), set_path, options, progress, sink);
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.cancelled);
  EXPECT_TRUE(sink.Messages().empty()) << ::testing::PrintToString(sink.Texts());
  EXPECT_EQ(Slurp(set_path), manifest);
  EXPECT_TRUE(Slurp(m_dir / ShardFileName(set_path, 0, IFP_MAGIC)) == first_shard);
  ExpectOnlyTheSet(set_path, LibraryFiles());
}

TEST_F(SetIndexerTest, WithoutNamesNoShardKeepsANamesFileOfAnEarlierSet) {
  const std::string set_path = (m_dir / "set").string();
  SplitLibraryFile(Library(IFP_MAGIC, ROLE_CANDIDATE), set_path, {4000, 993});
  SetIndexOptions options;
  options.shard_size = 4000;
  options.keep_names = false;
  std::atomic<std::int32_t> progress{0};
  CollectingSink sink;
  const SetIndexResult result = IndexFileToSet(SamplePath(), set_path, options, progress, sink);
  ASSERT_TRUE(result.ok) << ::testing::PrintToString(sink.Texts());
  for (const ShardInfo& shard : result.set.shards) {
    EXPECT_FALSE(std::filesystem::exists(NamesSidecarPath(shard.path))) << shard.path;
  }
}

// Shards are written under names that no file has: a file of the user's under the name of a
// shard of an earlier kind, or of this set's next generation, is never replaced.
TEST_F(SetIndexerTest, FilesOfTheUsersUnderShardNamesAreLeftAsTheyAre) {
  const std::string set_path = (m_dir / "set").string();
  const std::vector<std::string> mine = {ShardFileName(set_path, 1, IFP_MAGIC) + ".names",
                                         ShardFileName(set_path, 0, IFP_MAGIC),
                                         ShardFileName(set_path, 1, 0, IFP_MAGIC)};
  for (const std::string& name : mine) Spit(m_dir / name, "mine\n");
  CollectingSink sink;
  const SetIndexResult result = IndexSample(set_path, 4000, sink);
  ASSERT_TRUE(result.ok) << ::testing::PrintToString(sink.Texts());
  EXPECT_TRUE(sink.Messages().empty()) << ::testing::PrintToString(sink.Texts());
  for (const std::string& name : mine) EXPECT_EQ(Slurp(m_dir / name), "mine\n") << name;
  EXPECT_EQ(result.set.shards[0].file, ShardFileName(set_path, 2, 0, IFP_MAGIC));
  ExpectLoads(set_path);
  ExpectOnlyTheSet(set_path, mine);
}

TEST_F(SetIndexerTest, NamesThatCannotBeWrittenLeaveACompleteSetWithoutNames) {
  const std::string set_path = (m_dir / "set").string();
  CollectingSink sink;
  const SetIndexResult result =
      IndexSample(set_path, 4000, sink, BlockSecondShard(set_path, ".names"));
  ASSERT_TRUE(result.ok) << ::testing::PrintToString(sink.Texts());
  ASSERT_EQ(sink.Messages().size(), 1u) << ::testing::PrintToString(sink.Texts());
  EXPECT_EQ(sink.Messages()[0].file,
            NamesSidecarPath((m_dir / ShardFileName(set_path, 1, 1, IFP_MAGIC)).string()));
  EXPECT_NE(sink.Messages()[0].text.find("the set is complete without names"), std::string::npos);
  ExpectSameShards(result.set, Want(SamplePath(), IFP_MAGIC, ROLE_CANDIDATE, 4993, 4000), false);
  for (const ShardInfo& shard : result.set.shards) {
    EXPECT_FALSE(std::filesystem::exists(NamesSidecarPath(shard.path))) << shard.path;
  }
}

struct KillCase {
  std::string name;
  SetIndexStage stage;
  bool replaced;  // the manifest was renamed before the kill
};

class SetIndexerKillTest : public SetIndexerTest, public ::testing::WithParamInterface<KillCase> {};

// kill -9 at any point leaves a whole set, the old one or the new one, and the next run on the
// set removes whatever the killed one left.
TEST_P(SetIndexerKillTest, LeavesAWholeSetAndTheNextRunRemovesWhatItLeft) {
  const KillCase& c = GetParam();
  const std::string set_path = (m_dir / "set").string();
  SplitLibraryFile(Library(IFP_MAGIC, ROLE_CANDIDATE), set_path, {1000, 3993});
  const std::string old_manifest = Slurp(set_path);
  SetIndexOptions options;
  options.on_stage = [&c](SetIndexStage stage) {
    if (stage == c.stage) ::kill(::getpid(), SIGKILL);
  };
  EXPECT_EXIT(
      {
        CollectingSink sink;
        IndexSample(set_path, 700, sink, options);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  ExpectLoads(set_path);
  EXPECT_EQ(Slurp(set_path) != old_manifest, c.replaced);
  CollectingSink sink;
  ASSERT_TRUE(IndexSample(set_path, 2000, sink).ok) << ::testing::PrintToString(sink.Texts());
  ExpectLoads(set_path);
  ExpectOnlyTheSet(set_path, LibraryFiles());
}

INSTANTIATE_TEST_SUITE_P(
    Stages, SetIndexerKillTest,
    ::testing::Values(KillCase{"WhileShardsAreWritten", SetIndexStage::kShardWritten, false},
                      KillCase{"OnceTheShardsArePlaced", SetIndexStage::kShardsPlaced, false},
                      KillCase{"OnceTheManifestIsReplaced", SetIndexStage::kManifestPlaced, true}),
    [](const auto& test) { return test.param.name; });

struct StopCase {
  std::string name;
  SetIndexStage stage;  // where the stop comes
  bool in_place;        // the new set is in place all the same
  std::string note;     // part of StopNote()
};

class SetIndexerStopTest : public SetIndexerTest, public ::testing::WithParamInterface<StopCase> {};

// A stop (Ctrl-C, SIGTERM) that comes while the set is being put in place: the run says what
// happened, which the command line prints.
TEST_P(SetIndexerStopTest, SaysWhetherTheNewSetWasPutInPlace) {
  const StopCase& c = GetParam();
  const std::string set_path = (m_dir / "set").string();
  SplitLibraryFile(Library(IFP_MAGIC, ROLE_CANDIDATE), set_path, {1000, 3993});
  const std::string old_manifest = Slurp(set_path);
  std::atomic<bool> stop{false};
  SetIndexOptions options;
  options.cancel = &stop;
  options.on_stage = [&](SetIndexStage stage) {
    if (stage == c.stage) stop = true;
  };
  CollectingSink sink;
  const SetIndexResult result = IndexSample(set_path, 700, sink, options);
  EXPECT_EQ(result.ok, c.in_place);
  EXPECT_EQ(result.cancelled, !c.in_place);
  EXPECT_EQ(result.late_stop, c.in_place);
  EXPECT_NE(result.StopNote().find(c.note), std::string::npos) << result.StopNote();
  EXPECT_TRUE(sink.Messages().empty()) << ::testing::PrintToString(sink.Texts());
  EXPECT_EQ(Slurp(set_path) == old_manifest, !c.in_place);
  ExpectLoads(set_path);
  ExpectOnlyTheSet(set_path, LibraryFiles());
}

INSTANTIATE_TEST_SUITE_P(
    Stages, SetIndexerStopTest,
    ::testing::Values(StopCase{"WhileShardsAreWritten", SetIndexStage::kShardWritten, false,
                               "the set was left as it was"},
                      StopCase{"OnceTheShardsArePlaced", SetIndexStage::kShardsPlaced, false,
                               "the set was left as it was"},
                      StopCase{"OnceTheManifestIsReplaced", SetIndexStage::kManifestPlaced, true,
                               "the set is complete"}),
    [](const auto& test) { return test.param.name; });

TEST_F(SetIndexerTest, AnOutputThatCannotBeOpenedIsOneMessageWithItsReason) {
  const std::string set_path = (m_dir / "no-such-folder" / "set").string();
  SetIndexOptions options;
  std::atomic<std::int32_t> progress{0};
  CollectingSink sink;
  EXPECT_FALSE(IndexFileToSet(SamplePath(), set_path, options, progress, sink).ok);
  ASSERT_EQ(sink.Messages().size(), 1u) << ::testing::PrintToString(sink.Texts());
  EXPECT_EQ(sink.Messages()[0].file, set_path);
  EXPECT_EQ(sink.Messages()[0].text, "cannot open output file.");
  EXPECT_FALSE(sink.Messages()[0].reason.empty());
}

TEST_F(SetIndexerTest, AFolderWhereAnOldShardNameWasDoesNotBreakTheSetItReplaces) {
  const std::string set_path = (m_dir / "set").string();
  SplitLibraryFile(Library(IFP_MAGIC, ROLE_CANDIDATE), set_path, {4993});
  const std::string blocker = (m_dir / ShardFileName(set_path, 1, IFP_MAGIC)).string();
  std::filesystem::create_directory(blocker);
  CollectingSink sink;
  const SetIndexResult result = IndexSample(set_path, 2000, sink);
  ASSERT_TRUE(result.ok) << ::testing::PrintToString(sink.Texts());
  ExpectLoads(set_path);
  std::filesystem::create_directory(m_dir / "w");
  ExpectSameShards(result.set, Want(SamplePath(), IFP_MAGIC, ROLE_CANDIDATE, 4993, 2000, "w/set"));
  std::vector<std::string> others = LibraryFiles();
  others.push_back(std::filesystem::path(blocker).filename());
  others.push_back("w");
  ExpectOnlyTheSet(set_path, others);
}

TEST_F(SetIndexerTest, ASmallerNewSetLeavesNoShardOfTheOldOne) {
  const std::string set_path = (m_dir / "set").string();
  SplitLibraryFile(Library(IFP_MAGIC, ROLE_CANDIDATE), set_path, {1000, 1000, 1000, 1993});
  CollectingSink sink;
  ASSERT_TRUE(IndexSample(set_path, 4000, sink).ok) << ::testing::PrintToString(sink.Texts());
  ExpectLoads(set_path);
  ExpectOnlyTheSet(set_path, LibraryFiles());
}

// Two runs writing one set at once (a re-run while the first still runs, an array job with one
// output name): the last to finish wins with a whole set, never a mix of both.
TEST_F(SetIndexerTest, TwoRunsOnOneSetAtOnceLeaveOneWholeSet) {
  std::filesystem::create_directory(m_dir / "w");
  const LibrarySet want_small = Want(SamplePath(), IFP_MAGIC, ROLE_CANDIDATE, 4993, 700, "w/small");
  const LibrarySet want_large =
      Want(SamplePath(), IFP_MAGIC, ROLE_CANDIDATE, 4993, 1100, "w/large");
  const std::string set_path = (m_dir / "set").string();
  for (int round = 0; round < 3; ++round) {
    CollectingSink small_sink, large_sink;
    auto small =
        std::async(std::launch::async, [&] { return IndexSample(set_path, 700, small_sink).ok; });
    auto large =
        std::async(std::launch::async, [&] { return IndexSample(set_path, 1100, large_sink).ok; });
    const bool small_ok = small.get();
    const bool large_ok = large.get();
    EXPECT_TRUE(small_ok || large_ok) << ::testing::PrintToString(small_sink.Texts())
                                      << ::testing::PrintToString(large_sink.Texts());
    ExpectLoads(set_path);
    LibrarySet got;
    ASSERT_TRUE(ReadLibrarySetManifest(set_path, got).ok());
    ExpectSameShards(got, got.shards.size() == want_small.shards.size() ? want_small : want_large);
    std::vector<std::string> others = LibraryFiles();
    others.push_back("w");
    ExpectOnlyTheSet(set_path, others);
  }
}

TEST_F(SetIndexerTest, AManifestBehindALinkHasItsShardsBesideTheManifest) {
  std::filesystem::create_directory(m_dir / "real");
  const std::string real = (m_dir / "real" / "set").string();
  SplitLibraryFile(Library(IFP_MAGIC, ROLE_CANDIDATE), real, {2000, 2993});
  const std::string link = (m_dir / "link.set").string();
  std::filesystem::create_symlink("real/set", link);
  CollectingSink sink;
  const SetIndexResult result = IndexSample(link, 4000, sink);
  ASSERT_TRUE(result.ok) << ::testing::PrintToString(sink.Texts());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  ExpectLoads(link);
  ExpectLoads(real);
  ExpectSameShards(result.set, Want(SamplePath(), IFP_MAGIC, ROLE_CANDIDATE, 4993, 4000));
  ExpectOnlyTheSet(real, {});
  // Beside the link: the link, the one-file library and the wanted set only.
  for (const std::string& name : Entries()) {
    EXPECT_TRUE(name == "link.set" || name == "real" || name.rfind("cand.ifp", 0) == 0 ||
                name.rfind("want.set", 0) == 0)
        << name;
  }
}

// A set kept private to a group stays so when it is indexed again: its shards and names files
// are replaced by new files, which take the mode, owner and group of the old ones.
TEST_F(SetIndexerTest, NewShardsKeepTheModeAndGroupOfTheSetTheyReplace) {
  const std::string set_path = (m_dir / "set").string();
  const LibrarySet old =
      SplitLibraryFile(Library(IFP_MAGIC, ROLE_CANDIDATE), set_path, {2000, 2993});
  // Any group will do for root; others may only pick one of their own.
  const gid_t group = ::geteuid() == 0 ? 4321 : ::getegid();
  std::vector<std::string> files = {set_path};
  for (const ShardInfo& shard : old.shards) {
    files.push_back(shard.path);
    files.push_back(NamesSidecarPath(shard.path));
  }
  for (const std::string& file : files) {
    ASSERT_EQ(::chown(file.c_str(), static_cast<uid_t>(-1), group), 0) << file;
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0) << file;
  }
  CollectingSink sink;
  const SetIndexResult result = IndexSample(set_path, 1000, sink);
  ASSERT_TRUE(result.ok) << ::testing::PrintToString(sink.Texts());
  std::vector<std::string> written = {set_path};
  for (const ShardInfo& shard : result.set.shards) {
    written.push_back(shard.path);
    written.push_back(NamesSidecarPath(shard.path));
  }
  for (const std::string& file : written) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << file;
    EXPECT_EQ(st.st_gid, group) << file;
    EXPECT_EQ(st.st_uid, ::geteuid()) << file;
  }
}

struct RefusalCase {
  std::string name;
  std::uint32_t format;
  std::int64_t shard_size;
  std::uint64_t max_file_bytes;
  bool output_is_input;
  std::string says;  // part of the first message
};

class SetIndexerRefusalTest : public SetIndexerTest,
                              public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SetIndexerRefusalTest, IsToldAndWritesNothing) {
  const RefusalCase& c = GetParam();
  const std::string input = (m_dir / "in.txt").string();
  std::filesystem::copy_file(SamplePath(), input);
  SetIndexOptions options;
  options.format = c.format;
  options.shard_size = c.shard_size;
  options.max_file_bytes = c.max_file_bytes;
  std::atomic<std::int32_t> progress{0};
  CollectingSink sink;
  const std::string set_path = c.output_is_input ? input : (m_dir / "got.set").string();
  const SetIndexResult result = IndexFileToSet(input, set_path, options, progress, sink);
  EXPECT_FALSE(result.ok);
  ASSERT_FALSE(sink.Messages().empty());
  EXPECT_EQ(sink.Messages()[0].file, set_path);
  std::string all;
  for (const UserMessage& m : sink.Messages()) all += m.text + " (" + m.reason + ")\n";
  EXPECT_NE(all.find(c.says), std::string::npos) << all;
  EXPECT_EQ(Entries(), std::vector<std::string>{"in.txt"});
  EXPECT_EQ(Slurp(input), Slurp(SamplePath()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetIndexerRefusalTest,
    ::testing::Values(
        // .ifp: 128 bytes a compound, known before the input is read.
        RefusalCase{"IfpShardAboveTheFileBound", IFP_MAGIC, 1000, 128 * 999 + 13, false,
                    "Choose a smaller --shard-size"},
        // .spa: the size follows the shard's largest magnitude, known once the input is read.
        RefusalCase{"SpaShardAboveTheFileBound", SPA_MAGIC, 4993, 100000, false,
                    "Choose a smaller --shard-size"},
        RefusalCase{"ShardSizeZero", IFP_MAGIC, 0, kMaxLibraryFileBytes, false, "shard size"},
        RefusalCase{"OutputIsTheInput", IFP_MAGIC, 1000, kMaxLibraryFileBytes, true,
                    "the input file itself"}),
    [](const auto& test) { return test.param.name; });

struct RecordCheckCase {
  std::string name;
  std::string text;  // the input
  bool strict_lengths;
  bool refuse_empty;
  bool written;
};

class SetIndexerRecordCheckTest : public SetIndexerTest,
                                  public ::testing::WithParamInterface<RecordCheckCase> {};

// The set indexer reads the input in segments of its own, but tells the user what the one-file
// indexer tells, with the lines counted from the start of the whole input.
TEST_P(SetIndexerRecordCheckTest, TellsWhatTheOneFileIndexerTells) {
  const RecordCheckCase& c = GetParam();
  const std::string input = (m_dir / "in.txt").string();
  Spit(input, c.text);
  IndexingOptions one_options;
  one_options.strict_lengths = c.strict_lengths;
  one_options.refuse_empty = c.refuse_empty;
  std::atomic<std::int32_t> progress{0};
  CollectingSink one_sink;
  const IndexResult one = IndexCompressedFingerprint(
      progress, ROLE_CANDIDATE, input, (m_dir / "one.ifp").string(), one_sink, one_options);
  ASSERT_EQ(one.ok(), c.written) << ::testing::PrintToString(one_sink.Texts());
  ASSERT_FALSE(one_sink.Texts().empty());
  std::filesystem::remove(m_dir / "one.ifp");
  std::filesystem::remove(m_dir / "one.ifp.names");

  SetIndexOptions options;
  options.shard_size = 1;
  options.segment_bytes = 8;  // a segment a record
  options.strict_lengths = c.strict_lengths;
  options.refuse_empty = c.refuse_empty;
  CollectingSink sink;
  const std::string set_path = (m_dir / "got.set").string();
  const SetIndexResult result = IndexFileToSet(input, set_path, options, progress, sink);
  EXPECT_EQ(result.ok, c.written);
  EXPECT_EQ(sink.Texts(), one_sink.Texts());
  if (!c.written) {
    EXPECT_EQ(Entries(), std::vector<std::string>{"in.txt"});
  }
}

// 992 bits, then two short records from line 4 on, each in a segment of its own.
const std::string kShortLater = "a\n" + std::string(FP_BITS, '1') + "\nb\n0110\nc\n11\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, SetIndexerRecordCheckTest,
    ::testing::Values(RecordCheckCase{"ShortRecordsNoted", kShortLater, false, true, true},
                      RecordCheckCase{"ShortRecordsRefusedWhenStrict", kShortLater, true, true,
                                      false},
                      RecordCheckCase{"EmptyInputRefused", "", false, true, false},
                      RecordCheckCase{"NoBitLineRefused", "name\nnot bits\n", true, true, false},
                      RecordCheckCase{"EmptyInputGivesAnEmptySet", "", false, false, true}),
    [](const auto& test) { return test.param.name; });

struct TooLargeCase {
  std::string name;
  std::uint32_t format;
  LibraryRole role;
  std::uint64_t max_file_bytes;
  std::int64_t shard_size;  // the shards expected; 0: one library file
};

class IndexLibraryOrSetTest : public SetIndexerTest,
                              public ::testing::WithParamInterface<TooLargeCase> {};

TEST_P(IndexLibraryOrSetTest, AnInputTooLargeForOneFileBecomesASet) {
  const TooLargeCase& c = GetParam();
  IndexRequest request;
  request.input = SamplePath();
  request.output = (m_dir / ("got." + std::string(FormatName(c.format)))).string();
  request.format = c.format;
  request.role = c.role;
  request.max_file_bytes = c.max_file_bytes;
  const std::string& output = request.output;
  CollectingSink sink;
  const IndexOutcome result = RunIndexJob(request, sink);
  ASSERT_TRUE(result.status.ok()) << ::testing::PrintToString(sink.Texts());
  if (c.shard_size == 0) {
    EXPECT_FALSE(result.is_set);
    EXPECT_TRUE(sink.Messages().empty()) << ::testing::PrintToString(sink.Texts());
    EXPECT_EQ(Slurp(output), Slurp(Library(c.format, c.role)));
    return;
  }
  ASSERT_TRUE(result.is_set);
  // One message, about the output, saying what the user got instead of one file.
  ASSERT_EQ(sink.Messages().size(), 1u) << ::testing::PrintToString(sink.Texts());
  EXPECT_EQ(sink.Messages()[0].file, output);
  EXPECT_NE(sink.Messages()[0].text.find("library set"), std::string::npos);
  EXPECT_NE(sink.Messages()[0].text.find("got." + std::string(FormatName(c.format)) + ".gN.00000."),
            std::string::npos)
      << sink.Messages()[0].text;
  EXPECT_TRUE(IsLibrarySetManifest(output));
  ExpectSameShards(result.set, Want(SamplePath(), c.format, c.role, 4993, c.shard_size));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IndexLibraryOrSetTest,
    ::testing::Values(
        TooLargeCase{"IfpOverTheCompoundLimit", IFP_MAGIC, ROLE_CANDIDATE, 128 * 1000 + 13, 1000},
        // .spa files are sized by their largest magnitude, known only once the input is read;
        // shards are cut so that they fit even at magnitude 992.
        TooLargeCase{"SpaOverTheByteLimit", SPA_MAGIC, ROLE_REFERENCE, 4 * 993 * 1500 + 13, 1500},
        TooLargeCase{"FitsOneFile", IFP_MAGIC, ROLE_REFERENCE, kMaxLibraryFileBytes, 0}),
    [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace tavrin::testing
