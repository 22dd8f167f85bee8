#include "library/library_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin {
namespace {

// Headers and their 13 bytes, spelled out here rather than taken from the code under test.
struct HeaderCase {
  std::string name;
  LibraryFileHeader header;
  std::vector<unsigned char> bytes;
};
void PrintTo(const HeaderCase& c, std::ostream* os) {
  *os << c.name;
}

class LibraryHeaderBytes : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(LibraryHeaderBytes, EncodeToTheFileBytesAndDecodeBack) {
  const HeaderCase& c = GetParam();
  const auto encoded = EncodeLibraryHeader(c.header);
  EXPECT_EQ(std::vector<unsigned char>(encoded.begin(), encoded.end()), c.bytes);
  const DecodedLibraryHeader decoded = DecodeLibraryHeader(c.bytes);
  EXPECT_TRUE(decoded.Complete());
  EXPECT_EQ(decoded.fields, c.header);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryHeaderBytes,
    ::testing::Values(HeaderCase{"SparseReferenceOfTheWorkedExample",
                                 {SPA_MAGIC, 1, 3, 3},
                                 {0x15, 0x05, 0x88, 0x19, 0x01, 0x03, 0, 0, 0, 0x03, 0, 0, 0}},
                      HeaderCase{"CompressedCandidateOfTheWorkedExample",
                                 {IFP_MAGIC, 0, 3, 31},
                                 {0x25, 0x09, 0x84, 0x19, 0x00, 0x03, 0, 0, 0, 0x1F, 0, 0, 0}},
                      HeaderCase{"LyingHeaderWithKind2AndNegativeCount",
                                 {0xDEADBEEF, 2, -7, 0x01020304},
                                 {0xEF, 0xBE, 0xAD, 0xDE, 0x02, 0xF9, 0xFF, 0xFF, 0xFF, 0x04, 0x03,
                                  0x02, 0x01}},
                      HeaderCase{"ExtremeCounts",
                                 {0, 255, INT32_MAX, INT32_MIN},
                                 {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0x80}}),
    [](const auto& tp) { return tp.param.name; });

// A file shorter than the header: fields the bytes reach are decoded, the rest read 0.
struct ShortCase {
  std::string name;
  std::size_t bytes;
  bool has_magic, has_kind, complete;
  LibraryFileHeader fields;
};
void PrintTo(const ShortCase& c, std::ostream* os) {
  *os << c.name;
}

class ShortLibraryHeader : public ::testing::TestWithParam<ShortCase> {};

TEST_P(ShortLibraryHeader, DecodesWhatIsThereAndReadsTheRestAsZero) {
  const ShortCase& c = GetParam();
  const std::vector<unsigned char> file = {0x25, 0x09, 0x84, 0x19, 0x01, 0x11, 0x22, 0x33,
                                           0x44, 0x1F, 0x00, 0x00, 0x00, 0xAA, 0xBB};
  const DecodedLibraryHeader decoded =
      DecodeLibraryHeader(std::span(file.data(), std::min(c.bytes, file.size())));
  EXPECT_EQ(decoded.bytes, std::min<std::size_t>(c.bytes, kHeaderBytes));
  EXPECT_EQ(decoded.HasMagic(), c.has_magic);
  EXPECT_EQ(decoded.HasKind(), c.has_kind);
  EXPECT_EQ(decoded.Complete(), c.complete);
  EXPECT_EQ(decoded.fields, c.fields);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, ShortLibraryHeader,
    ::testing::Values(
        ShortCase{"Empty", 0, false, false, false, {0, 0, 0, 0}},
        ShortCase{"ThreeMagicBytes", 3, false, false, false, {0x840925, 0, 0, 0}},
        ShortCase{"MagicOnly", 4, true, false, false, {IFP_MAGIC, 0, 0, 0}},
        ShortCase{"MagicAndKind", 5, true, true, false, {IFP_MAGIC, 1, 0, 0}},
        ShortCase{"OneByteShort", 12, true, true, false, {IFP_MAGIC, 1, 0x44332211, 0x1F}},
        ShortCase{"Whole", 13, true, true, true, {IFP_MAGIC, 1, 0x44332211, 31}},
        ShortCase{"PayloadAfterIsNotRead", 15, true, true, true, {IFP_MAGIC, 1, 0x44332211, 31}}),
    [](const auto& tp) { return tp.param.name; });

struct LengthCase {
  std::string name;
  std::int32_t count, dim;
  std::int64_t expected;
};
void PrintTo(const LengthCase& c, std::ostream* os) {
  *os << c.name;
}

class LibraryFileLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(LibraryFileLength, Is13Plus4TimesCountTimesDimPlus1ComputedExactly) {
  const LengthCase& c = GetParam();
  EXPECT_EQ(ExpectedLibraryFileLength(c.count, c.dim), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryFileLength,
    ::testing::Values(LengthCase{"NoCompounds", 0, 0, 13},
                      LengthCase{"NoCompoundsOfAnyDimension", 0, INT32_MAX, 13},
                      LengthCase{"SparseWorkedExample", 3, 3, 61},
                      LengthCase{"CompressedWorkedExample", 3, 31, 397},
                      LengthCase{"NegativeCount", -1, 0, -1},
                      LengthCase{"NegativeDimension", 0, -1, -1},
                      LengthCase{"PastFourGiBWithoutWrapping", INT32_MAX, 0, 8589934601},
                      LengthCase{"BeyondSixtyThreeBits", INT32_MAX, INT32_MAX, INT64_MAX}),
    [](const auto& tp) { return tp.param.name; });

LibraryFileHeader Header(std::int32_t count, std::int32_t dim) {
  return {SPA_MAGIC, 1, count, dim};
}

TEST(LibraryFileLengthMatches, OnlyTheExactLengthBelow4GiB) {
  EXPECT_TRUE(LibraryFileLengthMatches(Header(3, 3), 61));
  EXPECT_FALSE(LibraryFileLengthMatches(Header(3, 3), 62));  // one trailing byte
  EXPECT_FALSE(LibraryFileLengthMatches(Header(3, 3), 60));
  EXPECT_FALSE(LibraryFileLengthMatches(Header(-1, 0), 9));
  EXPECT_FALSE(LibraryFileLengthMatches(Header(0, -1), 13));
  // The longest file of the format, 2^32 - 3 bytes, and the next length the counts can give.
  EXPECT_TRUE(LibraryFileLengthMatches(Header(1073741820, 0), 4294967293));
  EXPECT_FALSE(LibraryFileLengthMatches(Header(1073741821, 0), 4294967297));
  EXPECT_FALSE(LibraryFileLengthMatches(Header(INT32_MAX, INT32_MAX), INT64_MAX));
}

TEST(MaxCompoundsBelow, IsTheMostAFileOfTheFormatHoldsBelow4GiB) {
  struct Format {
    std::uint32_t magic;
    std::int32_t smallest_dim;  // of a library of that many compounds
    std::int32_t most;
  };
  for (const Format& f :
       {Format{SPA_MAGIC, 0, 1073741820}, Format{IFP_MAGIC, FP_WORDS, 33554431}}) {
    EXPECT_EQ(MaxCompoundsBelow(kMaxLibraryFileBytes, f.magic), f.most);
    EXPECT_LE(ExpectedLibraryFileLength(f.most, f.smallest_dim), kMaxLibraryFileBytes);
    EXPECT_GT(ExpectedLibraryFileLength(f.most + 1, f.smallest_dim), kMaxLibraryFileBytes);
  }
}

TEST(MaxCompoundsBelow, WithTheMostBytesACompoundTakesAlwaysFitsTheBound) {
  for (const std::uint64_t bound :
       {kMaxLibraryFileBytes, std::uint64_t{1} << 20, std::uint64_t{4000}}) {
    for (const std::uint32_t magic : {SPA_MAGIC, IFP_MAGIC}) {
      const std::int32_t widest = magic == IFP_MAGIC ? FP_WORDS : FP_BITS;
      const auto n =
          static_cast<std::int32_t>(MaxCompoundsBelow(bound, magic, CompoundBytes::kMost));
      EXPECT_LE(static_cast<std::uint64_t>(ExpectedLibraryFileLength(n, widest)), bound);
      EXPECT_GT(static_cast<std::uint64_t>(ExpectedLibraryFileLength(n + 1, widest)), bound);
    }
  }
  // A bound below one compound still gives shards of one, which the writer then refuses.
  EXPECT_EQ(MaxCompoundsBelow(20, IFP_MAGIC, CompoundBytes::kMost), 1);
  EXPECT_EQ(MaxCompoundsBelow(20, IFP_MAGIC), 0);
}

TEST(LibraryMatrixOffset, FollowsTheHeaderAndOneMagnitudePerCompound) {
  EXPECT_EQ(kMagArrayOffset, 13u);
  EXPECT_EQ(LibraryMatrixOffset(0), 13u);
  EXPECT_EQ(LibraryMatrixOffset(3), 25u);
}

}  // namespace
}  // namespace tavrin
