// The device kernels' own source, run on the host thread by thread through the shim (one at a
// time lowest or highest first, which turns a missing barrier into a wrong result on every
// run, and all threads at once for ThreadSanitizer): both Tanimoto kernels, self blanking,
// the best-match reduction and its tie-break, the histogram, the slice merge, the fused and
// the tensor-core best-match kernels, and the shim's MMA itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/comparison.h"
#include "engine/tanimoto.h"
#include "gpu/device_bitmaps.h"
#include "gpu/kernel_launch.h"
#include "gpu/kernel_steps.h"
#include "tests/gpu/support/kernel_shim.h"
#include "tests/gpu/support/mma_layout.h"
#include "tests/gpu/test_libraries.h"

namespace tavrin::gpu_test {
namespace {

using gpu::LaunchKernel;
using gpu::LaunchShape;

// Every case runs under both ordered schedules; under real threads (the schedule that
// ThreadSanitizer checks, slow with hundreds of threads a block) a few small cases that reach
// every barrier of the kernel.
const auto kOrdered = testing::Values(Schedule::kLowestFirst, Schedule::kHighestFirst);
const auto kThreads = testing::Values(Schedule::kConcurrent);

struct Device {
  explicit Device(Schedule schedule) : shim(runtime, schedule) {}

  template <typename T>
  T* Upload(const std::vector<T>& host) {
    void* p = nullptr;
    EXPECT_TRUE(runtime.Malloc(&p, host.size() * sizeof(T)).Ok());
    EXPECT_TRUE(runtime.CopyToDevice(p, host.data(), host.size() * sizeof(T)).Ok());
    return static_cast<T*>(p);
  }
  const gpu::DeviceModule& Module() const { return shim.Module(); }

