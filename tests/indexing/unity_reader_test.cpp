#include "indexing/unity_reader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/indexing/repeat_source.h"

namespace tavrin {
namespace {

// A bit line of `length` characters with the given bits set.
std::string Bits(std::vector<int> set, int length = 992) {
  std::string s(static_cast<std::size_t>(length), '0');
  for (int k : set) s[static_cast<std::size_t>(k)] = '1';
  return s;
}

std::vector<int> SetBits(const CFp& fp) {
  std::vector<int> bits;
  for (int k = 0; k < 992; ++k) {
    if (fp.m_words[k / 32] >> (k % 32) & 1u) bits.push_back(k);
  }
  return bits;
}

struct ReaderCase {
  std::string name;
  std::string text;
  std::vector<std::vector<int>> records;  // set bits of each record, in file order
};
void PrintTo(const ReaderCase& c, std::ostream* os) {
  *os << c.name;
}

std::string Name(const ReaderCase& c) {
  return c.name;
}

const std::vector<ReaderCase>& ReaderCases() {
  static const std::vector<ReaderCase> cases = {
      {"EmptyFileHasNoRecord", "", {}},
      {"CrLfFileHasNoRecord", "mol\r\n" + Bits({3}) + "\r\n\r\n", {}},
      {"RecordClosedByABlankLine", "mol\n" + Bits({3, 7}) + "\n\n", {{3, 7}}},
      {"RecordClosedByTheNextNameLine",
       "a\n" + Bits({1}) + "\nb\n" + Bits({2}) + "\nc\n",
       {{1}, {2}}},
      {"RecordOpenAtTheEndIsKept", "mol\n" + Bits({3, 7}) + "\n", {{3, 7}}},
      {"LastLineWithoutLfIsALine", "mol\n" + Bits({3, 7}), {{3, 7}}},
      {"TwoCharactersMakeABitLine", "01\n\n", {{1}}},
      {"OneCharacterAloneIsASeparator", "1\n0\n1", {}},
      {"SeparatorStartingWithBitsAddsNoBits", "0100\n0111x\n0011\n", {{1}, {2, 3}}},
      {"SeparatorBeforeARecordLeavesNoBits", "11x\n1\n001\n", {{2}}},
      {"TrailingSpaceMakesASeparator", "0110 \n0110\r\n", {}},
      {"NulIsAnOrdinaryCharacter", std::string("01\0\n", 4) + "011\n", {{1, 2}}},
      {"LinesSplitAnywhereJoinIntoOneRecord",
       "m\n" + Bits({0, 5, 900}).substr(0, 3) + "\n" + Bits({0, 5, 900}).substr(3, 500) + "\n" +
           Bits({0, 5, 900}).substr(503) + "\n",
       {{0, 5, 900}}},
      {"AdjacentFingerprintsFormOneRecordOfTheFirst992",
       Bits({0, 991}) + "\n" + Bits({1, 2}) + "\n\n",
       {{0, 991}}},
      {"OnesOnlyPast991GiveMagnitudeZero", Bits({}) + "1111\n\n", {{}}},
      {"ShortRecordHasItsMissingBitsZero", "0001\n", {{3}}},
      {"Bits0And31And991",
       Bits({0}) + "\n\n" + Bits({31}) + "\n\n" + Bits({991}) + "\n",
       {{0}, {31}, {991}}},
      {"LinesOfAnyLength",
       "a\n" + Bits({4999}, 5000) + "\nb\n" + Bits({1}, 5000) + "\n" + std::string(9000, 'x') +
           "\n" + Bits({7}) + "\n",
       {{}, {1}, {7}}},
  };
  return cases;
}

class ReaderTableTest
    : public ::testing::TestWithParam<std::tuple<ReaderCase, std::size_t, LineKernel>> {};

TEST_P(ReaderTableTest, ReadsTheRecordsOfTheFile) {
  const auto& [c, block, kernel] = GetParam();
  MemoryByteSource source(c.text);
  std::atomic<std::int32_t> progress{-1};
  UnityReadOptions options;
  options.block_bytes = block;
  options.kernel = kernel;
  const UnityReadResult r = ReadUnityFingerprints(source, progress, options);
  EXPECT_FALSE(r.read_error);
  EXPECT_EQ(r.bytes_read, c.text.size());
  EXPECT_EQ(progress.load(), 101);
  ASSERT_EQ(r.records.size(), c.records.size());
  for (std::size_t i = 0; i < c.records.size(); ++i) {
    EXPECT_EQ(SetBits(r.records[i]), c.records[i]) << "record " << i;
    EXPECT_EQ(r.records[i].m_nMag, static_cast<int>(c.records[i].size())) << "record " << i;
  }
}

// Block sizes 1 and 3 make every line and record span reads.
INSTANTIATE_TEST_SUITE_P(Cases, ReaderTableTest,
                         ::testing::Combine(::testing::ValuesIn(ReaderCases()),
                                            ::testing::Values(std::size_t{1}, std::size_t{3},
                                                              std::size_t{1} << 20),
                                            ::testing::ValuesIn(AvailableLineKernels())),
                         [](const auto& tp) {
                           return Name(std::get<0>(tp.param)) + "_block" +
                                  std::to_string(std::get<1>(tp.param)) + "_" +
                                  LineKernelName(std::get<2>(tp.param));
                         });

TEST(UnityReader, ReadsTheBundledSampleAsItsReadmeDescribesIt) {
  InputFile file;
  if (!file.Open(TAVRIN_SOURCE_DIR "/data/sample.txt")) GTEST_SKIP() << "no data/sample.txt";
  FileByteSource source(file);
  std::atomic<std::int32_t> progress{0};
  const UnityReadResult r = ReadUnityFingerprints(source, progress);
  ASSERT_EQ(r.records.size(), 4993u);
  std::int32_t lowest = 992;
  std::int32_t highest = 0;
  for (std::size_t i = 0; i < r.records.size(); ++i) {
    lowest = std::min(lowest, r.records[i].m_nMag);
    highest = std::max(highest, r.records[i].m_nMag);
  }
  EXPECT_EQ(lowest, 2);
  EXPECT_EQ(highest, 857);
  EXPECT_EQ(r.crlf_lines, 0u);
}

TEST(UnityReader, CountsCrLfLinesSoTheCallerCanNameThem) {
  MemoryByteSource crlf("mol\r\n0101\r\n\r\n");
  std::atomic<std::int32_t> progress{0};
  EXPECT_EQ(ReadUnityFingerprints(crlf, progress).crlf_lines, 3u);
  MemoryByteSource lf("mol\n0101\n\n");
  EXPECT_EQ(ReadUnityFingerprints(lf, progress).crlf_lines, 0u);
}

// Records of other than 992 bits, cut or padded: counted, with the line and length of the first.
struct LengthCase {
  std::string name;
  std::string text;
  RecordLengths want;
};

class RecordLengthTest : public ::testing::TestWithParam<std::tuple<LengthCase, std::size_t>> {};

TEST_P(RecordLengthTest, CountsRecordsNotOf992BitsAndFindsTheFirst) {
  const auto& [c, block] = GetParam();
  MemoryByteSource source(c.text);
  std::atomic<std::int32_t> progress{0};
  UnityReadOptions options;
  options.block_bytes = block;
  const RecordLengths got = ReadUnityFingerprints(source, progress, options).lengths;
  EXPECT_EQ(got.other_length, c.want.other_length);
  EXPECT_EQ(got.first_line, c.want.first_line);
  EXPECT_EQ(got.first_bits, c.want.first_bits);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordLengthTest,
    ::testing::Combine(
        ::testing::Values(
            LengthCase{"AllOf992",
                       "a\n" + Bits({1}) + "\nb\n" + Bits({2}).substr(0, 500) + "\n" +
                           Bits({2}).substr(500) + "\n\n",
                       {0, 0, 0}},
            // The trailing space ends the record early; the rest is a record of its own.
            LengthCase{"TrailingSpaceSplitsACompound",
                       "a\n" + Bits({1}) + "\nb\n" + Bits({}, 496) + " \n" + Bits({}, 496) + "\n\n",
                       {1, 5, 496}},
            LengthCase{"ShortAndLongRecords",
                       "x\n" + Bits({}, 500) + "\n\n" + Bits({}, 2000) + "\n\n" + Bits({}) + "\n",
                       {2, 2, 500}},
            LengthCase{"AnOpenRecordAtTheEndCounts", "x\n" + Bits({}) + "\ny\n0101\n", {1, 4, 4}}),
        ::testing::Values(std::size_t{1}, std::size_t{7}, std::size_t{1} << 20)),
    [](const auto& tp) {
      return std::get<0>(tp.param).name + "_block" + std::to_string(std::get<1>(tp.param));
    });

TEST(UnityReader, AllBitsSetGiveMagnitude992AndFullWords) {
  const std::string text = std::string(992, '1') + "\n";
  MemoryByteSource source(text);
  std::atomic<std::int32_t> progress{0};
  const UnityReadResult r = ReadUnityFingerprints(source, progress);
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.records[0].m_nMag, 992);
  for (std::uint32_t w : r.records[0].m_words) EXPECT_EQ(w, 0xFFFFFFFFu);
}

// Remembers the progress value at every read, i.e. after each block.
class ProgressSpy : public ByteSource {
 public:
  ProgressSpy(ByteSource& inner, const std::atomic<std::int32_t>& progress,
              std::optional<std::uint64_t> length = {})
      : m_inner(inner), m_progress(progress), m_length(length) {}
  std::uint64_t Length() const override { return m_length.value_or(m_inner.Length()); }
  std::int64_t Read(char* buffer, std::size_t n) override {
    seen.push_back(m_progress.load());
    return m_inner.Read(buffer, n);
  }
  std::string Error() const override { return m_inner.Error(); }
  std::vector<std::int32_t> seen;

