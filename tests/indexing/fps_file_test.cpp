#include "indexing/fps_file.h"

#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"
#include "tests/support/text_files.h"

namespace tavrin {
namespace {

using testing::ScratchDir;

// A fingerprint with bits `bits` set, as FPS hex.
std::string Hex(std::initializer_list<int> bits) {
  std::uint32_t words[FP_WORDS] = {};
  for (const int k : bits) words[k / 32] |= std::uint32_t{1} << (k % 32);
  return FpsHex(words);
}

TEST(FpsHex, BitKIsBitKMod8OfByteKDiv8InByteOrder) {
  // As RDKit's DataStructs.BitVectToFPSText writes bits 0, 9 and 991.
  const std::string hex = Hex({0, 9, 991});
  ASSERT_EQ(hex.size(), 248u);
  EXPECT_EQ(hex.substr(0, 4), "0102");
  EXPECT_EQ(hex.substr(4, 242), std::string(242, '0'));
  EXPECT_EQ(hex.substr(246), "80");

  std::uint32_t words[FP_WORDS];
  ASSERT_EQ(ParseFpsHex(hex, words), "");
  EXPECT_EQ(words[0], 0x201u);
  EXPECT_EQ(words[30], 0x80000000u);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::uint32_t again[FP_WORDS];
  ASSERT_EQ(ParseFpsHex(upper, again), "");
  EXPECT_TRUE(std::equal(words, words + FP_WORDS, again));
}

const std::string kA = Hex({1, 2, 3});
const std::string kB = Hex({500});

struct ReadCase {
  const char* name;
  std::string text;
  // Ok: the ids and header read; otherwise the line and the start of why.
  std::vector<std::string> ids;
  std::vector<std::string> header;
  std::uint64_t error_line = 0;
  std::string why{};
};

class FpsRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(FpsRead, TakesOnly992BitFingerprintsAndNamesTheLineOfAnyOther) {
  const ReadCase& c = GetParam();
  ScratchDir dir;
  for (const bool gzip : {false, true}) {
    const auto path = dir / (gzip ? "in.fps.gz" : "in.fps");
    gzip ? testing::WriteGzip(path, c.text) : testing::WriteText(path, c.text);
    std::atomic<std::int32_t> progress{-1};
    const FpsReadResult read = ReadFps(path, progress);
    EXPECT_EQ(progress.load(), 101);
    if (c.why.empty()) {
      ASSERT_TRUE(read.status.ok()) << read.status.message;
      EXPECT_EQ(read.ids, c.ids);
      EXPECT_EQ(read.header, c.header);
      ASSERT_EQ(read.records.size(), c.ids.size());
      for (std::size_t i = 0; i < read.records.size(); ++i) {
        int bits = 0;
        for (const std::uint32_t w : read.records[i].m_words) bits += std::popcount(w);
        EXPECT_EQ(read.records[i].m_nMag, bits);
        EXPECT_EQ(FpsHex(read.records[i].m_words), i % 2 == 0 ? kA : kB);
      }
    } else {
      EXPECT_EQ(read.status.kind, ErrorKind::kBadInput);
      EXPECT_EQ(read.error_line, c.error_line);
      EXPECT_EQ(read.status.message.substr(0, c.why.size()), c.why) << read.status.message;
    }
  }
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FpsRead,
    ::testing::Values(
        ReadCase{
            "WithHeader",
            "#FPS1\n#num_bits=992\n#type=RDKit-Morgan/1 radius=2\n#software=RDKit/2022.09.3\n" +
                kA + "\tmol one\n" + kB + "\t2\n",
            {"mol one", "2"},
            {"#FPS1", "#num_bits=992", "#type=RDKit-Morgan/1 radius=2",
             "#software=RDKit/2022.09.3"}},
        ReadCase{"WithoutHeader", kA + "\ta\n" + kB + "\tb\n", {"a", "b"}, {}},
        ReadCase{"WithoutIds", kA + "\n" + kB + "\n", {"", ""}, {}},
        ReadCase{"FieldsAfterTheIdAreNotTaken", kA + "\ta\t0.93\n", {"a"}, {}},
        ReadCase{"UpperCaseHexCrLfAndBlankLines",
                 "#FPS1\r\n" + Upper(kA) + "\tx\r\n\r\n",
                 {"x"},
                 {"#FPS1"}},
        ReadCase{"AnEmptyFile", "", {}, {}},
        ReadCase{"AnotherNumBits",
                 "#FPS1\n#num_bits=1024\n" + kA + "\ta\n",
                 {},
                 {},
                 2,
                 "#num_bits=1024: the file holds fingerprints of another size than 992 bits."},
        ReadCase{"ARowOfAnotherLength",
                 kA + "\ta\n" + kA + "00000000\tb\n",
                 {},
                 {},
                 2,
                 "the fingerprint has 256 hex digits (1024 bits); a 992-bit fingerprint has 248."},
        ReadCase{"OddHex",
                 kA.substr(1) + "\ta\n",
                 {},
                 {},
                 1,
                 "the fingerprint has 247 hex digits, an odd number"},
        ReadCase{"ABadDigit",
                 "#FPS1\n" + kA.substr(0, 4) + "g" + kA.substr(5) + "\ta\n",
                 {},
                 {},
                 2,
                 "'g' (column 5) is not a hex digit"},
        ReadCase{"AHeaderLineAfterTheFingerprints",
                 kA + "\ta\n#type=late\n",
                 {},
                 {},
                 2,
                 "a header line ('#') after the first fingerprint"}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(FpsRead, AMissingFileIsAnIoError) {
  ScratchDir dir;
  std::atomic<std::int32_t> progress{0};
  const FpsReadResult read = ReadFps(dir / "none.fps", progress);
  EXPECT_EQ(read.status.kind, ErrorKind::kIo);
  EXPECT_EQ(read.status.message, "No such file or directory");
}

TEST(FpsRead, TheTypeLineOfAKindOfOursRecordsThatKind) {
  EXPECT_EQ(RecordedFingerprintOfFps({"#FPS1", "#type=Tavrin-torsion/1"}).kind, "torsion");
  const RecordedFingerprint other = RecordedFingerprintOfFps({"#FPS1", "#type=OpenEye-Path/2"});
  EXPECT_EQ(other.kind, kFpsFingerprints);
  EXPECT_EQ(other.fps_header, (std::vector<std::string>{"#FPS1", "#type=OpenEye-Path/2"}));
  EXPECT_EQ(RecordedFingerprintOfFps({}).kind, kFpsFingerprints);
}

}  // namespace
}  // namespace tavrin
