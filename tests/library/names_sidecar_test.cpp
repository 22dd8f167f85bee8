#include "library/names_sidecar.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "indexing/indexer.h"
#include "library/loader.h"
#include "platform/messages.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/unity_text.h"

namespace tavrin {
namespace {

using testing::ScratchDir;

void Write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

using testing::Slurp;

CompoundNames Three() {
  return {{4, 0, 9}, {"aspirin", "tab\there", "line\r\nbreak"}};
}

TEST(NamesSidecar, RoundTripsRecordsAndNamesWithTabsAndLineBreaksAsSpaces) {
  ScratchDir dir;
  const std::string lib = (dir / "a.ifp").string();
  Write(lib, std::string(13 + 3 * 128, '\x07'));
  ASSERT_TRUE(WriteNamesSidecar(lib, Three()).ok());
  EXPECT_EQ(NamesSidecarPath(lib), lib + ".names");
  const NamesLoad load = LoadNamesSidecar(lib, 3);
  ASSERT_TRUE(load.present);
  ASSERT_TRUE(load.status.ok()) << load.status.message;
  EXPECT_EQ(load.names.records, (std::vector<std::uint64_t>{4, 0, 9}));
  EXPECT_EQ(load.names.names, (std::vector<std::string>{"aspirin", "tab here", "line break"}));
}

TEST(NamesSidecar, AbsentIsNotAnError) {
  ScratchDir dir;
  const NamesLoad load = LoadNamesSidecar((dir / "a.ifp").string(), 3);
  EXPECT_FALSE(load.present);
  EXPECT_TRUE(load.status.ok());
}

struct MismatchCase {
  const char* name;
  std::int64_t loaded_count;
  std::string library_after;  // "" keeps the library as written
  std::string names_after;    // "" keeps the names file as written
  const char* why;
};

class NamesSidecarMismatch : public ::testing::TestWithParam<MismatchCase> {};

TEST_P(NamesSidecarMismatch, IsReportedAndGivesNoNames) {
  const MismatchCase& c = GetParam();
  ScratchDir dir;
  const std::string lib = (dir / "a.ifp").string();
  std::string bytes(13 + 3 * 128, '\0');
  Write(lib, bytes);
  ASSERT_TRUE(WriteNamesSidecar(lib, Three()).ok());
  if (!c.library_after.empty()) Write(lib, c.library_after);
  if (!c.names_after.empty()) Write(lib + ".names", c.names_after);
  const NamesLoad load = LoadNamesSidecar(lib, c.loaded_count);
  EXPECT_TRUE(load.present);
  EXPECT_EQ(load.status.kind, ErrorKind::kBadInput);
  EXPECT_NE(load.status.message.find(c.why), std::string::npos) << load.status.message;
  EXPECT_TRUE(load.names.names.empty());
}

std::string SameSizeOneByteChanged() {
  std::string bytes(13 + 3 * 128, '\0');
  bytes[200] = 1;
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NamesSidecarMismatch,
    ::testing::Values(
        MismatchCase{"LibraryWrittenAgainSameSize", 3, SameSizeOneByteChanged(), "",
                     "does not go with"},
        MismatchCase{"LibraryOfOtherLength", 3, std::string(13, '\0'), "", "does not go with"},
        MismatchCase{"LoadedCountDiffers", 2, "", "", "does not go with"},
        MismatchCase{"NotANamesFile", 3, "", "hello\n", "is not a names file"},
        MismatchCase{"DamagedFirstLine", 3, "", "#tavrin-names 1 x\n", "first line is damaged"}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(NamesSidecar, ATruncatedNamesFileIsReported) {
  ScratchDir dir;
  const std::string lib = (dir / "a.ifp").string();
  Write(lib, std::string(13 + 3 * 128, '\0'));
  ASSERT_TRUE(WriteNamesSidecar(lib, Three()).ok());
  std::string text = Slurp(lib + ".names");
  text.resize(text.rfind("9\t"));
  Write(lib + ".names", text);
  const NamesLoad load = LoadNamesSidecar(lib, 3);
  EXPECT_EQ(load.status.kind, ErrorKind::kBadInput);
  EXPECT_EQ(load.status.message, "holds 2 names for 3 compounds");
}

// What is recorded about the fingerprints comes back from a full load and from the first lines
// alone; a names file of an earlier version (no kind) still loads, with nothing recorded.
struct RecordedCase {
  const char* name;
  RecordedFingerprint written;
  std::string first_line_tail;  // after the digest ("": nothing)
};

class NamesSidecarRecords : public ::testing::TestWithParam<RecordedCase> {};

TEST_P(NamesSidecarRecords, TheFingerprintWithTheNames) {
  const RecordedCase& c = GetParam();
  ScratchDir dir;
  const std::string lib = (dir / "a.ifp").string();
  Write(lib, std::string(13 + 3 * 128, '\0'));
  ASSERT_TRUE(WriteNamesSidecar(lib, Three(), c.written).ok());
  const std::string text = Slurp(lib + ".names");
  const std::string first = text.substr(0, text.find('\n'));
  // "#tavrin-names 1 COUNT BYTES DIGEST", then the tail; the digest has 16 digits.
  std::size_t digest = 0;
  for (int field = 0; field < 4; ++field) digest = first.find(' ', digest) + 1;
  EXPECT_EQ(first.substr(digest + 16), c.first_line_tail) << first;

  const NamesLoad load = LoadNamesSidecar(lib, 3);
  ASSERT_TRUE(load.status.ok()) << load.status.message;
  EXPECT_EQ(load.names.records, (std::vector<std::uint64_t>{4, 0, 9}));
  EXPECT_EQ(load.fingerprint.kind, c.written.kind);
  EXPECT_EQ(load.fingerprint.fps_header, c.written.fps_header);
  const RecordedFingerprint head = ReadRecordedFingerprint(lib);
  EXPECT_EQ(head.kind, c.written.kind);
  EXPECT_EQ(head.fps_header, c.written.fps_header);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NamesSidecarRecords,
    ::testing::Values(RecordedCase{"NothingRecorded", {}, ""},
                      RecordedCase{"AKind", {"morgan2", {}}, " fingerprint=morgan2"},
                      RecordedCase{"UnityText", {kUnityFingerprints, {}}, " fingerprint=unity"},
                      RecordedCase{
                          "AnFpsHeader",
                          {kFpsFingerprints,
                           {"#FPS1", "#num_bits=992", "#type=OpenBabel-FP2/1", "#source=a b.sdf"}},
                          " fingerprint=fps"}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(NamesSidecar, AFileOfAnEarlierVersionLoadsWithNothingRecorded) {
  ScratchDir dir;
  const std::string lib = (dir / "a.ifp").string();
  Write(lib, std::string(13 + 3 * 128, '\0'));
  ASSERT_TRUE(WriteNamesSidecar(lib, Three(), {"path", {}}).ok());
  // As earlier versions wrote it: the first line ends at the digest.
  std::string text = Slurp(lib + ".names");
  text.erase(text.find(" fingerprint=path"), std::string(" fingerprint=path").size());
  Write(lib + ".names", text);
  const NamesLoad load = LoadNamesSidecar(lib, 3);
  ASSERT_TRUE(load.status.ok()) << load.status.message;
  EXPECT_EQ(load.names.names.size(), 3u);
  EXPECT_EQ(load.fingerprint.kind, "");
  EXPECT_EQ(DescribeRecordedFingerprint(load.fingerprint), "not recorded");
}

TEST(NamesSidecar, TheRecordedFingerprintOfAnotherLibraryIsNotTaken) {
  ScratchDir dir;
  const std::string lib = (dir / "a.ifp").string();
  Write(lib, std::string(13 + 3 * 128, '\0'));
  ASSERT_TRUE(WriteNamesSidecar(lib, Three(), {"maccs", {}}).ok());
  EXPECT_EQ(ReadRecordedFingerprint(lib).kind, "maccs");
  Write(lib, std::string(13 + 2 * 128, '\0'));  // indexed again, names not
  EXPECT_EQ(ReadRecordedFingerprint(lib).kind, "");
  EXPECT_EQ(ReadRecordedFingerprint((dir / "none.ifp").string()).kind, "");
}

TEST(NamesSidecar, DigestTellsFilesOfEqualLengthApart) {
  ScratchDir dir;
  Write(dir / "a", "0123456789abcdefX");
  Write(dir / "b", "0123456789abcdefY");
  const FileDigest a = DigestFile((dir / "a").string());
  const FileDigest b = DigestFile((dir / "b").string());
  ASSERT_TRUE(a.status.ok() && b.status.ok());
  EXPECT_EQ(a.bytes, 17u);
  EXPECT_NE(a.digest, b.digest);
  EXPECT_EQ(DigestFile((dir / "none").string()).status.kind, ErrorKind::kIo);
}

// Unity text of `count` compounds, compound i with bits i .. i + i % 7.
std::string Unity(int count, int shift) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    std::string bits(992, '0');
    for (int k = 0; k <= i % 7; ++k) bits[static_cast<std::size_t>((i + k + shift) % 992)] = '1';
    text += testing::UnityRecord("compound " + std::to_string(i), bits);
  }
  return text;
}

// The names of a library are checked against the bytes it was loaded from: the digest of the
// loaded arrays is the digest of the file they came from, in every format and role, so a
// library indexed again after it was loaded no longer takes the new file's names.
TEST(NamesSidecar, GoWithTheBytesALibraryWasLoadedFrom) {
  for (const std::uint32_t format : {SPA_MAGIC, IFP_MAGIC}) {
    for (const LibraryRole role : {ROLE_REFERENCE, ROLE_CANDIDATE}) {
      ScratchDir dir;
      const std::string input = (dir / "in.txt").string();
      const std::string lib = (dir / "lib").string();
      Write(input, Unity(37, 0));
      std::atomic<std::int32_t> progress{0};
      CollectingSink sink;
      ASSERT_TRUE(IndexUnityFile(format, progress, role, input, lib, sink).ok());
      FingerprintLibrary loaded;
      ASSERT_EQ(LoadFingerprintLibrary(lib, format, role, loaded, sink), LoadOutcome::kLoaded);
      const FileDigest digest = LoadedLibraryDigest(loaded, role);
      const FileDigest file = DigestFile(lib);
      EXPECT_EQ(digest.digest, file.digest);
      EXPECT_EQ(digest.bytes, file.bytes);
      EXPECT_TRUE(LoadNamesSidecar(lib, loaded.nCount, &digest).status.ok());

      // Indexed again meanwhile (same count, other bits): its new names are not these.
      Write(input, Unity(37, 5));
      ASSERT_TRUE(IndexUnityFile(format, progress, role, input, lib, sink).ok());
      const NamesLoad stale = LoadNamesSidecar(lib, loaded.nCount, &digest);
      EXPECT_TRUE(stale.present);
      EXPECT_FALSE(stale.status.ok());
    }
  }
}

}  // namespace
}  // namespace tavrin
