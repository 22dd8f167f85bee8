#include "platform/console.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

TEST(ConsoleLine, NamesTheFileAndDropsTheTrailingLineFeed) {
  EXPECT_EQ(ConsoleLine({"lib.spa", "Memory Allocation Failed!\n"}),
            "lib.spa: Memory Allocation Failed!");
  EXPECT_EQ(ConsoleLine({"", "no file"}), "no file");
}

struct ProgressCase {
  const char* name;
  std::string label;
  int value;
  std::string expected;
};

void PrintTo(const ProgressCase& c, std::ostream* os) {
  *os << c.name;
}

class ProgressLineTest : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(ProgressLineTest, DrawsTheBarWithinTheWidth) {
  const ProgressCase& c = GetParam();
  const std::string line = ProgressLine(c.label, c.value, 100, "Indexing...", 30);
  EXPECT_EQ(line, c.expected);
  EXPECT_LE(line.size(), 30u);  // a wrapped line cannot be redrawn in place
}

INSTANTIATE_TEST_SUITE_P(
    Values, ProgressLineTest,
    ::testing::Values(ProgressCase{"Empty", "in", 0, "in [....................]   0%"},
                      ProgressCase{"Half", "in", 50, "in [##########..........]  50%"},
                      ProgressCase{"Full", "in", 100, "in [####################] 100%"},
                      ProgressCase{"PastTheEndShowsTheLastPhase", "in", 101, "in Indexing..."},
                      ProgressCase{"LongLabelKeepsItsEnd", "/a/very/long/path/to/file.txt", 100,
                                   ".../file.txt [##########] 100%"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A pipe has no length to take a share of: the bar says how much was read.
TEST(BytesProgressLine, SaysHowMuchWasReadThenTheLastPhase) {
  EXPECT_EQ(BytesProgressLine("Reading in", 12345678, 0, 100, "Indexing...", 40),
            "Reading in 12.3 MB read");
  EXPECT_EQ(BytesProgressLine("Reading in", 4321000000, 0, 100, "Indexing...", 40),
            "Reading in 4.32 GB read");
  EXPECT_EQ(BytesProgressLine("Reading in", 99, 101, 100, "Indexing...", 40),
            "Reading in Indexing...");
  const std::string line =
      BytesProgressLine("Reading /a/very/long/path/to/the/input.fifo", 0, 0, 100, "x", 30);
  EXPECT_LE(line.size(), 30u);
  EXPECT_EQ(line, ".../the/input.fifo 0.0 MB read");
}

}  // namespace
}  // namespace tavrin
