// Library set manifests, and shards loaded together: the same library as the one file they were
// cut from, with every promise of the manifest checked.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "library/loader.h"
#include "sets/library_set.h"
#include "tests/sets/set_maker.h"
#include "tests/sets/sets_fixture.h"
#include "tests/support/fifo.h"

namespace tavrin::testing {
namespace {

void ExpectSameLibrary(const FingerprintLibrary& got, const FingerprintLibrary& want) {
  ASSERT_EQ(got.nCount, want.nCount);
  ASSERT_EQ(got.nDim, want.nDim);
  ASSERT_EQ(got.nPaddedCount, want.nPaddedCount);
  ASSERT_EQ(got.nPaddedDim, want.nPaddedDim);
  EXPECT_EQ(got.nFormat, want.nFormat);
  EXPECT_TRUE(std::equal(got.pMagArray.get(), got.pMagArray.get() + got.nPaddedCount,
                         want.pMagArray.get()));
  EXPECT_TRUE(
      std::equal(got.pMatrix.get(), got.pMatrix.get() + got.MatrixEntries(), want.pMatrix.get()));
}

struct ShapeCase {
  std::uint32_t format;
  LibraryRole role;
};

class ShardsTest : public SampleLibrariesTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(ShardsTest, UnevenShardsLoadAsTheOneFileTheyWereCutFrom) {
  const auto [format, role] = GetParam();
  const std::string library = Library(format, role);
  // An empty shard, a shard of one, and shards across the 16-compound padding.
  const std::string set_path = (m_dir / "sample.set").string();
  SplitLibraryFile(library, set_path, {1000, 0, 1, 17, 2000, 1975});
  CollectingSink sink;
  FingerprintLibrary whole;
  ASSERT_EQ(LoadFingerprintLibrary(library, format, role, whole, sink), LoadOutcome::kLoaded);

