// The per-thread arithmetic of the device kernels, tested on its own: both
// population counts, the two intersection counts and the staging of a candidate row. (Tc and
// the bin rule live in engine/tanimoto.h and are tested with the engine.)
#include "gpu/kernel_steps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tavrin::gpu {
namespace {

TEST(PopulationCount, BranchFreeFormAgreesWithTheHardwareCountOnEdgeWords) {
  for (std::uint32_t w : {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 0x55555555u, 0xAAAAAAAAu, 0x0Bu, 0x06u,
                          0x01010101u, 0xFF000000u, 0x7FFFFFFFu}) {
    EXPECT_EQ(PopCountSwar(w), __builtin_popcount(w)) << std::hex << w;
    EXPECT_EQ(PopCount(w), __builtin_popcount(w)) << std::hex << w;
  }
}

TEST(PopulationCount, BranchFreeFormAgreesWithTheHardwareCountOnRandomWords) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) {
    const auto w = static_cast<std::uint32_t>(rng());
    ASSERT_EQ(PopCountSwar(w), __builtin_popcount(w)) << std::hex << w;
  }
}

struct MergeCase {
  std::string name;
  std::vector<int> query;
  std::vector<std::int32_t> reference;
  int common;
};

class SparseIntersection : public testing::TestWithParam<MergeCase> {};

// The reference column is strided like a dimension-major matrix (3 compounds per row).
TEST_P(SparseIntersection, CountsSharedPositionsInAStridedColumn) {
  const MergeCase& k = GetParam();
  constexpr int kStride = 3;
  std::vector<std::int32_t> matrix(k.reference.size() * kStride + 1, -99);
  for (std::size_t m = 0; m < k.reference.size(); ++m) matrix[m * kStride + 1] = k.reference[m];
  EXPECT_EQ(SparseCommon(k.query.data(), static_cast<int>(k.query.size()), matrix.data() + 1,
                         kStride, static_cast<int>(k.reference.size())),
            k.common);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SparseIntersection,
    testing::Values(MergeCase{"TwoShared", {3, 7, 10}, {1, 3, 10, 12}, 2},
                    MergeCase{"SameLists", {0, 5, 900, 991}, {0, 5, 900, 991}, 4},
                    MergeCase{"EmptyReference", {1, 2}, {}, 0},
                    MergeCase{"EmptyCandidate", {}, {1, 2}, 0},
                    MergeCase{"ReferenceBeyondEveryCandidatePosition", {1, 2, 3}, {4, 5}, 0},
                    MergeCase{"CandidateBeyondEveryReferencePosition", {8, 9}, {1, 2, 3}, 0},
                    MergeCase{"InterleavedDisjoint", {0, 2, 4, 6}, {1, 3, 5, 7}, 0},
                    MergeCase{"LastPositionsOnly", {1, 991}, {2, 991}, 1}),
    [](const auto& tp) { return tp.param.name; });

struct WordCase {
  std::string name;
  std::uint32_t query, reference;
  int common;
};

class WordIntersection : public testing::TestWithParam<WordCase> {};

TEST_P(WordIntersection, CountsSharedBitsOfEveryWord) {
  const WordCase& k = GetParam();
  // Word 1 of both compounds carries the case, words 0 and 2 add fixed counts (1 and 0).
  const int query[3] = {1, static_cast<int>(k.query), 0};
  const std::int32_t column[6] = {1, 0, static_cast<std::int32_t>(k.reference), 0, -1, 0};
  EXPECT_EQ(WordsCommon(query, column, 2, 3), 1 + k.common);
}

INSTANTIATE_TEST_SUITE_P(Cases, WordIntersection,
                         testing::Values(WordCase{"OneSharedBit", 0xBu, 0x6u, 1},
                                         WordCase{"FullWords", 0xFFFFFFFFu, 0xFFFFFFFFu, 32},
                                         WordCase{"SignBitCountsLikeAnyOther", 0x80000000u,
                                                  0x80000000u, 1},
                                         WordCase{"Disjoint", 0x0F0F0F0Fu, 0xF0F0F0F0u, 0}),
                         [](const auto& tp) { return tp.param.name; });

TEST(StageQuery, CopiesARowLongerThanTheBlock) {
  std::vector<std::int32_t> row(1000);
  for (int s = 0; s < 1000; ++s) row[static_cast<std::size_t>(s)] = s * 3;
  std::vector<int> shared(1000, -1);
  constexpr int kThreads = 512;
  for (int t = 0; t < kThreads; ++t) StageQuery(shared.data(), row.data(), 1000, t, kThreads);
  EXPECT_EQ(std::vector<int>(row.begin(), row.end()), shared);
}

}  // namespace
}  // namespace tavrin::gpu