 private:
  ByteSource& m_inner;
  const std::atomic<std::int32_t>& m_progress;
  std::optional<std::uint64_t> m_length;
};

TEST(UnityReader, ProgressIsThePerCentReadAfterEachBlockThen101) {
  const std::string text(1000, '\n');
  MemoryByteSource source(text);
  std::atomic<std::int32_t> progress{0};
  ProgressSpy spy(source, progress);
  UnityReadOptions options;
  options.block_bytes = 300;
  ReadUnityFingerprints(spy, progress, options);
  EXPECT_EQ(spy.seen, (std::vector<std::int32_t>{0, 30, 60, 90, 100}));
  EXPECT_EQ(progress.load(), 101);
}

TEST(UnityReader, ProgressOfAnEmptyOrUnsizedSourceGoesStraightTo101) {
  for (const std::string text : {"", "01\n"}) {
    MemoryByteSource source(text);
    std::atomic<std::int32_t> progress{7};
    ProgressSpy unsized(source, progress, 0);
    UnityReadOptions options;
    options.block_bytes = 1;
    ReadUnityFingerprints(unsized, progress, options);
    EXPECT_EQ(unsized.seen, std::vector<std::int32_t>(text.size() + 1, 7));
    EXPECT_EQ(progress.load(), 101);
  }
}

// The list grows its first block step by step and then adds whole blocks: every record must
// stay where it was put across each growth and block boundary.
TEST(FpList, KeepsEveryRecordAcrossGrowthAndBlockBoundaries) {
  for (std::size_t count : {0u, 1u, 16u, 17u, 8191u, 8192u, 8193u, 3u * 8192u + 5u}) {
    FpList list;
    for (std::size_t i = 0; i < count; ++i) {
      CFp fp;
      fp.m_words[i % FP_WORDS] = static_cast<std::uint32_t>(i);
      fp.m_nMag = static_cast<std::int32_t>(i);
      list.push_back(fp);
    }
    ASSERT_EQ(list.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_EQ(list[i].m_nMag, static_cast<std::int32_t>(i)) << "count " << count;
      ASSERT_EQ(list[i].m_words[i % FP_WORDS], static_cast<std::uint32_t>(i)) << "count " << count;
    }
  }
}

TEST(UnityReader, ReadsRecordsAndCountsProgressPast4GiB) {
  std::string tail = "\n";
  tail += Bits({2, 990}) + "\n";
  // One separator line of 4 GiB + 4 KiB, then a record.
  RepeatSource source(std::string(4096, 'x'), (1u << 20) + 1, tail);
  std::atomic<std::int32_t> progress{0};
  ProgressSpy spy(source, progress);
  UnityReadOptions options;
  options.block_bytes = 4u << 20;
  const UnityReadResult r = ReadUnityFingerprints(spy, progress, options);
  EXPECT_EQ(r.bytes_read, source.Length());
  EXPECT_TRUE(std::is_sorted(spy.seen.begin(), spy.seen.end()));
  EXPECT_EQ(spy.seen.back(), 100);
  EXPECT_NEAR(spy.seen[spy.seen.size() / 2], 50, 1);
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_EQ(SetBits(r.records[0]), (std::vector<int>{2, 990}));
}

class FailingSource : public ByteSource {
 public:
  std::uint64_t Length() const override { return 100; }
  std::int64_t Read(char* buffer, std::size_t n) override {
    if (m_calls++ > 0) return -1;
    const std::string head = "01\n\n";
    std::copy(head.begin(), head.begin() + static_cast<long>(std::min(n, head.size())), buffer);
    return static_cast<std::int64_t>(std::min(n, head.size()));
  }
  std::string Error() const override { return "Input/output error"; }

