// The classic pipelines' control flow against the fake runtime, with the kernels' own source
// run on the host: allocation order and codes, freeing on every path, batches and constant
// copies, the self flag, reference slices, and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/gpu/pipeline_harness.h"

namespace tavrin::gpu_test {
namespace {

constexpr std::int32_t kUntouched = 7;

TCHist SentinelHist() {
  TCHist hist;
  hist.fill(kUntouched);
  return hist;
}

std::vector<const void*> Sorted(std::vector<const void*> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Every successful allocation was freed exactly once, and nothing else was freed.
void ExpectEverythingFreed(const FakeDeviceRuntime& runtime) {
  EXPECT_TRUE(runtime.LiveAllocations().empty());
  EXPECT_EQ(Sorted(runtime.AllocatedPointers()), Sorted(runtime.FreedPointers()));
}

std::uint32_t FormatOf(bool sparse) {
  return sparse ? SPA_MAGIC : IFP_MAGIC;
}

struct AllocationCase {
  std::string name;
  bool sparse;
  int failing_malloc;  // 1-based
  int code;
};

class AllocationFailure : public testing::TestWithParam<AllocationCase> {};

TEST_P(AllocationFailure, ReturnsItsCodeAndFreesWhatWasAllocated) {
  const AllocationCase& k = GetParam();
  LibraryPair libs = RandomPair(17, 130, FormatOf(k.sparse));
  PipelineHarness h;
  h.runtime.FailMalloc(k.failing_malloc);
  TCHist hist = SentinelHist();
  std::atomic<std::int32_t> progress{0};

  EXPECT_EQ(CodeNumber(h.Run(libs.reference, libs.candidate, 0, hist, progress)), k.code);
  EXPECT_EQ(h.runtime.Count("malloc"), k.failing_malloc);
  EXPECT_EQ(h.runtime.Count("free"), k.failing_malloc - 1);
  ExpectEverythingFreed(h.runtime);
  EXPECT_EQ(hist, SentinelHist());
  EXPECT_NE(h.error.find("could not allocate"), std::string::npos) << h.error;
  // The first six come before any work; the histogram buffer after all batches.
  EXPECT_EQ(h.runtime.Count("launch") > 0, k.failing_malloc == 7);
}

INSTANTIATE_TEST_SUITE_P(Cases, AllocationFailure,
                         testing::Values(AllocationCase{"ReferenceMagnitudes", true, 1, 2},
                                         AllocationCase{"ReferenceMatrix", true, 2, 3},
                                         AllocationCase{"CandidateMatrix", true, 3, 4},
                                         AllocationCase{"TcMatrix", true, 4, 5},
                                         AllocationCase{"BestIndexes", true, 5, 6},
                                         AllocationCase{"BestValues", true, 6, 7},
                                         AllocationCase{"SparseHistogram", true, 7, 8},
                                         AllocationCase{"CompressedReferenceMagnitudes", false, 1,
                                                        2},
                                         AllocationCase{"CompressedTcMatrix", false, 4, 5},
                                         AllocationCase{"CompressedHistogram", false, 7, 9}),
                         [](const auto& tp) { return tp.param.name; });

TEST(ConstantCopy, FailingInBatchThreeStopsWithCodeZeroAtProgressThree) {
  LibraryPair libs = RandomPair(20, 300, SPA_MAGIC);
  PipelineHarness h;
  h.runtime.FailSymbolCopy(3);
  TCHist hist = SentinelHist();
  std::atomic<std::int32_t> progress{0};

  EXPECT_EQ(h.Run(libs.reference, libs.candidate, 0, hist, progress),
            CompareCode::kSymbolCopyFailed);
  EXPECT_EQ(progress.load(), 3);
  EXPECT_EQ(hist, SentinelHist());
  EXPECT_EQ(h.runtime.Count("malloc"), 6);
  ExpectEverythingFreed(h.runtime);
  EXPECT_EQ(h.runtime.LaunchCount("TCMatrixKernel"), 2);
}

struct BatchCase {
  std::string name;
  int candidates;
  std::vector<std::size_t> symbol_copies;  // bytes per batch
};

class Batches : public testing::TestWithParam<std::tuple<BatchCase, bool>> {};

TEST_P(Batches, CopyEachBatchsMagnitudesAndCountProgressByBatch) {
  const auto& [k, sparse] = GetParam();
  LibraryPair libs = RandomPair(17, k.candidates, FormatOf(sparse));
  PipelineHarness h;
  std::vector<std::int32_t> progress_at_launch;
  std::atomic<std::int32_t> progress{0};
  const char* tanimoto = sparse ? "TCMatrixKernel" : "IntTCMatrixKernel";
  h.runtime.SetLaunchHook([&](const KernelLaunch& launch) {
    if (std::string(launch.name) == tanimoto) progress_at_launch.push_back(progress.load());
    return h.shim.Run(launch);
  });
  TCHist hist{};

  ASSERT_EQ(h.Run(libs.reference, libs.candidate, 0, hist, progress), CompareCode::kOk) << h.error;
  const auto batches = static_cast<std::int32_t>(k.symbol_copies.size());
  EXPECT_EQ(h.runtime.SymbolCopySizes(), k.symbol_copies);
  EXPECT_EQ(progress.load(), batches);
  std::vector<std::int32_t> expected_progress;
  for (std::int32_t b = 1; b <= batches; ++b) expected_progress.push_back(b);
  EXPECT_EQ(progress_at_launch, expected_progress);
  EXPECT_EQ(h.runtime.LaunchCount("GetMaxTCKernel"), batches);
  EXPECT_EQ(h.runtime.LaunchCount("ComputeTCHist"), 1);
  EXPECT_EQ(h.runtime.LaunchCount("addByte"), 1);
  ExpectEverythingFreed(h.runtime);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Batches,
    testing::Combine(testing::Values(BatchCase{"OneFullBatch", 128, {512}},
                                     BatchCase{"OneCandidateMore", 129, {512, 4}},
                                     BatchCase{"TwoFullBatches", 256, {512, 512}},
                                     BatchCase{"OneCandidate", 1, {4}}),
                     testing::Bool()),
    [](const auto& tp) {
      return std::get<0>(tp.param).name + (std::get<1>(tp.param) ? "Sparse" : "Compressed");
    });

class SelfFlag : public testing::TestWithParam<int> {};

TEST_P(SelfFlag, LaunchesExcludeSelfOncePerBatchOnlyWhenSet) {
  LibraryPair libs = RandomPair(300, 300, IFP_MAGIC);
  PipelineHarness h;
  TCHist hist{};
  std::atomic<std::int32_t> progress{0};
  ASSERT_EQ(h.Run(libs.reference, libs.candidate, GetParam(), hist, progress), CompareCode::kOk);
  EXPECT_EQ(h.runtime.LaunchCount("ExcludeSelf"), GetParam() != 0 ? 3 : 0);
}

INSTANTIATE_TEST_SUITE_P(Flags, SelfFlag, testing::Values(0, 1, 2));

std::string Describe(const FakeCall& call) {
  if (call.op == "launch")
    return "launch " + call.name + " " + std::to_string(call.grid) + "x" +
           std::to_string(call.block) +
           (call.shared_bytes ? " +" + std::to_string(call.shared_bytes) : "");
  return call.op + (call.bytes ? " " + std::to_string(call.bytes) : "");
}

TEST(CallSequence, OneReferenceOneCandidateSelfComparison) {
  Fingerprint fp;
  for (std::size_t k = 0; k < 8; ++k) fp.set(k * 3);  // 8 positions size the sparse rows
  const auto ref = test::BuildLibrary({fp}, SPA_MAGIC, ROLE_REFERENCE);
  const auto cand = test::BuildLibrary({fp}, SPA_MAGIC, ROLE_CANDIDATE);
  const int dim = ref.nPaddedDim;
  const int cand_dim = cand.nPaddedDim;
  PipelineHarness h;
  TCHist hist{};
  std::atomic<std::int32_t> progress{0};

  ASSERT_EQ(h.Run(ref, cand, 1, hist, progress), CompareCode::kOk) << h.error;
  std::vector<std::string> calls;
  for (const auto& call : h.runtime.Calls()) calls.push_back(Describe(call));
  const std::string ref_matrix = std::to_string(16 * dim * 4);
  const std::string cand_matrix = std::to_string(cand_dim * 4);
  const std::vector<std::string> expected = {
      "malloc 64",  // reference magnitudes, padded to 16
      "malloc " + ref_matrix,
      "malloc " + cand_matrix,
      "malloc 8192",  // Tc matrix: pitch 16 x 128 rows
      "malloc 512",   // best indexes, one batch
      "malloc 512",   // best values
      "to_device 64",
      "to_device " + ref_matrix,
      "to_device " + cand_matrix,
      "to_symbol 4",
      "launch TCMatrixKernel 1x512 +" + cand_matrix,  // one row
      "sync",
      "launch ExcludeSelf 1x192",
      "sync",
      "launch GetMaxTCKernel 1x256",
      "sync",
      "malloc 8192",
      "launch ComputeTCHist 16x192",
      "sync",
      "launch addByte 1x192",
      "sync",
      "to_host 400",
      "free",
      "free",
      "free",
      "free",
      "free",
      "free",
      "free"};
  EXPECT_EQ(calls, expected);
  TCHist expected_hist{};
  expected_hist[0] = 1;  // its only match is itself, blanked to 0.0
  EXPECT_EQ(hist, expected_hist);
}

TEST(CallSequence, CompressedKernelStagesTheCandidateRowInSharedMemory) {
  LibraryPair libs = RandomPair(3, 3, IFP_MAGIC);
  PipelineHarness h;
  TCHist hist{};
  std::atomic<std::int32_t> progress{0};
  ASSERT_EQ(h.Run(libs.reference, libs.candidate, 0, hist, progress), CompareCode::kOk) << h.error;
  const auto& calls = h.runtime.Calls();
  const auto it = std::find_if(calls.begin(), calls.end(),
                               [](const FakeCall& c) { return c.name == "IntTCMatrixKernel"; });
  ASSERT_NE(it, calls.end());
  EXPECT_EQ(Describe(*it), "launch IntTCMatrixKernel 3x256 +128");
}

struct DeviceFailureCase {
  std::string name;
  std::function<void(FakeDeviceRuntime&)> inject;
};

class DeviceFailure : public testing::TestWithParam<DeviceFailureCase> {};

TEST_P(DeviceFailure, IsReportedNotIgnoredAndLeavesNothingBehind) {
  LibraryPair libs = RandomPair(40, 200, SPA_MAGIC);
  PipelineHarness h;
  GetParam().inject(h.runtime);
  TCHist hist = SentinelHist();
  std::atomic<std::int32_t> progress{0};
  EXPECT_EQ(h.Run(libs.reference, libs.candidate, 1, hist, progress), CompareCode::kDeviceError);
  EXPECT_EQ(hist, SentinelHist());
  EXPECT_NE(h.error.find("injected failure"), std::string::npos) << h.error;
  ExpectEverythingFreed(h.runtime);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceFailure,
    testing::Values(
        DeviceFailureCase{"TanimotoLaunch", [](auto& r) { r.FailLaunchOf("TCMatrixKernel"); }},
        DeviceFailureCase{"ExcludeSelfLaunch", [](auto& r) { r.FailLaunchOf("ExcludeSelf"); }},
        DeviceFailureCase{"ReductionLaunch", [](auto& r) { r.FailLaunchOf("GetMaxTCKernel"); }},
        DeviceFailureCase{"HistogramLaunch", [](auto& r) { r.FailLaunchOf("ComputeTCHist"); }},
        DeviceFailureCase{"WaitAfterTheSecondTanimotoKernel",
                          [](auto& r) { r.FailSynchronize(3); }},
        DeviceFailureCase{"FinalWait", [](auto& r) { r.FailSynchronize(5); }},
        DeviceFailureCase{"HistogramCopyBack", [](auto& r) { r.FailCopyToHost(1); }}),
    [](const auto& tp) { return tp.param.name; });

TEST(Cancel, StopsBeforeTheNextBatchAndFreesEverything) {
  LibraryPair libs = RandomPair(17, 300, IFP_MAGIC);
  PipelineHarness h;
  std::atomic<bool> cancel{true};
  TCHist hist = SentinelHist();
  std::atomic<std::int32_t> progress{0};
  EXPECT_EQ(h.Run(libs.reference, libs.candidate, 0, hist, progress, &cancel),
            CompareCode::kCancelled);
  EXPECT_EQ(h.runtime.Count("launch"), 0);
  EXPECT_EQ(hist, SentinelHist());
  ExpectEverythingFreed(h.runtime);
}

struct SliceCase {
  std::string name;
  int references;
  int candidates;
  std::int32_t slice;  // references per Tanimoto launch
  bool sparse;
  bool exclude_self;
  int shift;  // candidate i is reference i + shift
};

class ReferenceSlices : public testing::TestWithParam<SliceCase> {};

// A reference library split into slices gives the best matches of one launch over all of it:
// ties across slices keep the smaller index, and the self-matches of a shifted diagonal are
// blanked in whichever slice holds them.
TEST_P(ReferenceSlices, GiveTheBestMatchesOfTheWholeReferenceLibrary) {
  const SliceCase& k = GetParam();
  const auto ref_fps = MakeFingerprints(k.references, -1.0, 31);  // related: many ties
  const std::vector<Fingerprint> cand_fps(ref_fps.begin() + k.shift,
                                          ref_fps.begin() + k.shift + k.candidates);
  const std::uint32_t format = FormatOf(k.sparse);
  const auto ref = test::BuildLibrary(ref_fps, format, ROLE_REFERENCE);
  const auto cand = test::BuildLibrary(cand_fps, format, ROLE_CANDIDATE);
  PipelineHarness h;
  h.slice_references = k.slice;
  h.diagonal_shift = k.shift;
  TCHist hist{};
  std::atomic<std::int32_t> progress{0};
  std::vector<float> best_tc(static_cast<std::size_t>(k.candidates));
  std::vector<std::int32_t> best_index(static_cast<std::size_t>(k.candidates));
  ASSERT_EQ(h.Run(ref, cand, k.exclude_self ? 1 : 0, hist, progress, nullptr, best_tc.data(),
                  best_index.data()),
            CompareCode::kOk)
      << h.error;

  const test::DefinedResult want = BestByDefinition(ref_fps, cand_fps, k.exclude_self, k.shift);
  EXPECT_EQ(best_tc, want.best_tc);
  EXPECT_EQ(best_index, want.best_index);
  EXPECT_EQ(hist, want.hist);
  const int slices = (ref.nPaddedCount + k.slice - 1) / k.slice;
  const int batches = (k.candidates + 127) / 128;
  EXPECT_EQ(h.runtime.LaunchCount(k.sparse ? "TCMatrixKernel" : "IntTCMatrixKernel"),
            batches * slices);
  EXPECT_EQ(h.runtime.LaunchCount("MergeSliceBest"), batches * (slices - 1));
  EXPECT_EQ(h.runtime.Count("to_device_2d"), slices);
  ExpectEverythingFreed(h.runtime);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReferenceSlices,
    testing::Values(SliceCase{"ThreeSlicesSparse", 40, 30, 16, true, false, 0},
                    SliceCase{"ThreeSlicesCompressed", 40, 30, 16, false, false, 0},
                    SliceCase{"LastSliceShorter", 70, 20, 32, false, false, 0},
                    SliceCase{"SelfComparisonAcrossSlices", 60, 60, 16, true, true, 0},
                    SliceCase{"ShiftedDiagonalAcrossSlices", 80, 50, 16, false, true, 21},
                    SliceCase{"TwoBatchesOfCandidates", 140, 140, 48, false, true, 0}),
    [](const auto& tp) { return tp.param.name; });

struct RefusalCase {
  std::string name;
  bool sparse;
  int target_dim, ref_dim;
  int candidate_magnitude;
  std::string says;
};

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, RefusesArgumentsBeyondTheKernelBeforeAllocating) {
  const RefusalCase& k = GetParam();
  constexpr int kTargets = 16;
  std::vector<std::int32_t> target_mags(kTargets, 1);
  std::vector<std::int32_t> target_matrix(static_cast<std::size_t>(kTargets * k.target_dim), 0);
  std::vector<std::int32_t> cand_mags(2, k.candidate_magnitude);
  std::vector<std::int32_t> cand_matrix(static_cast<std::size_t>(2 * k.ref_dim), 0);
  for (int s = 0; s < k.ref_dim; ++s) cand_matrix[static_cast<std::size_t>(s)] = s;
  FakeDeviceRuntime runtime;
  KernelShim shim(runtime);
  gpu::PipelineContext context(runtime, shim.Module());
  TCHist hist = SentinelHist();
  std::atomic<std::int32_t> progress{0};
  const gpu::PipelineFunction pipeline = k.sparse
                                             ? gpu::PipelineFunction{&gpu::CompareSparseLibraries}
                                             : gpu::PipelineFunction{&gpu::CompareIntLibraries};
  EXPECT_EQ(
      pipeline(context, kTargets, kTargets, k.target_dim, target_mags.data(), target_matrix.data(),
               2, 2, k.ref_dim, cand_mags.data(), cand_matrix.data(), 0, hist.data(), &progress),
      CompareCode::kBadLibrary);
  EXPECT_EQ(runtime.Count("malloc"), 0);
  EXPECT_EQ(runtime.Count("launch"), 0);
  EXPECT_NE(context.error.find(k.says), std::string::npos) << context.error;
}

INSTANTIATE_TEST_SUITE_P(Cases, Refusal,
                         testing::Values(RefusalCase{"CompressedRowsOverTwoHundredFiftySixWords",
                                                     false, 31, 272, 3, "at most 256"},
                                         RefusalCase{"CompressedReferenceWiderThanCandidateRows",
                                                     false, 33, 32, 3, "candidate rows only 32"},
                                         RefusalCase{"SparseCandidateLongerThanItsRow", true, 4, 16,
                                                     17, "candidate compound 0"},
                                         RefusalCase{"SparseRowBeyondSharedMemory", true, 4, 12304,
                                                     3, "shared memory"}),
                         [](const auto& tp) { return tp.param.name; });

}  // namespace
}  // namespace tavrin::gpu_test
