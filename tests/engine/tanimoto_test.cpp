// The shared arithmetic every engine bins with.
#include "engine/tanimoto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "engine/comparison.h"

namespace tavrin {
namespace {

struct BinCase {
  const char* name;
  float value;
  int bin;
};

class Bin : public ::testing::TestWithParam<BinCase> {};

TEST_P(Bin, IsTheFloorOfTheFloatProductBy99_0001) {
  EXPECT_EQ(HistogramBin(GetParam().value), GetParam().bin);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Bin,
    ::testing::Values(BinCase{"zero", 0.0f, 0}, BinCase{"one_hundredth", 0.01f, 0},
                      BinCase{"just_past_one_99th", 0.0102f, 1}, BinCase{"one_fifth", 0.2f, 19},
                      BinCase{"one_quarter", 0.25f, 24}, BinCase{"one_half", 0.5f, 49},
                      BinCase{"one_third", 1.0f / 3.0f, 33}, BinCase{"three_quarters", 0.75f, 74},
                      BinCase{"point_99", 0.99f, 98}, BinCase{"point_999", 0.999f, 98},
                      BinCase{"one", 1.0f, 99}, BinCase{"negative", -0.01f, -1},
                      BinCase{"past_the_last_bin", 1.0101f, -1},
                      BinCase{"nan", std::numeric_limits<float>::quiet_NaN(), -1}),
    [](const ::testing::TestParamInfo<BinCase>& case_info) { return case_info.param.name; });

TEST(Tanimoto, IsZeroForTwoEmptyCompoundsAndOneForEqualOnes) {
  EXPECT_EQ(Tanimoto(0, 0, 0), 0.0f);
  EXPECT_EQ(Tanimoto(3, 4, 2), 0.4f);
  EXPECT_EQ(Tanimoto(992, 992, 992), 1.0f);
}

// Each edge is the first float of its bin: the float below it is in the bin before.
TEST(BinEdges, AreTheFirstFloatOfEachBin) {
  const BinEdges& edges = HistogramBinEdges();
  EXPECT_EQ(edges[0], 0.0f);
  EXPECT_EQ(edges[100], 1.0f);
  for (int k = 1; k < kHistBins; ++k) {
    const float edge = edges[static_cast<std::size_t>(k)];
    EXPECT_EQ(HistogramBin(edge), k) << k;
    EXPECT_EQ(HistogramBin(std::nextafter(edge, 0.0f)), k - 1) << k;
  }
  EXPECT_GT(edges[1], 0.0101f);  // not 0.01: bins are about 1/99 wide
  EXPECT_LT(edges[1], 0.0102f);
}

// Every Tc two 992-bit fingerprints can have falls where the edges say.
TEST(BinEdges, PlaceEveryPossibleTcAsTheBinsDo) {
  const BinEdges& edges = HistogramBinEdges();
  for (std::int32_t u = 1; u <= 992; ++u) {
    for (std::int32_t c = 0; c <= u; ++c) {
      const float tc = Tanimoto(u, c, c);
      const auto at = std::upper_bound(edges.begin(), edges.end() - 1, tc) - edges.begin() - 1;
      ASSERT_EQ(std::min<std::ptrdiff_t>(at, kHistBins - 1), HistogramBin(tc)) << c << "/" << u;
    }
  }
}

}  // namespace
}  // namespace tavrin
