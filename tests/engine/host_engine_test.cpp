// The host engine's single cases: the Tc and bin tables, refusals, cancellation, progress and
// kernel choice. Each runs on every kernel this processor runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <functional>
#include <thread>

#include "engine/host_engine.h"
#include "tests/engine/library_builder.h"

namespace tavrin::test {
namespace {

std::unique_ptr<ComparisonEngine> Engine(const std::string& kernel, bool prune = true,
                                         int threads = 1) {
  std::string error;
  auto engine = MakeHostEngine({kernel, threads, prune}, &error);
  EXPECT_NE(engine, nullptr) << error;
  return engine;
}

CompareResult CompareOnce(ComparisonEngine& engine, const FingerprintLibrary& ref,
                          const FingerprintLibrary& cand, bool exclude_self = false) {
  CompareRequest request;
  request.reference = ref;
  request.candidate = cand;
  request.exclude_self = exclude_self;
  return engine.Compare(request);
}

RawCompound Compound(std::vector<std::int32_t> entries, std::int32_t magnitude) {
  return RawCompound{std::move(entries), magnitude};
}

// Compressed compound with the given leading words and the magnitude of their bits.
RawCompound Words(std::vector<std::uint32_t> words) {
  RawCompound c;
  for (const std::uint32_t w : words) {
    c.entries.push_back(static_cast<std::int32_t>(w));
    c.magnitude += std::popcount(w);
  }
  c.entries.resize(FP_WORDS, 0);
  return c;
}

struct PairCase {
  std::string name;
  std::uint32_t format;
  RawCompound cand;
  RawCompound ref;
  float tc;
  int bin;
};

bool Runs(const std::string& kernel) {
  const std::vector<std::string> runnable = AvailableHostKernels();
  return std::find(runnable.begin(), runnable.end(), kernel) != runnable.end();
}

// Kernel names as test names ("avx2-lookup" -> "avx2_lookup").
std::string Identifier(std::string kernel) {
  std::replace(kernel.begin(), kernel.end(), '-', '_');
  return kernel;
}

#define SKIP_UNLESS_RUNNABLE(kernel) \
  if (!Runs(kernel)) GTEST_SKIP() << "the " << (kernel) << " kernel does not run on this processor"

class OnePair : public ::testing::TestWithParam<std::tuple<std::string, PairCase>> {};

TEST_P(OnePair, GivesTheTabulatedTcAndBin) {
  const auto& [kernel, pc] = GetParam();
  SKIP_UNLESS_RUNNABLE(kernel);
  auto engine = Engine(kernel);
  const CompareResult r = CompareOnce(*engine, BuildLibrary({pc.ref}, pc.format, ROLE_REFERENCE),
                                      BuildLibrary({pc.cand}, pc.format, ROLE_CANDIDATE));
  ASSERT_EQ(r.code, CompareCode::kOk) << r.message;
  EXPECT_EQ(r.best_tc[0], pc.tc);
  EXPECT_EQ(r.best_index[0], 0);
  TCHist expected{};
  if (pc.bin >= 0) expected[static_cast<std::size_t>(pc.bin)] = 1;
  EXPECT_EQ(r.hist, expected);
}

const std::vector<PairCase> kPairCases = {
    {"shared_positions_3_and_10", SPA_MAGIC, Compound({3, 7, 10}, 3), Compound({1, 3, 10, 12}, 4),
     0.4f, 39},
    {"same_positions", SPA_MAGIC, Compound({2, 5, 900}, 3), Compound({2, 5, 900}, 3), 1.0f, 99},
    {"empty_reference_compound", SPA_MAGIC, Compound({4, 8}, 2), Compound({}, 0), 0.0f, 0},
    {"empty_candidate_compound", SPA_MAGIC, Compound({}, 0), Compound({4, 8}, 2), 0.0f, 0},
    {"both_empty_give_zero_not_nan", SPA_MAGIC, Compound({}, 0), Compound({}, 0), 0.0f, 0},
    {"reference_position_past_all_candidate_ones", SPA_MAGIC, Compound({1, 2}, 2),
     Compound({1, 991}, 2), 1.0f / 3.0f, 33},
    {"one_shared_bit_of_0xB_and_0x6", IFP_MAGIC, Words({0xB}), Words({0x6}), 0.25f, 24},
    {"equal_bitmaps", IFP_MAGIC, Words({0x12345678, 0, 0x80000001}),
     Words({0x12345678, 0, 0x80000001}), 1.0f, 99},
    {"disjoint_bitmaps", IFP_MAGIC, Words({0xF0}), Words({0x0F}), 0.0f, 0},
    {"full_word_counts_32", IFP_MAGIC, Words({0xFFFFFFFF, 1}), Words({0xFFFFFFFF}), 32.0f / 33.0f,
     96},
    {"top_bit_counts_like_any_other", IFP_MAGIC, Words({0x80000000}), Words({0x80000000}), 1.0f,
     99},
    {"compressed_both_empty", IFP_MAGIC, Words({}), Words({}), 0.0f, 0},
    // c / u = m / 99 lands in bin m; the largest Tc below 1 stays in bin 98.
    {"tc_of_one_ninety_ninth", IFP_MAGIC, Words({1}),
     Words({0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x7}), 1.0f / 99.0f, 1},
    {"tc_of_98_over_99", IFP_MAGIC, Words({0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x7}),
     Words({0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x3}), 98.0f / 99.0f, 98},
    {"largest_tc_below_one", IFP_MAGIC, Words(std::vector<std::uint32_t>(31, 0xFFFFFFFF)),
     Words([] {
       std::vector<std::uint32_t> w(31, 0xFFFFFFFF);
       w[30] = 0x7FFFFFFF;
       return w;
     }()),
     991.0f / 992.0f, 98},
};

INSTANTIATE_TEST_SUITE_P(
    AllKernels, OnePair,
    ::testing::Combine(::testing::ValuesIn(HostKernels()), ::testing::ValuesIn(kPairCases)),
    [](const ::testing::TestParamInfo<std::tuple<std::string, PairCase>>& case_info) {
      return Identifier(std::get<0>(case_info.param)) + "_" + std::get<1>(case_info.param).name;
    });

class EachKernel : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { SKIP_UNLESS_RUNNABLE(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(AllKernels, EachKernel, ::testing::ValuesIn(HostKernels()),
                         [](const ::testing::TestParamInfo<std::string>& case_info) {
                           return Identifier(case_info.param);
                         });

TEST_P(EachKernel, EqualTcAtTwoMagnitudesGoesToTheSmallerIndex) {
  // The candidate {0,1,2,3} meets 0.5 twice: 2 of 4 bits (magnitude 2) and 4 of 8 (magnitude
  // 8, a larger index). Searching outward from magnitude 4, the pruned search meets 8 first.
  std::vector<Fingerprint> ref(600);
  for (std::size_t j = 0; j < ref.size(); ++j) {
    const std::size_t bits = 3 + j * 5 / ref.size();  // magnitudes 3..7, between the two
    for (std::size_t k = 0; k < bits; ++k) ref[j].set(100 + (j + k * 37) % 800);
  }
  const Fingerprint two_of_four = Fingerprint().set(0).set(1);
  Fingerprint four_of_eight;
  for (std::size_t k = 0; k < 8; ++k) four_of_eight.set(k);
  ref[10] = two_of_four;
  ref[500] = four_of_eight;
  SortByMagnitude(ref);
  const auto at = [&](const Fingerprint& fp) {
    return static_cast<std::int32_t>(std::find(ref.begin(), ref.end(), fp) - ref.begin());
  };
  ASSERT_LT(at(two_of_four) + 256, at(four_of_eight));  // more than one pruning step apart
  const Fingerprint cand = Fingerprint().set(0).set(1).set(2).set(3);
  for (const std::uint32_t format : {SPA_MAGIC, IFP_MAGIC}) {
    for (const bool prune : {false, true}) {
      auto engine = Engine(GetParam(), prune);
      const CompareResult r = CompareOnce(*engine, BuildLibrary(ref, format, ROLE_REFERENCE),
                                          BuildLibrary({cand}, format, ROLE_CANDIDATE));
      ASSERT_EQ(r.code, CompareCode::kOk) << r.message;
      EXPECT_EQ(r.best_tc[0], 0.5f);
      EXPECT_EQ(r.best_index[0], at(two_of_four))
          << FormatName(format) << (prune ? " pruned" : " brute");
    }
  }
}

TEST_P(EachKernel, DuplicatesOfTheCandidateGoToTheFirstOfThem) {
  std::mt19937 rng(7);
  std::vector<Fingerprint> ref = RandomFingerprints(300, 0.2, rng);
  const Fingerprint dup = ref[123];
  ref[40] = dup;
  ref[290] = dup;
  SortByMagnitude(ref);
  const auto first =
      static_cast<std::int32_t>(std::find(ref.begin(), ref.end(), dup) - ref.begin());
  for (const bool self : {false, true}) {
    auto engine = Engine(GetParam());
    const CompareResult r = CompareOnce(*engine, BuildLibrary(ref, IFP_MAGIC, ROLE_REFERENCE),
                                        BuildLibrary({dup}, IFP_MAGIC, ROLE_CANDIDATE), self);
    ASSERT_EQ(r.code, CompareCode::kOk) << r.message;
    EXPECT_EQ(r.best_tc[0], 1.0f);
    // Blanking the diagonal touches only cell (0, 0), which is not a duplicate here.
    EXPECT_EQ(r.best_index[0], first);
  }
}

struct BadCase {
  std::string name;
  std::function<std::pair<FingerprintLibrary, FingerprintLibrary>()> make;
  std::string says;  // a word the message must contain
};

std::pair<FingerprintLibrary, FingerprintLibrary> SparsePair(std::int32_t ref_mag,
                                                             std::int32_t cand_mag) {
  return {BuildLibrary({Compound({1, 2, 3}, ref_mag)}, SPA_MAGIC, ROLE_REFERENCE, 3),
          BuildLibrary({Compound({1, 2, 3}, cand_mag)}, SPA_MAGIC, ROLE_CANDIDATE, 3)};
}

const std::vector<BadCase> kBadCases = {
    {"sparse_reference_magnitude_above_its_row", [] { return SparsePair(4, 3); }, "reference"},
    {"sparse_candidate_magnitude_above_its_row", [] { return SparsePair(3, 40000); }, "candidate"},
    {"compressed_reference_wider_than_candidate_rows",
     [] {
       return std::pair{BuildLibrary({Words({1})}, IFP_MAGIC, ROLE_REFERENCE, 40),
                        BuildLibrary({Words({1})}, IFP_MAGIC, ROLE_CANDIDATE, 31)};
     },
     "words"},
    {"formats_differ",
     [] {
       return std::pair{BuildLibrary({Words({1})}, IFP_MAGIC, ROLE_REFERENCE),
                        BuildLibrary({Compound({0}, 1)}, SPA_MAGIC, ROLE_CANDIDATE)};
     },
     "format"},
    {"reference_not_loaded",
     [] {
       return std::pair{FingerprintLibrary{},
                        BuildLibrary({Compound({0}, 1)}, SPA_MAGIC, ROLE_CANDIDATE)};
     },
     "not loaded"},
    {"padded_count_below_count",
     [] {
       auto pair = SparsePair(3, 3);
       pair.first.nPaddedCount = 0;
       return pair;
     },
     "counts"},
};

class BadLibrary : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadLibrary, IsRefusedWithAMessage) {
  auto engine = Engine("scalar");
  const auto [ref, cand] = GetParam().make();
  const CompareResult r = CompareOnce(*engine, ref, cand);
  EXPECT_EQ(r.code, CompareCode::kBadLibrary);
  EXPECT_NE(r.message.find(GetParam().says), std::string::npos) << r.message;
}

INSTANTIATE_TEST_SUITE_P(Refusals, BadLibrary, ::testing::ValuesIn(kBadCases),
                         [](const ::testing::TestParamInfo<BadCase>& case_info) {
                           return case_info.param.name;
                         });

TEST(HostEngine, StopsWithTheCancelledCodeWhenCancelled) {
  std::mt19937 rng(3);
  const auto fps = RandomFingerprints(300, 0.2, rng);
  auto engine = Engine("scalar", true, 2);
  std::atomic<bool> cancel{true};
  CompareRequest request;
  request.reference = BuildLibrary(fps, IFP_MAGIC, ROLE_REFERENCE);
  request.candidate = BuildLibrary(fps, IFP_MAGIC, ROLE_CANDIDATE);
  request.cancel = &cancel;
  const CompareResult r = engine->Compare(request);
  EXPECT_EQ(r.code, CompareCode::kCancelled);
  EXPECT_FALSE(r.message.empty());
}

// Every array the engine allocates for a comparison, failed one at a time: each failure ends
// in the out-of-memory code with no partial result, and the run after it still succeeds.
TEST_P(EachKernel, EveryFailedAllocationEndsInTheOutOfMemoryCode) {
  std::mt19937 rng(11);
  const auto fps = RandomFingerprints(300, 0.1, rng);
  for (const std::uint32_t format : {SPA_MAGIC, IFP_MAGIC}) {
    CompareRequest request;
    request.reference = BuildLibrary(fps, format, ROLE_REFERENCE);
    request.candidate = BuildLibrary(fps, format, ROLE_CANDIDATE);
    int calls = 0;
    int fail_at = -1;
    HostEngineOptions options{GetParam(), 2, true};
    options.allocate = [&](std::size_t entries) -> std::shared_ptr<std::int32_t[]> {
      return calls++ == fail_at ? nullptr : AllocateZeroedInt32(entries);
    };
    auto engine = MakeHostEngine(options);
    ASSERT_NE(engine, nullptr);
    const CompareResult clean = engine->Compare(request);
    ASSERT_EQ(clean.code, CompareCode::kOk);
    const int total = calls;
    if (format == SPA_MAGIC) {
      EXPECT_GT(total, 0) << "the sparse path always converts";
    }
    for (fail_at = 0; fail_at < total; ++fail_at) {
      calls = 0;
      const CompareResult r = engine->Compare(request);
      EXPECT_EQ(r.code, CompareCode::kOutOfMemory) << "allocation " << fail_at << " of " << total;
      EXPECT_FALSE(r.message.empty());
      EXPECT_TRUE(r.best_tc.empty() && r.best_index.empty());
    }
    fail_at = -1;
    EXPECT_EQ(engine->Compare(request).best_index, clean.best_index);
  }
}

// The cancel flag raised while batch k runs stops the job before the last batch, for every k
// but the last, with the cancelled code and no partial result.
TEST(HostEngine, CancelRaisedDuringAnyBatchStopsTheJob) {
  std::mt19937 rng(13);
  const auto refs = RandomFingerprints(4000, 0.2, rng);
  const auto cands = RandomFingerprints(6 * kCandidateBatch, 0.2, rng);
  const FingerprintLibrary ref = BuildLibrary(refs, IFP_MAGIC, ROLE_REFERENCE);
  const FingerprintLibrary cand = BuildLibrary(cands, IFP_MAGIC, ROLE_CANDIDATE);
  auto engine = Engine("scalar", false, 1);
  for (std::int32_t k = 1; k < 6; ++k) {
    std::atomic<bool> cancel{false};
    std::atomic<std::int32_t> progress{0};
    std::thread watcher([&] {
      while (progress.load() < k) std::this_thread::yield();
      cancel = true;
    });
    CompareRequest request;
    request.reference = ref;
    request.candidate = cand;
    request.cancel = &cancel;
    request.progress = &progress;
    const CompareResult r = engine->Compare(request);
    cancel = true;
    progress = k;  // releases the watcher if the job ended first
    watcher.join();
    EXPECT_EQ(r.code, CompareCode::kCancelled) << "cancelled in batch " << k;
    EXPECT_TRUE(r.best_tc.empty() && r.best_index.empty());
    EXPECT_TRUE(std::all_of(r.hist.begin(), r.hist.end(), [](auto n) { return n == 0; }));
  }
}

struct ProgressCase {
  std::size_t candidates;
  std::size_t references;
  std::int32_t last_batch;
};

class Progress : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(Progress, EndsAtTheNumberOfTheLastBatchOf128) {
  std::mt19937 rng(5);
  const auto ref = RandomFingerprints(GetParam().references, 0.1, rng);
  const auto cand = RandomFingerprints(GetParam().candidates, 0.1, rng);
  for (const int threads : {1, 2}) {
    auto engine = Engine("scalar", true, threads);
    std::atomic<std::int32_t> progress{0};
    CompareRequest request;
    request.reference = BuildLibrary(ref, SPA_MAGIC, ROLE_REFERENCE);
    request.candidate = BuildLibrary(cand, SPA_MAGIC, ROLE_CANDIDATE);
    request.progress = &progress;
    ASSERT_EQ(engine->Compare(request).code, CompareCode::kOk);
    EXPECT_EQ(progress.load(), GetParam().last_batch) << threads << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(Batches, Progress,
                         ::testing::Values(ProgressCase{0, 5, 0}, ProgressCase{1, 5, 1},
                                           ProgressCase{128, 5, 1}, ProgressCase{129, 5, 2},
                                           ProgressCase{300, 5, 3}, ProgressCase{129, 0, 2}));

TEST(HostKernelChoice, ListsScalarAndRunsItEverywhere) {
  const auto known = HostKernels();
  const auto runnable = AvailableHostKernels();
  ASSERT_FALSE(runnable.empty());
  EXPECT_EQ(known.back(), "scalar");
  EXPECT_EQ(runnable.back(), "scalar");
}

TEST(HostKernelChoice, DefaultsToTheBestRunnableKernelAndNamesIt) {
  auto engine = MakeHostEngine({});
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->Name(), "host");
  EXPECT_EQ(engine->Detail().rfind(AvailableHostKernels().front(), 0), 0u) << engine->Detail();
}

TEST(HostKernelChoice, RefusesUnknownAndUnrunnableKernels) {
  std::string error;
  EXPECT_EQ(MakeHostEngine({"sse9", 0, true}, &error), nullptr);
  EXPECT_NE(error.find("unknown kernel \"sse9\""), std::string::npos) << error;
  for (const std::string& kernel : HostKernels()) {
    if (Runs(kernel)) continue;
    error.clear();
    EXPECT_EQ(MakeHostEngine({kernel, 0, true}, &error), nullptr);
    EXPECT_NE(error.find("does not run"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace tavrin::test
