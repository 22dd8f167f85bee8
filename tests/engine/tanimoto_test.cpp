// The shared arithmetic every engine bins with.
#include "engine/tanimoto.h"

#include <gtest/gtest.h>

#include <limits>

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

}  // namespace
}  // namespace tavrin
