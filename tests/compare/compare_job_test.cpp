// The compare job every front end runs: its checks in order with the input to blame, the
// engine call timed by the caller's clock, and the outcome of each way a comparison ends.
#include "compare/compare_job.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "engine/host_engine.h"
#include "tests/engine/definition.h"
#include "tests/engine/library_builder.h"

namespace tavrin::test {
namespace {

std::unique_ptr<ComparisonEngine> Scalar() {
  std::string error;
  auto engine = MakeHostEngine({"scalar", 1, true}, &error);
  EXPECT_NE(engine, nullptr) << error;
  return engine;
}

struct RefusalCase {
  std::string name;
  bool reference_loaded;
  std::uint32_t reference_format;
  std::uint32_t candidate_format;
  std::size_t candidate_count;
  bool exclude_self;
  CompareRefusal refusal;
  Culprit culprit;
};

class CompareJobRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CompareJobRefusalTest, RefusesBeforeRunningAndNamesTheInputToBlame) {
  const RefusalCase& c = GetParam();
  std::mt19937 rng(7);
  const auto fps = RandomFingerprints(20, 0.2, rng);
  CompareJobInput input;
  if (c.reference_loaded) input.reference = BuildLibrary(fps, c.reference_format, ROLE_REFERENCE);
  input.candidate =
      BuildLibrary(std::vector<Fingerprint>(
                       fps.begin(), fps.begin() + static_cast<std::ptrdiff_t>(c.candidate_count)),
                   c.candidate_format, ROLE_CANDIDATE);
  input.format = IFP_MAGIC;
  input.exclude_self = c.exclude_self;
  auto engine = Scalar();
  const CompareJob job(*engine, input);
  std::atomic<std::int32_t> progress{-5};
  CompareControl control;
  control.progress = &progress;
  const CompareOutcome outcome = job.Run(control);
  EXPECT_EQ(outcome.status.kind, ErrorKind::kRefused);
  EXPECT_EQ(outcome.readiness.refusal, c.refusal);
  EXPECT_EQ(outcome.culprit, c.culprit);
  EXPECT_EQ(outcome.status.message, job.Check().text);
  EXPECT_FALSE(outcome.status.message.empty());
  EXPECT_EQ(progress.load(), -5) << "a refused job must not touch the progress";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompareJobRefusalTest,
    ::testing::Values(RefusalCase{"NoReference", false, IFP_MAGIC, IFP_MAGIC, 20, false,
                                  CompareRefusal::kNotLoaded, Culprit::kReference},
                      RefusalCase{"EmptyCandidate", true, IFP_MAGIC, IFP_MAGIC, 0, false,
                                  CompareRefusal::kNotLoaded, Culprit::kCandidate},
                      RefusalCase{"SparseReference", true, SPA_MAGIC, IFP_MAGIC, 20, false,
                                  CompareRefusal::kWrongFormat, Culprit::kReference},
                      RefusalCase{"SparseCandidate", true, IFP_MAGIC, SPA_MAGIC, 20, false,
                                  CompareRefusal::kWrongFormat, Culprit::kCandidate},
                      RefusalCase{"SelfComparisonOfDifferentCounts", true, IFP_MAGIC, IFP_MAGIC, 19,
                                  true, CompareRefusal::kNotIdentical, Culprit::kNone}),
    [](const auto& test) { return test.param.name; });

// The self-comparison leaves out reference i for candidate i: only right when they are the
// same compound, which the shape alone (count and width) does not tell.
struct SelfCase {
  std::string name;
  std::function<void(std::vector<Fingerprint>&)> change;  // made to the candidates
  bool runs;
};

class CompareJobSelfTest : public ::testing::TestWithParam<SelfCase> {};

TEST_P(CompareJobSelfTest, RunsOnlyForTheSameFingerprintsInTheSameOrder) {
  std::mt19937 rng(5);
  auto fps = RandomFingerprints(300, 0.2, rng);
  SortByMagnitude(fps);
  auto candidates = fps;
  GetParam().change(candidates);
  for (std::uint32_t format : {SPA_MAGIC, IFP_MAGIC}) {
    CompareJobInput input;
    input.reference = BuildLibrary(fps, format, ROLE_REFERENCE);
    input.candidate = BuildLibrary(candidates, format, ROLE_CANDIDATE);
    ASSERT_EQ(input.candidate.nDim, input.reference.nDim) << "the test needs the same shape";
    input.format = format;
    input.exclude_self = true;
    auto engine = Scalar();
    const CompareJob job(*engine, input);
    const CompareOutcome outcome = job.Run({});
    if (GetParam().runs) {
      EXPECT_TRUE(outcome.Done()) << outcome.status.message;
    } else {
      EXPECT_EQ(outcome.status.kind, ErrorKind::kRefused);
      EXPECT_EQ(outcome.readiness.refusal, CompareRefusal::kDifferentContents);
      EXPECT_EQ(outcome.status.message, kDifferentContentsText);
      EXPECT_EQ(outcome.culprit, Culprit::kNone);
    }
    // Without the self-comparison the libraries compare as they are.
    input.exclude_self = false;
    EXPECT_TRUE(CompareJob(*engine, input).Run({}).Done());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Contents, CompareJobSelfTest,
    ::testing::Values(SelfCase{"SameLibrary", [](std::vector<Fingerprint>&) {}, true},
                      SelfCase{"TwoCompoundsOfOneMagnitudeSwapped",
                               [](std::vector<Fingerprint>& c) {
                                 for (std::size_t i = 0; i + 1 < c.size(); ++i) {
                                   if (c[i].count() == c[i + 1].count() && c[i] != c[i + 1]) {
                                     std::swap(c[i], c[i + 1]);
                                     return;
                                   }
                                 }
                               },
                               false},
                      SelfCase{"OneBitMovedInOneCompound",
                               [](std::vector<Fingerprint>& c) {
                                 Fingerprint& fp = c[150];
                                 for (std::size_t b = 0; b + 1 < fp.size(); ++b) {
                                   if (fp[b] && !fp[b + 1]) {
                                     fp[b] = false;
                                     fp[b + 1] = true;
                                     return;
                                   }
                                 }
                               },
                               false}),
    [](const auto& test) { return test.param.name; });

TEST(CompareJobTest, RunsTheEngineTimedByTheCallersClockAndReportsTheDefinition) {
  std::mt19937 rng(11);
  const auto fps = RandomFingerprints(40, 0.15, rng);
  CompareJobInput input;
  input.reference = BuildLibrary(fps, SPA_MAGIC, ROLE_REFERENCE);
  input.candidate = BuildLibrary(fps, SPA_MAGIC, ROLE_CANDIDATE);
  input.format = SPA_MAGIC;
  input.exclude_self = true;
  auto engine = Scalar();
  std::uint32_t now = 1000;
  std::uint32_t started = 0;
  CompareControl control;
  control.tick = [&now] { return now += 250; };
  control.on_start = [&started](std::uint32_t t) { started = t; };
  const CompareOutcome outcome = CompareJob(*engine, input).Run(control);
  ASSERT_TRUE(outcome.Done()) << outcome.status.message;
  EXPECT_TRUE(outcome.readiness.potentially_identical);
  EXPECT_EQ(started, 1250u);
  EXPECT_EQ(outcome.start_tick, 1250u);
  EXPECT_EQ(outcome.end_tick, 1500u);
  EXPECT_EQ(outcome.elapsed_ms, 250u);
  EXPECT_EQ(outcome.throughput, 40 * 40 / 250);
  EXPECT_EQ(outcome.status_line, "Calculation Time: 0.25 sec  Throughput: 6 kilo Tc/sec");
  const auto raw = ToRaw(fps, SPA_MAGIC);
  const DefinedResult want =
      CompareByDefinition(raw, input.reference.nDim, raw, input.candidate.nDim, SPA_MAGIC, true);
  EXPECT_EQ(outcome.result.hist, want.hist);
  EXPECT_EQ(outcome.result.best_index, want.best_index);
}

TEST(CompareJobTest, AnEngineRefusalBecomesAFailureWithTheLibraryToBlame) {
  CompareJobInput input;
  input.reference = BuildLibrary(std::vector<RawCompound>{{{1, 2}, 2}}, SPA_MAGIC, ROLE_REFERENCE);
  // A candidate that claims more positions than its rows hold.
  input.candidate =
      BuildLibrary(std::vector<RawCompound>{{{1, 2}, 9}}, SPA_MAGIC, ROLE_CANDIDATE, 2);
  input.format = SPA_MAGIC;
  auto engine = Scalar();
  const CompareOutcome outcome = CompareJob(*engine, input).Run({});
  EXPECT_EQ(outcome.status.kind, ErrorKind::kEngineFailed);
  EXPECT_EQ(outcome.status.message, "Error Occurs. Error code: 12");
  EXPECT_EQ(outcome.culprit, Culprit::kCandidate);
  EXPECT_NE(outcome.result.message.find("candidate library, compound 0"), std::string::npos)
      << outcome.result.message;
}

TEST(CompareJobTest, ACancelledJobEndsCancelledWithoutResults) {
  std::mt19937 rng(3);
  const auto fps = RandomFingerprints(300, 0.2, rng);
  CompareJobInput input;
  input.reference = BuildLibrary(fps, IFP_MAGIC, ROLE_REFERENCE);
  input.candidate = BuildLibrary(fps, IFP_MAGIC, ROLE_CANDIDATE);
  input.format = IFP_MAGIC;
  auto engine = Scalar();
  const std::atomic<bool> cancel{true};
  CompareControl control;
  control.cancel = &cancel;
  const CompareOutcome outcome = CompareJob(*engine, input).Run(control);
  EXPECT_EQ(outcome.status.kind, ErrorKind::kCancelled);
  EXPECT_EQ(outcome.result.code, CompareCode::kCancelled);
  EXPECT_TRUE(outcome.result.best_tc.empty());
}

}  // namespace
}  // namespace tavrin::test
