// Kernel behaviour through the host emulation, which runs the device's own per-thread
// steps: the best-match reduction and its tie-break, self blanking, and the histogram.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/comparison.h"
#include "gpu/kernel_emulator.h"
#include "gpu/kernel_steps.h"

namespace tavrin::gpu {
namespace {

struct Device {
  FakeDeviceRuntime runtime;
  KernelEmulator emulator{runtime};

  template <typename T>
  T* Upload(const std::vector<T>& host) {
    void* p = nullptr;
    EXPECT_TRUE(runtime.Malloc(&p, host.size() * sizeof(T)).Ok());
    EXPECT_TRUE(runtime.CopyToDevice(p, host.data(), host.size() * sizeof(T)).Ok());
    return static_cast<T*>(p);
  }

  DeviceStatus Launch(const char* name, const void* entry, unsigned grid, unsigned block,
                      std::vector<void*> args) {
    KernelLaunch launch;
    launch.name = name;
    launch.entry = entry;
    launch.grid = grid;
    launch.block = block;
    launch.args = std::move(args);
    return runtime.Launch(launch);
  }
};

struct RowCase {
  std::string name;
  int columns;                               // nTargetRealCount
  std::vector<std::pair<int, float>> cells;  // cells set in an all-zero row
  float value;
  int index;
};

class BestMatchReduction : public testing::TestWithParam<RowCase> {};

TEST_P(BestMatchReduction, FindsTheRowMaximumAtItsSmallestColumn) {
  const RowCase& k = GetParam();
  const int pitch = (k.columns + 15) / 16 * 16 + 16;
  // Row 5 carries the case; every other row holds 0.5 everywhere, past the columns too.
  std::vector<float> matrix(static_cast<std::size_t>(kBatchRows * pitch), 0.5f);
  float* row5 = matrix.data() + 5 * pitch;
  std::fill(row5, row5 + pitch, 0.0f);
  row5[k.columns] = 2.0f;  // past the real columns: must never be read
  for (const auto& [j, v] : k.cells) row5[j] = v;
  Device d;
  float* d_TCMatrix = d.Upload(matrix);
  float* d_MaxTCValue = d.Upload(std::vector<float>(kBatchRows, -3.0f));
  int* d_MaxTCIndex = d.Upload(std::vector<int>(kBatchRows, -3));
  int n = k.columns;
  int TCMatrixPitch = pitch;
  ASSERT_TRUE(d.Launch("GetMaxTCKernel", d.emulator.Module().get_max_tc_kernel, kBatchRows,
                       kMaxThreads, {&n, &d_MaxTCValue, &d_MaxTCIndex, &d_TCMatrix, &TCMatrixPitch})
                  .Ok());
  EXPECT_EQ(d_MaxTCValue[5], k.value);
  EXPECT_EQ(d_MaxTCIndex[5], k.index);
  if (k.columns > 0) {
    EXPECT_EQ(d_MaxTCValue[6], 0.5f);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BestMatchReduction,
    testing::Values(
        RowCase{"AllZeroRowGivesZeroAtColumnZero", 300, {}, 0.0f, 0},
        RowCase{"SingleReference", 1, {{0, 0.3f}}, 0.3f, 0},
        RowCase{"HundredReferencesTieToTheSmallerColumn", 100, {{90, 0.7f}, {37, 0.7f}}, 0.7f, 37},
        RowCase{"SameSlotTiesToTheSmallerColumn", 600, {{266, 0.9f}, {10, 0.9f}}, 0.9f, 10},
        RowCase{"DifferentSlotsTieToTheSmallerColumn", 600, {{128, 0.9f}, {64, 0.9f}}, 0.9f, 64},
        RowCase{"TieAcrossTheWarpSteps", 256, {{31, 0.4f}, {1, 0.4f}, {17, 0.4f}}, 0.4f, 1},
        RowCase{"LastColumnWins", 1000, {{999, 0.8f}, {3, 0.79f}}, 0.8f, 999},
        RowCase{"NoReferencesGiveZeroAndNoIndex", 0, {}, 0.0f, -1}),
    [](const auto& tp) { return tp.param.name; });

TEST(ExcludeSelf, BlanksTheDiagonalOfTheBatchWithinTheRealReferences) {
  constexpr int kPitch = 208;
  constexpr int kReal = 200;  // batch at Offset 128: the diagonal of rows 0..71 is real
  std::vector<float> matrix(static_cast<std::size_t>(kBatchRows * kPitch), 1.0f);
  Device d;
  float* d_TCMatrix = d.Upload(matrix);
  int real = kReal;
  int offset = 128;
  int pitch = kPitch;
  ASSERT_TRUE(d.Launch("ExcludeSelf", d.emulator.Module().exclude_self, 1, kExcludeThreads,
                       {&real, &d_TCMatrix, &offset, &pitch})
                  .Ok());
  int blanked = 0;
  for (int r = 0; r < kBatchRows; ++r)
    for (int j = 0; j < kPitch; ++j) {
      const bool diagonal = j == offset + r && j < kReal;
      EXPECT_EQ(d_TCMatrix[r * kPitch + j], diagonal ? 0.0f : 1.0f) << r << "," << j;
      blanked += diagonal;
    }
  EXPECT_EQ(blanked, kReal - offset);
}

struct HistCase {
  std::string name;
  int values;
};

class HistogramKernels : public testing::TestWithParam<HistCase> {};

// Value i is i mod 101 / 99, so bin i mod 101 (bin 100 does not exist: 100/99 is no bin).
TEST_P(HistogramKernels, CountEveryValueOnceWhateverBlockHoldsIt) {
  const int n = GetParam().values;
  std::vector<float> data(static_cast<std::size_t>(n) + 1, 0.0f);
  TCHist expected{};
  for (int i = 0; i < n; ++i) {
    const int m = i % 101;
    data[static_cast<std::size_t>(i)] = static_cast<float>(m) / 99.0f;
    if (m < 100) ++expected[static_cast<std::size_t>(m)];
  }
  data[static_cast<std::size_t>(n)] = 0.5f;  // just past the count: must not be counted
  Device d;
  float* d_Data = d.Upload(data);
  int* d_TCHist = d.Upload(std::vector<int>(kHistBlocks * kHistStride, -1));
  int count = n;
  int batch = HistBatch(n);
  int dim = kHistBlocks;
  int stride = kHistStride;
  ASSERT_TRUE(d.Launch("ComputeTCHist", d.emulator.Module().compute_tc_hist, kHistBlocks,
                       kHistThreads, {&d_Data, &count, &d_TCHist, &batch})
                  .Ok());
  ASSERT_TRUE(d.Launch("addByte", d.emulator.Module().add_byte, 1, kAddByteThreads,
                       {&d_TCHist, &dim, &stride})
                  .Ok());
  TCHist bins{};
  std::memcpy(bins.data(), d_TCHist, sizeof(bins));
  EXPECT_EQ(bins, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, HistogramKernels,
                         testing::Values(HistCase{"NoValues", 0}, HistCase{"OneValue", 1},
                                         HistCase{"OneFullRound", 3072},
                                         HistCase{"OnePastAFullRound", 3073},
                                         HistCase{"ManyRounds", 100000}),
                         [](const auto& tp) { return tp.param.name; });

}  // namespace
}  // namespace tavrin::gpu
