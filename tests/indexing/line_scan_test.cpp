#include "indexing/line_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace tavrin {
namespace {

// The definition, one character at a time.
std::size_t ScanByDefinition(const std::string& run, std::uint64_t off, std::uint32_t* words) {
  std::size_t i = 0;
  for (; i < run.size() && (run[i] == '0' || run[i] == '1'); ++i) {
    if (run[i] == '1' && off + i < 992) words[(off + i) / 32] |= 1u << ((off + i) % 32);
  }
  return i;
}

std::string RandomPiece(std::mt19937_64& rng) {
  // Mostly bit characters, so that runs are long; the rest are the characters a byte test
  // could confuse with '0'/'1' (0x30/0x31 with other high bits, CR, NUL, LF, space).
  static const char kOthers[] = {'\r', '\0', '\n', ' ', '2', '/', char(0xB0), char(0xB1), 'p', 'q'};
  std::uniform_int_distribution<int> length(0, 1100);
  std::uniform_int_distribution<int> pick(0, 999);
  const int n = length(rng);
  const int bad_rate = pick(rng) % 3 == 0 ? 0 : 1;  // a third of the runs are all bits
  std::string s(static_cast<std::size_t>(n), '0');
  for (char& c : s) {
    const int r = pick(rng);
    if (r < bad_rate) {
      c = kOthers[static_cast<std::size_t>(r * 7 + pick(rng)) % sizeof kOthers];
    } else {
      c = (r & 1) ? '1' : '0';
    }
  }
  return s;
}

class LineKernelTest : public ::testing::TestWithParam<LineKernel> {};

TEST_P(LineKernelTest, AgreesWithTheDefinitionOnRandomPiecesAndOffsets) {
  const LineScanFn scan = LineKernelFunctions(GetParam()).scan;
  std::mt19937_64 rng(20261216);
  std::uniform_int_distribution<std::uint64_t> offset(0, 1100);
  for (int round = 0; round < 4000; ++round) {
    const std::string piece = RandomPiece(rng);
    const std::uint64_t off = round % 5 == 0 ? 0 : offset(rng);
    std::uint32_t got[kScratchWords];
    std::uint32_t want[kScratchWords];
    std::uint32_t before[kScratchWords];
    for (int w = 0; w < kScratchWords; ++w) {
      got[w] = want[w] = before[w] = static_cast<std::uint32_t>(rng());
    }
    const std::size_t want_run = ScanByDefinition(piece, off, want);
    ASSERT_EQ(scan(piece.data(), piece.size(), off, got), want_run)
        << "length " << piece.size() << " offset " << off;
    // Bits already set stay set, bits after the run stay untouched; words past bit 991 are
    // padding.
    for (int w = 0; w < 31; ++w) {
      ASSERT_EQ(got[w], want[w]) << "word " << w << " length " << piece.size() << " offset " << off;
    }
  }
}

TEST_P(LineKernelTest, StopsAtTheFirstOtherCharacterAnywhereInALongRun) {
  const LineScanFn scan = LineKernelFunctions(GetParam()).scan;
  for (std::size_t bad : {0, 1, 7, 8, 31, 32, 33, 991, 992, 1023, 1024, 3000, 4999}) {
    std::string line(5000, '1');
    line[bad] = '\n';
    std::uint32_t words[kScratchWords] = {};
    EXPECT_EQ(scan(line.data(), line.size(), 0, words), bad);
  }
}

INSTANTIATE_TEST_SUITE_P(Available, LineKernelTest, ::testing::ValuesIn(AvailableLineKernels()),
                         [](const auto& tp) { return std::string(LineKernelName(tp.param)); });

TEST(LineKernels, AvailableKernelsCanBeChosenByName) {
  for (LineKernel k : AvailableLineKernels()) {
    LineKernel parsed = LineKernel::kPortable;
    ASSERT_TRUE(ParseLineKernel(LineKernelName(k), parsed));
    EXPECT_EQ(parsed, k);
  }
  LineKernel unchanged = LineKernel::kPortable;
  EXPECT_FALSE(ParseLineKernel("sse9", unchanged));
}

TEST(LineKernels, ASettingNamingNoRunnableKernelLeavesTheChoiceToTheDefault) {
  for (LineKernel k : AvailableLineKernels()) EXPECT_EQ(LineKernelNamed(LineKernelName(k)), k);
  EXPECT_EQ(LineKernelNamed(""), std::nullopt);
  EXPECT_EQ(LineKernelNamed("sse9"), std::nullopt);
  EXPECT_EQ(LineKernelNamed("AVX2"), std::nullopt);
}

}  // namespace
}  // namespace tavrin
