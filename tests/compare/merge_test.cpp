// A comparison cut into blocks (slices of the references and of the candidates, each compared
// with its global offsets, reference blocks folded with MergeBest) gives exactly the bins,
// best values and best indices of the whole comparison, on every kernel and both formats.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/comparison.h"
#include "engine/host_engine.h"
#include "tests/engine/blocks.h"
#include "tests/engine/library_builder.h"

namespace tavrin::test {
namespace {

struct BlockCase {
  std::string kernel;
  std::uint32_t format;
  bool exclude_self;
  bool prune;
};

class BlocksTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlocksTest, MergedBlocksEqualTheWholeComparison) {
  const BlockCase& c = GetParam();
  std::mt19937 rng(20261217);
  // Duplicates and close families give ties whose winner depends on the global index.
  std::vector<Fingerprint> fps = RelatedFingerprints(300, 6, rng);
  std::string error;
  auto engine = MakeHostEngine({c.kernel, 2, c.prune}, &error);
  ASSERT_NE(engine, nullptr) << error;

  CompareRequest whole;
  whole.reference = BuildLibrary(fps, c.format, ROLE_REFERENCE);
  whole.candidate = BuildLibrary(fps, c.format, ROLE_CANDIDATE);
  whole.exclude_self = c.exclude_self;
  const CompareResult want = engine->Compare(whole);
  ASSERT_EQ(want.code, CompareCode::kOk) << want.message;

  // Uneven cuts: a block of one, blocks across the 128-candidate batch and 256-reference
  // slice boundaries, and an empty one.
  const CompareResult got = CompareInBlocks(*engine, fps, c.format, c.exclude_self,
                                            {0, 1, 1, 129, 257, 300}, {0, 17, 145, 300});
  ASSERT_EQ(got.code, CompareCode::kOk) << got.message;
  EXPECT_EQ(got.best_tc, want.best_tc);
  EXPECT_EQ(got.best_index, want.best_index);
  EXPECT_EQ(HistogramOf(got.best_tc), want.hist);
}

std::vector<BlockCase> Cases() {
  std::vector<BlockCase> cases;
  for (const std::string& kernel : AvailableHostKernels()) {
    for (const std::uint32_t format : {SPA_MAGIC, IFP_MAGIC}) {
      for (const bool exclude : {false, true}) {
        cases.push_back({kernel, format, exclude, true});
      }
    }
    cases.push_back({kernel, IFP_MAGIC, true, false});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(AllKernels, BlocksTest, ::testing::ValuesIn(Cases()),
                         [](const auto& test) {
                           std::string name = test.param.kernel +
                                              (test.param.format == SPA_MAGIC ? "_spa" : "_ifp") +
                                              (test.param.exclude_self ? "_self" : "") +
                                              (test.param.prune ? "" : "_noprune");
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

CompareResult Best(std::vector<float> tc, std::vector<std::int32_t> index) {
  CompareResult r;
  r.best_tc = std::move(tc);
  r.best_index = std::move(index);
  return r;
}

TEST(MergeBestTest, HigherWinsTiesGoToTheSmallerIndexAndNothingSeenLoses) {
  CompareResult into = Best({0.5f, 0.5f, 0.5f, 0.0f, 0.7f}, {9, 9, 3, -1, 4});
  const CompareResult part = Best({0.6f, 0.5f, 0.5f, 0.0f, 0.0f}, {20, 7, 8, 12, -1});
  MergeBest(into, part);
  EXPECT_EQ(into.best_tc, (std::vector<float>{0.6f, 0.5f, 0.5f, 0.0f, 0.7f}));
  EXPECT_EQ(into.best_index, (std::vector<std::int32_t>{20, 7, 3, 12, 4}));
}

TEST(HistogramOfTest, CountsEachValueInItsBinAndSkipsValuesOutsideEveryBin) {
  const TCHist hist = HistogramOf({0.0f, 0.0102f, 1.0f, 1.0f, -0.5f, 2.0f});
  TCHist want{};
  want[0] = 1;
  want[1] = 1;
  want[99] = 2;
  EXPECT_EQ(hist, want);
}

}  // namespace
}  // namespace tavrin::test