  FakeDeviceRuntime runtime;
  KernelShim shim;
};

template <typename Case>
std::string CaseName(const testing::TestParamInfo<std::tuple<Case, Schedule>>& info) {
  return std::get<0>(info.param).name + ScheduleName(std::get<1>(info.param));
}

// Common bits of two fingerprints.
int Common(const Fingerprint& a, const Fingerprint& b) {
  return static_cast<int>((a & b).count());
}

// --- Tanimoto kernels: every real cell of each real row, nothing else.

struct TanimotoCase {
  std::string name;
  bool sparse;
  double candidate_density;  // > 0.52: sparse candidates longer than a 512-thread block
  int offset;                // first candidate of the batch
};

class TanimotoKernels : public testing::TestWithParam<std::tuple<TanimotoCase, Schedule>> {};

TEST_P(TanimotoKernels, WriteTheTcOfEveryRealCellAndNoOther) {
  const auto& [k, schedule] = GetParam();
  const std::uint32_t format = k.sparse ? SPA_MAGIC : IFP_MAGIC;
  const auto ref_fps = MakeFingerprints(20, -1.0, 5);  // related: duplicates, an empty one
  const auto cand_fps = MakeFingerprints(3, k.candidate_density, 6);
  const FingerprintLibrary ref = test::BuildLibrary(ref_fps, format, ROLE_REFERENCE);
  const FingerprintLibrary cand = test::BuildLibrary(cand_fps, format, ROLE_CANDIDATE);
  constexpr int kRows = 4;  // one block past the candidates: it must write nothing
  const int pitch = ref.nPaddedCount + 16;
  constexpr float kUntouched = -7.0f;
  Device d(schedule);
  auto to_vector = [](const FingerprintLibrary& lib, std::size_t n) {
    return std::vector<int>(lib.pMagArray.get(), lib.pMagArray.get() + n);
  };
  int* mags = d.Upload(to_vector(ref, static_cast<std::size_t>(ref.nPaddedCount)));
  int* matrix =
      d.Upload(std::vector<int>(ref.pMatrix.get(), ref.pMatrix.get() + ref.MatrixEntries()));
  int* cand_matrix =
      d.Upload(std::vector<int>(cand.pMatrix.get(), cand.pMatrix.get() + cand.MatrixEntries()));
  float* tc = d.Upload(std::vector<float>(static_cast<std::size_t>(kRows * pitch), kUntouched));
  std::vector<int> batch_mags(gpu::kConstMagEntries, 0);
  for (int r = 0; r + k.offset < cand.nCount; ++r)
    batch_mags[static_cast<std::size_t>(r)] = cand.pMagArray[r + k.offset];
  ASSERT_TRUE(
      d.runtime
          .CopyToSymbol(d.Module().const_mag_array, batch_mags.data(), batch_mags.size() * 4, 0)
          .Ok());
  const LaunchShape shape{kRows, 1,
                          static_cast<unsigned>(k.sparse ? gpu::kSparseThreads : gpu::kIntThreads),
                          static_cast<std::size_t>(cand.nPaddedDim) * 4};
  ASSERT_TRUE(LaunchKernel(d.runtime, "Tanimoto",
                           k.sparse ? d.Module().tc_matrix_kernel : d.Module().int_tc_matrix_kernel,
                           shape, ref.nPaddedCount, ref.nCount, ref.nPaddedDim, mags, matrix,
                           cand.nCount, cand.nPaddedDim, cand_matrix, tc, k.offset, pitch)
                  .Ok());
  // The sparse kernel fills the real columns, the compressed one the padded ones too.
  const int columns = k.sparse ? ref.nCount : ref.nPaddedCount;
  for (int r = 0; r < kRows; ++r) {
    const int i = k.offset + r;
    for (int j = 0; j < pitch; ++j) {
      float want = kUntouched;
      if (i < cand.nCount && j < columns) {
        const Fingerprint empty;
        const Fingerprint& b = j < ref.nCount ? ref_fps[static_cast<std::size_t>(j)] : empty;
        const Fingerprint& a = cand_fps[static_cast<std::size_t>(i)];
        want = Tanimoto(static_cast<int>(a.count()), static_cast<int>(b.count()), Common(a, b));
      }
      ASSERT_EQ(tc[r * pitch + j], want) << "row " << r << ", column " << j;
    }
  }
}

const TanimotoCase kSparse{"Sparse", true, 0.2, 0};
const TanimotoCase kCompressed{"Compressed", false, 0.2, 0};
INSTANTIATE_TEST_SUITE_P(
    Cases, TanimotoKernels,
    testing::Combine(testing::Values(kSparse,
                                     TanimotoCase{"SparseRowsLongerThanTheBlock", true, 0.6, 0},
                                     TanimotoCase{"SparseSecondCandidateOn", true, 0.2, 1},
                                     kCompressed,
                                     TanimotoCase{"CompressedSecondCandidateOn", false, 0.3, 1}),
                     kOrdered),
    CaseName<TanimotoCase>);
INSTANTIATE_TEST_SUITE_P(Threads, TanimotoKernels,
                         testing::Combine(testing::Values(kSparse, kCompressed), kThreads),
                         CaseName<TanimotoCase>);

// --- Best-match reduction.

struct RowCase {
  std::string name;
  int columns;                               // nTargetRealCount
  std::vector<std::pair<int, float>> cells;  // cells set in an all-zero row
  float value;
  int index;
};

class BestMatchReduction : public testing::TestWithParam<std::tuple<RowCase, Schedule>> {};

TEST_P(BestMatchReduction, FindsTheRowMaximumAtItsSmallestColumn) {
  const auto& [k, schedule] = GetParam();
  const int pitch = (k.columns + 15) / 16 * 16 + 16;
  // Row 5 carries the case; every other row holds 0.5 everywhere, past the columns too.
  std::vector<float> matrix(static_cast<std::size_t>(gpu::kBatchRows * pitch), 0.5f);
  float* row5 = matrix.data() + 5 * pitch;
  std::fill(row5, row5 + pitch, 0.0f);
  row5[k.columns] = 2.0f;  // past the real columns: must never be read
  for (const auto& [j, v] : k.cells) row5[j] = v;
  Device d(schedule);
  float* d_TCMatrix = d.Upload(matrix);
  float* d_MaxTCValue = d.Upload(std::vector<float>(gpu::kBatchRows, -3.0f));
  int* d_MaxTCIndex = d.Upload(std::vector<int>(gpu::kBatchRows, -3));
  // Blocks for rows 0 to 6 only: the kernel's block r reduces row r whatever the grid.
  ASSERT_TRUE(LaunchKernel(d.runtime, "GetMaxTCKernel", d.Module().get_max_tc_kernel,
                           LaunchShape{7, 1, gpu::kMaxThreads, 0}, k.columns, d_MaxTCValue,
                           d_MaxTCIndex, d_TCMatrix, pitch)
                  .Ok());
  EXPECT_EQ(d_MaxTCValue[5], k.value);
  EXPECT_EQ(d_MaxTCIndex[5], k.index);
  if (k.columns > 0) {
    EXPECT_EQ(d_MaxTCValue[6], 0.5f);
  }
}

const RowCase kDifferentSlotsTie{
    "DifferentSlotsTieToTheSmallerColumn", 600, {{128, 0.9f}, {64, 0.9f}}, 0.9f, 64};
// Reaches slot 0 through slot 16 in the first warp's steps.
const RowCase kCarriedThroughTheWarpSteps{
    "BestCarriedThroughTheWarpSteps", 300, {{48, 0.9f}, {5, 0.8f}}, 0.9f, 48};
INSTANTIATE_TEST_SUITE_P(
    Cases, BestMatchReduction,
    testing::Combine(
        testing::Values(
            RowCase{"AllZeroRowGivesZeroAtColumnZero", 300, {}, 0.0f, 0},
            RowCase{"SingleReference", 1, {{0, 0.3f}}, 0.3f, 0},
            RowCase{
                "HundredReferencesTieToTheSmallerColumn", 100, {{90, 0.7f}, {37, 0.7f}}, 0.7f, 37},
            RowCase{"SameSlotTiesToTheSmallerColumn", 600, {{266, 0.9f}, {10, 0.9f}}, 0.9f, 10},
            kDifferentSlotsTie,
            RowCase{"BestInTheSecondQuarterOfTheSlots", 300, {{100, 0.6f}, {3, 0.5f}}, 0.6f, 100},
            kCarriedThroughTheWarpSteps,
            RowCase{"TieAcrossTheWarpSteps", 256, {{31, 0.4f}, {1, 0.4f}, {17, 0.4f}}, 0.4f, 1},
            RowCase{"LastColumnWins", 1000, {{999, 0.8f}, {3, 0.79f}}, 0.8f, 999},
            RowCase{"NoReferencesGiveZeroAndNoIndex", 0, {}, 0.0f, -1}),
        kOrdered),
    CaseName<RowCase>);
INSTANTIATE_TEST_SUITE_P(
    Threads, BestMatchReduction,
    testing::Combine(testing::Values(kDifferentSlotsTie, kCarriedThroughTheWarpSteps), kThreads),
    CaseName<RowCase>);

class ExcludeSelf : public testing::TestWithParam<std::tuple<int, Schedule>> {};

// Offset 128: the batch's diagonal within the real references; -5: a slice that starts
// after the batch's first candidate.
TEST_P(ExcludeSelf, BlanksTheDiagonalOfTheBatchWithinTheRealReferences) {
  const auto& [offset, schedule] = GetParam();
  constexpr int kPitch = 208;
  constexpr int kReal = 200;
  std::vector<float> matrix(static_cast<std::size_t>(gpu::kBatchRows * kPitch), 1.0f);
  Device d(schedule);
  float* d_TCMatrix = d.Upload(matrix);
  ASSERT_TRUE(LaunchKernel(d.runtime, "ExcludeSelf", d.Module().exclude_self,
                           LaunchShape{1, 1, gpu::kExcludeThreads, 0}, kReal, d_TCMatrix, offset,
                           kPitch)
                  .Ok());
  int blanked = 0;
  for (int r = 0; r < gpu::kBatchRows; ++r)
    for (int j = 0; j < kPitch; ++j) {
      const bool diagonal = j == offset + r && j < kReal;
      ASSERT_EQ(d_TCMatrix[r * kPitch + j], diagonal ? 0.0f : 1.0f) << r << "," << j;
      blanked += diagonal;
    }
  EXPECT_EQ(blanked, offset >= 0 ? kReal - offset : gpu::kBatchRows + offset);
}

INSTANTIATE_TEST_SUITE_P(Offsets, ExcludeSelf,
                         testing::Combine(testing::Values(128, -5),
                                          testing::Values(Schedule::kConcurrent,
                                                          Schedule::kLowestFirst,
                                                          Schedule::kHighestFirst)),
                         [](const auto& tp) {
                           const int offset = std::get<0>(tp.param);
                           return (offset < 0 ? "Minus" + std::to_string(-offset)
                                              : std::to_string(offset)) +
                                  ScheduleName(std::get<1>(tp.param));
                         });

// --- Histogram.

struct HistCase {
  std::string name;
  int values;
};

class HistogramKernels : public testing::TestWithParam<std::tuple<HistCase, Schedule>> {};

// Value i is i mod 101 / 99, so bin i mod 101 (bin 100 does not exist: 100/99 is no bin).
TEST_P(HistogramKernels, CountEveryValueOnceWhateverBlockHoldsIt) {
  const auto& [k, schedule] = GetParam();
  const int n = k.values;
  std::vector<float> data(static_cast<std::size_t>(n) + 1, 0.0f);
  TCHist expected{};
  for (int i = 0; i < n; ++i) {
    const int m = i % 101;
    data[static_cast<std::size_t>(i)] = static_cast<float>(m) / 99.0f;
    if (m < 100) ++expected[static_cast<std::size_t>(m)];
  }
  data[static_cast<std::size_t>(n)] = 0.5f;  // just past the count: must not be counted
  Device d(schedule);
  float* d_Data = d.Upload(data);
  int* d_TCHist = d.Upload(std::vector<int>(gpu::kHistBlocks * gpu::kHistStride, -1));
  ASSERT_TRUE(LaunchKernel(d.runtime, "ComputeTCHist", d.Module().compute_tc_hist,
                           LaunchShape{gpu::kHistBlocks, 1, gpu::kHistThreads, 0}, d_Data, n,
                           d_TCHist, gpu::HistBatch(n))
                  .Ok());
  ASSERT_TRUE(LaunchKernel(d.runtime, "addByte", d.Module().add_byte,
                           LaunchShape{1, 1, gpu::kAddByteThreads, 0}, d_TCHist, gpu::kHistBlocks,
                           gpu::kHistStride)
                  .Ok());
  TCHist bins{};
  std::memcpy(bins.data(), d_TCHist, sizeof(bins));
  EXPECT_EQ(bins, expected);
}

const HistCase kOnePastAFullRound{"OnePastAFullRound", 3073};
INSTANTIATE_TEST_SUITE_P(
    Cases, HistogramKernels,
    testing::Combine(testing::Values(HistCase{"NoValues", 0}, HistCase{"OneValue", 1},
                                     HistCase{"OneFullRound", 3072}, kOnePastAFullRound,
                                     HistCase{"ManyRounds", 20000}),
                     kOrdered),
    CaseName<HistCase>);
INSTANTIATE_TEST_SUITE_P(Threads, HistogramKernels,
                         testing::Combine(testing::Values(kOnePastAFullRound), kThreads),
                         CaseName<HistCase>);

// --- Slice merge.

TEST(MergeSliceBest, TakesAStrictlyBetterSliceBestWithItsGlobalIndex) {
  // Running best per row, and the slice's (value, slice-local index) for it.
  const std::vector<float> best = {0.5f, 0.5f, 0.5f, 0.0f, 0.25f};
  const std::vector<int> best_index = {3, 3, 3, -1, 9};
  const std::vector<float> slice = {0.6f, 0.5f, 0.4f, 0.0f, 0.9f};
  const std::vector<int> slice_index = {2, 1, 0, 4, -1};
  Device d(Schedule::kConcurrent);
  float* d_best = d.Upload(best);
  int* d_best_index = d.Upload(best_index);
  ASSERT_TRUE(LaunchKernel(d.runtime, "MergeSliceBest", d.Module().merge_slice_best,
                           LaunchShape{1, 1, gpu::kMergeSliceThreads, 0}, 5,
                           static_cast<const float*>(d.Upload(slice)),
                           static_cast<const int*>(d.Upload(slice_index)), 1000, d_best,
                           d_best_index)
                  .Ok());
  EXPECT_EQ(std::vector<float>(d_best, d_best + 5),
            (std::vector<float>{0.6f, 0.5f, 0.5f, 0.0f, 0.25f}));
  // Equal values keep the earlier slice's (smaller) index; no match in the slice changes nothing.
  EXPECT_EQ(std::vector<int>(d_best_index, d_best_index + 5),
            (std::vector<int>{1002, 3, 3, 1004, 9}));
}

// --- Best-match kernels: the fused one and the tensor-core one, on the same cases.

enum class Kernel { kFused, kTensor };

struct FusedCase {
  std::string name;
  int references;
  int candidates;
  unsigned grid_y;
  int candidate_begin, candidate_end;  // -1: all
  int reference_begin, reference_end;  // -1: all
  bool exclude;
  int shift;
  std::vector<int> planted;        // references that get candidate 3's fingerprint
  int candidate_words = FP_WORDS;  // words of each candidate row the kernel reads
};

class BestMatchKernel : public testing::TestWithParam<std::tuple<FusedCase, Schedule, Kernel>> {};

TEST_P(BestMatchKernel, MergesEachCandidatesBestMatchAsDefined) {
  const auto& [k, schedule, kernel] = GetParam();
  auto ref_fps = MakeFingerprints(k.references, -1.0, 21);  // related: ties and empty compounds
  const auto cand_fps = MakeFingerprints(k.candidates, -1.0, 22);
  for (const int j : k.planted) ref_fps[static_cast<std::size_t>(j)] = cand_fps[3];
  const FingerprintLibrary ref = test::BuildLibrary(ref_fps, IFP_MAGIC, ROLE_REFERENCE);
  const FingerprintLibrary cand = test::BuildLibrary(cand_fps, IFP_MAGIC, ROLE_CANDIDATE);
  const auto bitmaps = gpu::MakeDeviceBitmaps(ref, cand, 1, nullptr);
  ASSERT_TRUE(bitmaps.has_value());
  const int c0 = k.candidate_begin < 0 ? 0 : k.candidate_begin;
  const int c1 = k.candidate_end < 0 ? k.candidates : k.candidate_end;
  const int r0 = k.reference_begin < 0 ? 0 : k.reference_begin;
  const int r1 = k.reference_end < 0 ? k.references : k.reference_end;

  Device d(schedule);
  auto upload_words = [&](const gpu::DeviceBitmaps& b, std::size_t entries) {
    return static_cast<const std::uint32_t*>(
        d.Upload(std::vector<std::uint32_t>(b.matrix, b.matrix + entries)));
  };
  auto upload_mags = [&](const gpu::DeviceBitmaps& b) {
    return static_cast<const std::int32_t*>(
        d.Upload(std::vector<std::int32_t>(b.mags, b.mags + b.count)));
  };
  const gpu::DeviceBitmaps& rb = bitmaps->reference;
  const gpu::DeviceBitmaps& cb = bitmaps->candidate;
  unsigned long long* keys =
      d.Upload(std::vector<unsigned long long>(static_cast<std::size_t>(k.candidates), 0));
  const unsigned grid =
      static_cast<unsigned>((c1 - c0 + gpu::kBestMatchTile - 1) / gpu::kBestMatchTile);
  const bool tensor = kernel == Kernel::kTensor;
  ASSERT_TRUE(LaunchKernel(d.runtime, tensor ? "TensorBestMatchKernel" : "BestMatchKernel",
                           tensor ? d.Module().tensor_best_match : d.Module().best_match,
                           LaunchShape{grid, k.grid_y, gpu::kBestMatchThreads, 0}, c0, c1,
                           upload_words(cb, static_cast<std::size_t>(cb.count * cb.stride)),
                           static_cast<int>(cb.stride), std::min(cb.words, k.candidate_words),
                           upload_mags(cb), r0, r1,
                           upload_words(rb, static_cast<std::size_t>(rb.stride * FP_WORDS)),
                           static_cast<int>(rb.stride), upload_mags(rb), k.exclude ? 1 : 0, k.shift,
                           keys)
                  .Ok());

  // Words past candidate_words count as zero; the magnitudes stay the library's.
  Fingerprint read_words;
  for (int bit = 0; bit < 32 * k.candidate_words && bit < FP_BITS; ++bit) read_words.set(bit);
  for (int i = 0; i < k.candidates; ++i) {
    unsigned long long want = 0;  // no match
    if (i >= c0 && i < c1) {
      float best = 0.0f;
      int best_j = -1;
      for (int j = r0; j < r1; ++j) {
        const Fingerprint& a = cand_fps[static_cast<std::size_t>(i)];
        const Fingerprint& b = ref_fps[static_cast<std::size_t>(j)];
        float v = Tanimoto(static_cast<int>(a.count()), static_cast<int>(b.count()),
                           Common(a & read_words, b));
        if (k.exclude && j == i + k.shift) v = 0.0f;
        if (best_j < 0 || v > best) {
          best = v;
          best_j = j;
        }
      }
      if (best_j >= 0) want = gpu::BestMatchKey(std::bit_cast<std::uint32_t>(best), best_j);
    }
    ASSERT_EQ(keys[i], want) << "candidate " << i << ": Tc "
                             << std::bit_cast<float>(static_cast<std::uint32_t>(keys[i] >> 32))
                             << " at " << static_cast<int>(~static_cast<std::uint32_t>(keys[i]));
  }
}

std::string KernelCaseName(
    const testing::TestParamInfo<std::tuple<FusedCase, Schedule, Kernel>>& info) {
  return std::get<0>(info.param).name + ScheduleName(std::get<1>(info.param)) +
         (std::get<2>(info.param) == Kernel::kTensor ? "Tensor" : "Fused");
}

const auto kKernels = testing::Values(Kernel::kFused, Kernel::kTensor);
const FusedCase kTiesInDifferentBlocks{
    "TiesInDifferentBlocksGoToTheSmallestIndex", 200, 8, 3, -1, -1, -1, -1, false, 0, {10, 150}};
INSTANTIATE_TEST_SUITE_P(
    Cases, BestMatchKernel,
    testing::Combine(
        testing::Values(
            FusedCase{"OneTileEach", 20, 10, 1, -1, -1, -1, -1, false, 0, {}},
            // Shares of 128 references; the fourth block finds none.
            FusedCase{"ReferencesSharedOutOverBlocks", 300, 70, 4, -1, -1, -1, -1, false, 0, {}},
            kTiesInDifferentBlocks,
            // Across threads of a row, the tensor kernel's lanes and warps, and tiles.
            FusedCase{"TiesWithinABlockGoToTheSmallestIndex",
                      140,
                      8,
                      1,
                      -1,
                      -1,
                      -1,
                      -1,
                      false,
                      0,
                      {12, 10, 40, 74, 75}},
            FusedCase{"SelfMatchesOnAShiftedDiagonalCountAsZero",
                      150,
                      90,
                      2,
                      -1,
                      -1,
                      -1,
                      -1,
                      true,
                      5,
                      {}},
            FusedCase{"SelfMatchesOfAWholeLibrary", 90, 90, 2, -1, -1, -1, -1, true, 0, {}},
            FusedCase{"OneRangeOfCandidatesAgainstOneOfReferences",
                      260,
                      150,
                      2,
                      64,
                      140,
                      30,
                      230,
                      false,
                      0,
                      {}},
            FusedCase{"CandidateRowsOfFewerWords", 70, 20, 1, -1, -1, -1, -1, false, 0, {}, 13}),
        kOrdered, kKernels),
    KernelCaseName);
INSTANTIATE_TEST_SUITE_P(Threads, BestMatchKernel,
                         testing::Combine(testing::Values(kTiesInDifferentBlocks), kThreads,
                                          kKernels),
                         KernelCaseName);

// A block whose last warp is not whole cannot run the MMA, which all 32 lanes execute
// together: the shim refuses, as a device's result would be undefined.
TEST(TensorBestMatchKernel, ALaunchWithAPartWarpIsAnError) {
  const auto fps = MakeFingerprints(20, -1.0, 3);
  const FingerprintLibrary ref = test::BuildLibrary(fps, IFP_MAGIC, ROLE_REFERENCE);
  const FingerprintLibrary cand = test::BuildLibrary(fps, IFP_MAGIC, ROLE_CANDIDATE);
  const auto bitmaps = gpu::MakeDeviceBitmaps(ref, cand, 1, nullptr);
  ASSERT_TRUE(bitmaps.has_value());
  const gpu::DeviceBitmaps& rb = bitmaps->reference;
  const gpu::DeviceBitmaps& cb = bitmaps->candidate;
  Device d(Schedule::kLowestFirst);
  const auto* cand_words = static_cast<const std::uint32_t*>(
      d.Upload(std::vector<std::uint32_t>(cb.matrix, cb.matrix + cb.count * cb.stride)));
  const auto* ref_words = static_cast<const std::uint32_t*>(
      d.Upload(std::vector<std::uint32_t>(rb.matrix, rb.matrix + rb.stride * FP_WORDS)));
  const auto* mags =
      static_cast<const std::int32_t*>(d.Upload(std::vector<std::int32_t>(cb.mags, cb.mags + 20)));
  unsigned long long* keys = d.Upload(std::vector<unsigned long long>(20, 0));
  const DeviceStatus status = LaunchKernel(
      d.runtime, "TensorBestMatchKernel", d.Module().tensor_best_match,
      LaunchShape{1, 1, gpu::kBestMatchThreads - 16, 0}, 0, 20, cand_words,
      static_cast<int>(cb.stride), cb.words, mags, 0, 20, ref_words, static_cast<int>(rb.stride),
      static_cast<const std::int32_t*>(d.Upload(std::vector<std::int32_t>(rb.mags, rb.mags + 20))),
      0, 0, keys);
  EXPECT_FALSE(status.Ok());
  EXPECT_NE(status.text.find("an MMA reached by 16 of the 32 lanes of warp 7"), std::string::npos)
      << status.text;
}

// --- The shim's MMA: the fragment layout the PTX ISA documents, on cases worked by hand.

struct MmaCase {
  std::string name;
  std::vector<std::pair<int, std::uint32_t>> a;  // lanes' A registers (others zero)
  std::vector<std::pair<int, std::uint32_t>> b;  // lanes' B registers (others zero)
  std::vector<std::pair<int, int>> d;            // nonzero results: (row * 8 + column, value)
};

class ShimMma : public testing::TestWithParam<MmaCase> {};

TEST_P(ShimMma, CountsTheCommonBitsOfEachRowOfAAndColumnOfB) {
  const MmaCase& k = GetParam();
  std::uint32_t a[kMmaLanes] = {};
  std::uint32_t b[kMmaLanes] = {};
  for (const auto& [lane, bits] : k.a) a[lane] = bits;
  for (const auto& [lane, bits] : k.b) b[lane] = bits;
  int want[64] = {};
  for (const auto& [cell, value] : k.d) want[cell] = value;
  for (int lane = 0; lane < kMmaLanes; ++lane) {
    for (int i = 0; i < 2; ++i) {
      // Lane l holds row l / 4, columns 2 (l % 4) and 2 (l % 4) + 1; C adds on.
      const int cell = lane / 4 * 8 + lane % 4 * 2 + i;
      EXPECT_EQ(MmaAndPopcResult(a, b, lane, i, 1000), 1000 + want[cell])
          << "lane " << lane << ", accumulator " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShimMma,
    testing::Values(
        // Lane 5 holds bits 32 .. 63 of row 1 of A; lanes 1, 5, ..., 29 the same bits of the
        // eight columns of B. Lane 4 * 3 + 1 = 13 (column 3) shares 16 of them.
        MmaCase{"ARowMeetsEveryColumnInItsQuarter",
                {{5, 0xFFFFFFFFu}},
                {{1, 1u},
                 {5, 3u},
                 {9, 7u},
                 {13, 0xFFFFu},
                 {17, 0u},
                 {21, 0x80000000u},
                 {25, 0xFFFFFFFFu},
                 {29, 0x0F0F0F0Fu}},
                {{8 + 0, 1},
                 {8 + 1, 2},
                 {8 + 2, 3},
                 {8 + 3, 16},
                 {8 + 5, 1},
                 {8 + 6, 32},
                 {8 + 7, 16}}},
        // The same bits in different quarters of k never meet: lane 8 holds row 2, k 0 .. 31;
        // lane 9 column 2, k 32 .. 63.
        MmaCase{"DifferentQuartersOfKDoNotMeet", {{8, 0xFFu}}, {{9, 0xFFu}}, {}},
        // Row 7 (lanes 28 .. 31) against column 6 (lanes 24 .. 27), all four quarters.
        MmaCase{"AllFourQuartersAddUp",
                {{28, 1u}, {29, 3u}, {30, 7u}, {31, 15u}},
                {{24, 0xFFFFFFFFu}, {25, 0xFFFFFFFFu}, {26, 0xFFFFFFFFu}, {27, 0xFFFFFFFFu}},
                {{7 * 8 + 6, 1 + 2 + 3 + 4}}}),
    [](const auto& tp) { return tp.param.name; });

}  // namespace
}  // namespace tavrin::gpu_test
