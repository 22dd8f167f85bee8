#include "app/tooltip.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

struct TooltipCase {
  std::string name;
  int x = 0;
  int y = 0;
  std::string expected;  // empty: nothing drawn
  int view = VIEW_HISTOGRAM;
  int hist_max = 2000;
};

class TooltipTest : public ::testing::TestWithParam<TooltipCase> {};

TEST_P(TooltipTest, GivesTheBinUnderTheMouse) {
  const TooltipCase& c = GetParam();
  CTavrinDlg dlg;
  dlg.m_nView = c.view;
  dlg.m_Hist[0] = 1000;
  dlg.m_Hist[37] = 37;
  dlg.m_Hist[99] = 963;
  dlg.m_nHistMax = c.hist_max;
  dlg.m_nHistTotal = 2000;
  EXPECT_EQ(TooltipText(dlg, kClientHeight, c.x, c.y), c.expected);
}

// H = 275: the bars stand between y = 0.2 H - 30 = 25 (exclusive) and the axis at 245.
INSTANTIATE_TEST_SUITE_P(
    Tooltip, TooltipTest,
    ::testing::Values(TooltipCase{"LeftEdgeIsBin0", 20, 100, "[0, 0.0101): 50.0%"},
                      TooltipCase{"FourthPixelIsStillBin0", 23, 100, "[0, 0.0101): 50.0%"},
                      TooltipCase{"ShareRoundsToOneDecimal", 20 + 4 * 37, 100,
                                  "[0.37373, 0.38383): 1.9%"},
                      TooltipCase{"LastPixelIsBin99", 419, 100, "Tc = 1: 48.1%"},
                      TooltipCase{"RightOfTheBarsIsNothing", 420, 100, ""},
                      TooltipCase{"LeftOfTheBarsIsNothing", 19, 100, ""},
                      TooltipCase{"AxisLineIsNothing", 100, 245, ""},
                      TooltipCase{"AboveTheAxisIsABin", 100, 244, "[0.20201, 0.2121): 0.0%"},
                      TooltipCase{"TopOfTheTallestBarExactlyIsNothing", 100, 25, ""},
                      TooltipCase{"JustBelowTheTopIsABin", 100, 26, "[0.20201, 0.2121): 0.0%"},
                      TooltipCase{"StatusViewDrawsNothing", 20, 100, "", VIEW_STATUS},
                      TooltipCase{"NoHistogramDrawsNothing", 20, 100, "", VIEW_HISTOGRAM, 0}),
    [](const ::testing::TestParamInfo<TooltipCase>& param_info) { return param_info.param.name; });

TEST(TooltipTest, TopBoundFollowsTheClientHeight) {
  CTavrinDlg dlg;
  dlg.m_nView = VIEW_HISTOGRAM;
  dlg.m_Hist[0] = 1;
  dlg.m_nHistMax = 1;
  dlg.m_nHistTotal = 1;
  // H = 301: 0.2 H - 30 = 30.2, so y = 30 is outside and y = 31 inside.
  EXPECT_EQ(TooltipText(dlg, 301, 20, 30), "");
  EXPECT_EQ(TooltipText(dlg, 301, 20, 31), "[0, 0.0101): 100.0%");
}

}  // namespace
}  // namespace tavrin