  LibrarySet set;
  ASSERT_TRUE(ReadLibrarySetManifest(set_path, set).ok());
  EXPECT_EQ(set.count, whole.nCount);
  EXPECT_EQ(set.dim, whole.nDim);
  FingerprintLibrary joined;
  const Status status = LoadLibrarySetShards(set, 0, set.shards.size(), format, role, joined, sink);
  ASSERT_TRUE(status.ok()) << status.message;
  ExpectSameLibrary(joined, whole);
  FingerprintLibrary through_loader;
  ASSERT_EQ(LoadLibraryOrSet(set_path, format, role, through_loader, sink), LoadOutcome::kLoaded);
  ExpectSameLibrary(through_loader, whole);
  EXPECT_TRUE(sink.Messages().empty());
}

INSTANTIATE_TEST_SUITE_P(FormatsAndRoles, ShardsTest,
                         ::testing::Values(ShapeCase{SPA_MAGIC, ROLE_REFERENCE},
                                           ShapeCase{SPA_MAGIC, ROLE_CANDIDATE},
                                           ShapeCase{IFP_MAGIC, ROLE_REFERENCE},
                                           ShapeCase{IFP_MAGIC, ROLE_CANDIDATE}));

class LibrarySetTest : public SampleLibrariesTest {};

TEST_F(LibrarySetTest, AShardThatChangedIsNamedAndRefused) {
  const std::string set_path = (m_dir / "s").string();
  const LibrarySet set =
      SplitLibraryFile(Library(IFP_MAGIC, ROLE_CANDIDATE), set_path, {2500, 2493});
  {
    // One byte of the last fingerprints with its bits rotated: same size, same header, the
    // same number of set bits (so the loader's content check passes), other fingerprints.
    std::fstream f(set.shards[1].path, std::ios::binary | std::ios::in | std::ios::out);
    for (int back = 1;; ++back) {
      f.seekg(-back, std::ios::end);
      const auto b = static_cast<unsigned char>(f.get());
      const auto rotated = static_cast<unsigned char>((b << 1) | (b >> 7));
      if (rotated == b) continue;
      f.seekp(-back, std::ios::end);
      f.put(static_cast<char>(rotated));
      break;
    }
  }
  CollectingSink sink;
  FingerprintLibrary lib;
  const Status status = LoadLibrarySetShards(set, 0, 2, IFP_MAGIC, ROLE_CANDIDATE, lib, sink);
  EXPECT_EQ(status.kind, ErrorKind::kBadInput);
  ASSERT_EQ(sink.Messages().size(), 1u);
  EXPECT_EQ(sink.Messages()[0].file, set.shards[1].path);
  EXPECT_NE(sink.Messages()[0].text.find("checksum"), std::string::npos) << sink.Messages()[0].text;
  EXPECT_FALSE(lib.Loaded());
}

TEST_F(LibrarySetTest, ManifestWrittenThenReadGivesTheSameSet) {
  const std::string set_path = (m_dir / "s").string();
  const LibrarySet written =
      SplitLibraryFile(Library(SPA_MAGIC, ROLE_REFERENCE), set_path, {10, 4983});
  LibrarySet read;
  ASSERT_TRUE(ReadLibrarySetManifest(set_path, read).ok());
  EXPECT_EQ(FormatLibrarySetManifest(read), FormatLibrarySetManifest(written));
  EXPECT_EQ(read.shards[1].first, 10);
  EXPECT_EQ(read.shards[1].path, (m_dir / ShardFileName(set_path, 1, SPA_MAGIC)).string());
  EXPECT_TRUE(IsLibrarySetManifest(set_path));
  EXPECT_FALSE(IsLibrarySetManifest(Library(SPA_MAGIC, ROLE_REFERENCE)));
}

// A manifest, a shard or a names file that is a FIFO would hold a comparison until a writer
// came: each is refused at once, naming it.
TEST_F(LibrarySetTest, AFifoAsManifestShardOrNamesFileIsRefusedAtOnce) {
  const std::string set_path = (m_dir / "s").string();
  const LibrarySet set =
      SplitLibraryFile(Library(IFP_MAGIC, ROLE_CANDIDATE), set_path, {2500, 2493});
  const TestFifo manifest((m_dir / "fifo.set").string());
  std::filesystem::remove(set.shards[1].path);
  const TestFifo shard(set.shards[1].path);
  std::filesystem::remove(NamesSidecarPath(set.shards[0].path));
  const TestFifo names(NamesSidecarPath(set.shards[0].path));
  ASSERT_TRUE(manifest.Made() && shard.Made() && names.Made());

  LibrarySet opened;
  Status status;
  EXPECT_TRUE(manifest.ReturnsWithin(std::chrono::seconds(10), [&] {
    EXPECT_FALSE(IsLibrarySetManifest(manifest.Path()));
    status = OpenLibrarySet(manifest.Path(), opened);
  }));
  EXPECT_EQ(status.kind, ErrorKind::kBadInput);
  EXPECT_NE(status.message.find("FIFO"), std::string::npos) << status.message;
  EXPECT_TRUE(manifest.ReturnsWithin(
      std::chrono::seconds(10), [&] { status = ReadLibrarySetManifest(manifest.Path(), opened); }));
  EXPECT_EQ(status.kind, ErrorKind::kBadInput);

  CollectingSink sink;
  FingerprintLibrary lib;
  EXPECT_TRUE(shard.ReturnsWithin(std::chrono::seconds(10), [&] {
    status = LoadLibrarySetShards(set, 0, 2, IFP_MAGIC, ROLE_CANDIDATE, lib, sink);
  }));
  EXPECT_FALSE(status.ok());
  ASSERT_FALSE(sink.Messages().empty());
  EXPECT_EQ(sink.Messages().back().file, set.shards[1].path);

  NamesLoad loaded;
  EXPECT_TRUE(names.ReturnsWithin(std::chrono::seconds(10), [&] {
    loaded = LoadNamesSidecar(set.shards[0].path, set.shards[0].count);
    EXPECT_FALSE(IsNamesFile(names.Path()));
  }));
  EXPECT_TRUE(loaded.present);
  EXPECT_NE(loaded.status.message.find("FIFO"), std::string::npos) << loaded.status.message;
}

struct BadManifest {
  std::string name;
  std::string text;
  std::string says;  // part of the refusal
};

class BadManifestTest : public ScratchDirTest, public ::testing::WithParamInterface<BadManifest> {};

TEST_P(BadManifestTest, IsRefusedWithTheReason) {
  const std::string path = (m_dir / "set").string();
  Spit(path, GetParam().text);
  LibrarySet set;
  const Status status = ReadLibrarySetManifest(path, set);
  EXPECT_EQ(status.kind, ErrorKind::kBadInput);
  EXPECT_NE(status.message.find(GetParam().says), std::string::npos) << status.message;
}

const std::string kHead = "tavrin library set 1\nformat ifp\nrole candidate\n";
const std::string kSum = "xxh3-64:0123456789abcdef";

INSTANTIATE_TEST_SUITE_P(
    Cases, BadManifestTest,
    ::testing::Values(
        BadManifest{"WrongFirstLine", "tavrin library set 2\n", "first line"},
        BadManifest{"NoShards", kHead + "compounds 0\nshards 0\n", "lists 0"},
        BadManifest{"CountsDoNotAddUp",
                    kHead + "compounds 5\nshards 1\nshard a.ifp 4 31 0 9 " + kSum + "\n",
                    "hold 4 compounds"},
        BadManifest{"ShardOutsideTheFolder",
                    kHead + "compounds 4\nshards 1\nshard ../a.ifp 4 31 0 9 " + kSum + "\n",
                    "file name beside the manifest"},
        BadManifest{"ShardsOutOfLibraryOrder",
                    kHead + "compounds 8\nshards 2\nshard a 4 31 0 9 " + kSum +
                        "\nshard b 4 31 8 9 " + kSum + "\n",
                    "not in library order"},
        BadManifest{"BadChecksum", kHead + "compounds 4\nshards 1\nshard a 4 31 0 9 md5:00\n",
                    "bad checksum"},
        BadManifest{"UnknownLine", kHead + "compounds 4\nsize 3\n", "not understood"},
        BadManifest{"IfpShardOfOtherWidth",
                    kHead + "compounds 4\nshards 1\nshard a 4 30 0 9 " + kSum + "\n", "nDim 31"}),
    [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace tavrin::testing