 private:
  int m_calls = 0;
};

TEST(UnityReader, ReportsAReadErrorWithItsReason) {
  FailingSource source;
  std::atomic<std::int32_t> progress{0};
  const UnityReadResult r = ReadUnityFingerprints(source, progress);
  EXPECT_TRUE(r.read_error);
  EXPECT_EQ(r.error, "Input/output error");
  EXPECT_EQ(progress.load(), 101);
}

// Someone else changes the input file after the first block was read: a truncated file is a
// read error that says so (half a library is not a library), a deleted one is still read to
// the end through the open descriptor.
struct ChangedInputCase {
  const char* name;
  std::function<void(const std::filesystem::path&)> change;
  bool read_error;
  int ends_after = 0;  // bytes read before the end came, for a read error
};

class ChangedInput : public ::testing::TestWithParam<ChangedInputCase> {};

// Reads through a FileByteSource, applying the change after the first read.
class ChangingSource : public ByteSource {
 public:
  ChangingSource(InputFile& file, std::function<void()> change)
      : m_source(file), m_change(std::move(change)) {}
  std::uint64_t Length() const override { return m_source.Length(); }
  std::int64_t Read(char* buffer, std::size_t n) override {
    const std::int64_t got = m_source.Read(buffer, n);
    if (m_change) std::exchange(m_change, nullptr)();
    return got;
  }
  std::string Error() const override { return m_source.Error(); }

