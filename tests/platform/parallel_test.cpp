#include "platform/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace tavrin {
namespace {

struct ChunkCase {
  std::int32_t n;
  std::int32_t chunk;
  std::int32_t tail;
  int threads;
  // The chunks in order: whole ones of `chunk`, then (with a tail) those of `tail`.
  std::vector<std::pair<std::int32_t, std::int32_t>> want;
};

class Chunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(Chunks, CoverTheRangeOnceInTheGivenSizes) {
  const ChunkCase& c = GetParam();
  std::mutex mutex;
  std::vector<std::pair<std::int32_t, std::int32_t>> got;
  const bool finished = ParallelChunks(
      c.n, c.chunk, c.threads, nullptr,
      [&](std::int32_t first, std::int32_t last) {
        const std::lock_guard<std::mutex> lock(mutex);
        got.emplace_back(first, last);
      },
      c.tail);
  EXPECT_TRUE(finished);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Chunks,
    ::testing::Values(
        // No tail: whole chunks and a short last one.
        ChunkCase{600, 256, 0, 2, {{0, 256}, {256, 512}, {512, 600}}},
        // Two threads, chunks of 100 until fewer than 4 x 100 are left, then of 30.
        ChunkCase{1000, 100, 30, 2, {{0, 100},   {100, 200}, {200, 300}, {300, 400}, {400, 500},
                                     {500, 600}, {600, 630}, {630, 660}, {660, 690}, {690, 720},
                                     {720, 750}, {750, 780}, {780, 810}, {810, 840}, {840, 870},
                                     {870, 900}, {900, 930}, {930, 960}, {960, 990}, {990, 1000}}},
        // One thread has nothing to balance: the tail is not used.
        ChunkCase{300, 100, 30, 1, {{0, 100}, {100, 200}, {200, 300}}},
        // Less than the tail's start from the beginning: small chunks only.
        ChunkCase{70, 100, 30, 2, {{0, 30}, {30, 60}, {60, 70}}}, ChunkCase{0, 100, 30, 2, {}}));

TEST(Chunks, StopStartingChunksOnceCancelled) {
  std::atomic<bool> cancel{false};
  std::atomic<int> calls{0};
  const bool finished = ParallelChunks(
      std::int32_t{1000}, std::int32_t{100}, 2, &cancel,
      [&](std::int32_t, std::int32_t) {
        ++calls;
        cancel = true;
      },
      std::int32_t{10});
  EXPECT_FALSE(finished);
  EXPECT_LE(calls.load(), 2);  // at most the one under way on each thread
}

}  // namespace
}  // namespace tavrin
