#include "platform/ordered_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace tavrin {
namespace {

using testing::ScratchDir;

struct Bound {
  const char* name;
  std::uint64_t memory;
  bool spills;
};

class OrderedLinesTest : public ::testing::TestWithParam<Bound> {};

// Keys with repeats in a shuffled order: the lines come out by key, equal keys as they came,
// whether they stayed in memory or went through runs on the disk; the runs are gone after.
TEST_P(OrderedLinesTest, WritesLinesByKeyAndEqualKeysAsTheyCame) {
  ScratchDir dir;
  std::vector<std::uint64_t> keys;
  for (std::uint64_t k = 0; k < 300; ++k) keys.push_back(k % 97);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(7));

  OrderedLines lines((dir / "out").string(), GetParam().memory);
  std::vector<std::pair<std::uint64_t, std::string>> expected;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string line = std::to_string(keys[i]) + " " + std::to_string(i) + "\n";
    ASSERT_TRUE(lines.Add(keys[i], line)) << lines.Error();
    expected.emplace_back(keys[i], line);
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  EXPECT_EQ(lines.Runs() > 0, GetParam().spills);

  MemoryByteSink out;
  ASSERT_TRUE(lines.WriteTo(out)) << lines.Error();
  std::string want;
  for (const auto& e : expected) want += e.second;
  EXPECT_EQ(out.Bytes(), want);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Table, OrderedLinesTest,
                         ::testing::Values(Bound{"AllInMemory", 1 << 20, false},
                                           Bound{"ARunPerLine", 1, true},
                                           Bound{"SeveralRuns", 512, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(OrderedLines, NamesTheProblemWhenARunCannotBeWritten) {
  ScratchDir dir;
  OrderedLines lines((dir / "missing" / "out").string(), 1);
  EXPECT_FALSE(lines.Add(1, "x\n"));
  EXPECT_NE(lines.Error().find("cannot create a sorting file"), std::string::npos) << lines.Error();
}

TEST(OrderedLines, RemovesItsRunsWhenDroppedUnwritten) {
  ScratchDir dir;
  {
    OrderedLines lines((dir / "out").string(), 1);
    ASSERT_TRUE(lines.Add(2, "b\n"));
    ASSERT_TRUE(lines.Add(1, "a\n"));
    EXPECT_EQ(lines.Runs(), 2u);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace tavrin