 private:
  FileByteSource m_source;
  std::function<void()> m_change;
};

TEST_P(ChangedInput, IsReadToItsEndOrReportedAsCutShort) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("tavrin_changed_" + std::to_string(::getpid()) + GetParam().name);
  std::string text;
  for (int i = 0; i < 40; ++i) text += "name\n" + Bits({i}) + "\n\n";
  std::ofstream(path, std::ios::binary) << text;
  InputFile file;
  ASSERT_TRUE(file.Open(path));
  ChangingSource source(file, [&] { GetParam().change(path); });
  std::atomic<std::int32_t> progress{0};
  UnityReadOptions options;
  options.block_bytes = 1000;
  const UnityReadResult r = ReadUnityFingerprints(source, progress, options);
  std::filesystem::remove(path);
  EXPECT_EQ(r.read_error, GetParam().read_error);
  EXPECT_EQ(progress.load(), 101);
  if (GetParam().read_error) {
    EXPECT_EQ(r.error, "the file ended after " + std::to_string(GetParam().ends_after) +
                           " of its " + std::to_string(text.size()) +
                           " bytes: it was cut short while being read");
  } else {
    EXPECT_EQ(r.records.size(), 40u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    WhileReading, ChangedInput,
    ::testing::Values(
        ChangedInputCase{
            "Truncated",
            [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 1500); }, true,
            1500},
        ChangedInputCase{"TruncatedToNothing",
                         [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 0); },
                         true, 1000},
        ChangedInputCase{
            "Deleted", [](const std::filesystem::path& p) { std::filesystem::remove(p); }, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(UnityReader, StopsOnceMoreRecordsThanTheLimitAreFound) {
  MemoryByteSource source("01\n\n01\n\n01\n\n01\n\n");
  std::atomic<std::int32_t> progress{0};
  UnityReadOptions options;
  options.max_records = 2;
  const UnityReadResult r = ReadUnityFingerprints(source, progress, options);
  EXPECT_TRUE(r.limit_reached);
  EXPECT_EQ(r.records.size(), 2u);
  MemoryByteSource exact("01\n\n01\n");
  EXPECT_FALSE(ReadUnityFingerprints(exact, progress, options).limit_reached);
}

}  // namespace
}  // namespace tavrin
