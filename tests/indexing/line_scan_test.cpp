#include "indexing/line_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace tavrin {
namespace {

// The definition, one character at a time.
bool ScanByDefinition(const std::string& piece, std::uint64_t off, std::uint32_t* words) {
  bool all_bits = true;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    all_bits = all_bits && (piece[i] == '0' || piece[i] == '1');
    if (piece[i] == '1' && off + i < 992) words[(off + i) / 32] |= 1u << ((off + i) % 32);
  }
  return all_bits;
}

std::string RandomPiece(std::mt19937_64& rng) {
  // Mostly bit characters, so that many pieces are bit lines; the rest are the characters a
  // byte test could confuse with '0'/'1' (0x30/0x31 with other high bits, CR, NUL, space).
  static const char kOthers[] = {'\r', '\0', ' ', '2', '/', char(0xB0), char(0xB1), 'p', 'q'};
  std::uniform_int_distribution<int> length(0, 1100);
  std::uniform_int_distribution<int> pick(0, 999);
  const int n = length(rng);
  const int bad_rate = pick(rng) % 3 == 0 ? 0 : 2;  // a third of the pieces are all bits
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
  const LineScanFn scan = LineScanFunction(GetParam());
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
    const bool want_bits = ScanByDefinition(piece, off, want);
    ASSERT_EQ(scan(piece.data(), piece.size(), off, got), want_bits)
        << "length " << piece.size() << " offset " << off;
    // Bits that were already set stay set; words past bit 991 are padding. The bits of a
    // piece that is no bit line are dropped by the reader, so only its result counts.
    for (int w = 0; w < 31; ++w) {
      if (want_bits) {
        ASSERT_EQ(got[w], want[w])
            << "word " << w << " length " << piece.size() << " offset " << off;
      } else {
        ASSERT_EQ(got[w] & before[w], before[w]) << "word " << w;
      }
    }
  }
}

TEST_P(LineKernelTest, RejectsABadCharacterAtAnyPlaceOfALongLine) {
  const LineScanFn scan = LineScanFunction(GetParam());
  for (std::size_t bad : {0, 1, 31, 32, 33, 991, 992, 1023, 1024, 3000, 4999}) {
    std::string line(5000, '1');
    line[bad] = '\r';
    std::uint32_t words[kScratchWords] = {};
    EXPECT_FALSE(scan(line.data(), line.size(), 0, words)) << "bad character at " << bad;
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

}  // namespace
}  // namespace tavrin
