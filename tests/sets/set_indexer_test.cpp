// Indexing into a set writes, byte for byte, the shards of the one library file of the same
// input cut into pieces, and each shard's names file the lines of the one file's names for its
// compounds, whatever the segments the input is read in and the shard size; an input too large
// for one file becomes such a set instead of a refusal (the index job's rule).
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "jobs/index_job.h"
#include "sets/set_indexer.h"
#include "tests/sets/set_maker.h"
#include "tests/sets/sets_fixture.h"

namespace tavrin::testing {
namespace {

// Magnitudes 2, 0, 2, 2, 3, 0: ties that a shard boundary cuts, and empty fingerprints first.
constexpr char kSmallUnity[] = "r0\n0110\nr1\n0000\nr2\n1001\nr3\n11\nr4\n0111\nr5\n00\n";
constexpr int kSmallCount = 6;

// Names the reading rules give in ways a cut between segments can split from their records:
// a name line followed by blank lines, a one-character line (a separator, so a name), a record
// with no name line since the one before (no name), spaces and CR around a name, a tab inside
// one, and a last record without its LF.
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

  // Cuts the one-file library of `input` into shards of `shard_size` as want.set.
  LibrarySet Want(const std::string& input, std::uint32_t format, LibraryRole role,
                  std::int64_t count, std::int64_t shard_size) {
    std::vector<std::int32_t> sizes;
    for (std::int64_t left = count; left > 0; left -= shard_size) {
      sizes.push_back(static_cast<std::int32_t>(std::min(left, shard_size)));
    }
    return SplitLibraryFile(OneFile(input, format, role), (m_dir / "want.set").string(), sizes);
  }

  // The shards, and their names files unless `names` is false.
  void ExpectSameShards(const LibrarySet& got, const LibrarySet& want, bool names = true) {
    ASSERT_EQ(got.shards.size(), want.shards.size());
    for (std::size_t s = 0; s < want.shards.size(); ++s) {
      EXPECT_EQ(Slurp(got.shards[s].path), Slurp(want.shards[s].path)) << "shard " << s;
      EXPECT_EQ(got.shards[s].checksum, want.shards[s].checksum) << "shard " << s;
      if (!names) continue;
      const std::string want_names = NamesSidecarPath(want.shards[s].path);
      ASSERT_TRUE(std::filesystem::exists(want_names)) << want_names;
      EXPECT_EQ(Slurp(NamesSidecarPath(got.shards[s].path)), Slurp(want_names)) << "shard " << s;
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

TEST_F(SetIndexerTest, AFailedRunLeavesTheExistingSetAsItWas) {
  const std::string set_path = (m_dir / "set").string();
  SplitLibraryFile(Library(IFP_MAGIC, ROLE_CANDIDATE), set_path, {4000, 993});
  const std::string manifest = Slurp(set_path);
  const std::string first_shard = Slurp(m_dir / ShardFileName(set_path, 0, IFP_MAGIC));
  const std::string first_names = Slurp(m_dir / (ShardFileName(set_path, 0, IFP_MAGIC) + ".names"));
  // The second shard cannot be written: a folder stands where its file would go.
  const std::filesystem::path blocker = m_dir / (ShardFileName(set_path, 1, IFP_MAGIC) + ".part");
  std::filesystem::create_directory(blocker);
  SetIndexOptions options;
  options.shard_size = 4000;
  std::atomic<std::int32_t> progress{0};
  CollectingSink sink;
  const SetIndexResult result = IndexFileToSet(SamplePath(), set_path, options, progress, sink);
  EXPECT_FALSE(result.ok);
  ASSERT_FALSE(sink.Messages().empty());
  EXPECT_EQ(sink.Messages()[0].file, (m_dir / ShardFileName(set_path, 1, IFP_MAGIC)).string());
  EXPECT_EQ(Slurp(set_path), manifest);
  EXPECT_EQ(Slurp(m_dir / ShardFileName(set_path, 0, IFP_MAGIC)), first_shard);
  EXPECT_EQ(Slurp(m_dir / (ShardFileName(set_path, 0, IFP_MAGIC) + ".names")), first_names);
  std::filesystem::remove(blocker);
  // Only the library, the old set, their names files and shards: no spill, no partial shard.
  EXPECT_EQ(Entries().size(), 2 + 1 + 4u) << ::testing::PrintToString(Entries());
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
  EXPECT_EQ(Slurp(m_dir / ShardFileName(set_path, 0, IFP_MAGIC)), first_shard);
  EXPECT_EQ(Entries().size(), 2 + 1 + 4u) << ::testing::PrintToString(Entries());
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

TEST_F(SetIndexerTest, AFileOfTheUsersWhereANamesFileWouldGoIsKeptUnlessForced) {
  const std::string set_path = (m_dir / "set").string();
  const std::string mine = (m_dir / (ShardFileName(set_path, 1, IFP_MAGIC) + ".names")).string();
  Spit(mine, "mine\n");
  SetIndexOptions options;
  options.shard_size = 4000;
  std::atomic<std::int32_t> progress{0};
  CollectingSink sink;
  EXPECT_FALSE(IndexFileToSet(SamplePath(), set_path, options, progress, sink).ok);
  ASSERT_EQ(sink.Messages().size(), 1u) << ::testing::PrintToString(sink.Texts());
  EXPECT_EQ(sink.Messages()[0].file, mine);
  EXPECT_NE(sink.Messages()[0].text.find("--force"), std::string::npos);
  EXPECT_EQ(Entries(), std::vector<std::string>{std::filesystem::path(mine).filename()});
  EXPECT_EQ(Slurp(mine), "mine\n");

  options.force = true;
  ASSERT_TRUE(IndexFileToSet(SamplePath(), set_path, options, progress, sink).ok);
  EXPECT_TRUE(IsNamesFile(mine));
}

TEST_F(SetIndexerTest, NamesThatCannotBeWrittenLeaveACompleteSetWithoutNames) {
  const std::string set_path = (m_dir / "set").string();
  // The second shard's names cannot be put beside its .part file: a folder with a file in it
  // stands there.
  const std::filesystem::path blocker =
      m_dir / (ShardFileName(set_path, 1, IFP_MAGIC) + ".part.names");
  std::filesystem::create_directory(blocker);
  Spit(blocker / "keep", "");
  SetIndexOptions options;
  options.shard_size = 4000;
  std::atomic<std::int32_t> progress{0};
  CollectingSink sink;
  const SetIndexResult result = IndexFileToSet(SamplePath(), set_path, options, progress, sink);
  ASSERT_TRUE(result.ok) << ::testing::PrintToString(sink.Texts());
  ASSERT_EQ(sink.Messages().size(), 1u) << ::testing::PrintToString(sink.Texts());
  EXPECT_EQ(sink.Messages()[0].file,
            NamesSidecarPath((m_dir / ShardFileName(set_path, 1, IFP_MAGIC)).string()));
  EXPECT_NE(sink.Messages()[0].text.find("the set is complete without names"), std::string::npos);
  ExpectSameShards(result.set, Want(SamplePath(), IFP_MAGIC, ROLE_CANDIDATE, 4993, 4000), false);
  for (const ShardInfo& shard : result.set.shards) {
    EXPECT_FALSE(std::filesystem::exists(NamesSidecarPath(shard.path))) << shard.path;
  }
}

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
  EXPECT_NE(sink.Messages()[0].text.find(ShardFileName(output, 0, c.format)), std::string::npos);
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
