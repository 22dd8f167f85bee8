#include "compare/engine_select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "compare/device_check.h"
#include "engine/host_engine.h"
#include "gpu/cuda_engine.h"
#include "tests/engine/library_builder.h"
#include "tests/support/library_record.h"

namespace tavrin {
namespace {

DeviceInfo Device(CudaDeviceState state, int driver_version = 0) {
  DeviceInfo device;
  device.state = state;
  device.driver_version = driver_version;
  device.runtime_version = 13000;
  if (state == CudaDeviceState::kReady) {
    device.count = 1;
    device.name = "Test GPU";
    device.multi_processors = 108;  // an A100
    device.clock_rate_khz = 1410000;
  } else if (state == CudaDeviceState::kDriverTooOld) {
    device.why_not =
        "the NVIDIA driver supports CUDA 12.2 but this build needs CUDA 13.0 or "
        "newer: update the driver to 580 or newer";
  } else {
    device.why_not = "no CUDA device found";
  }
  return device;
}

struct SelectCase {
  const char* name;
  const char* engine;     // the option
  const char* env;        // TAVRIN_ENGINE, or null for unset
  const char* want_name;  // the engine made, or null when refused
  const char* error_has;  // part of the refusal
};

void PrintTo(const SelectCase& c, std::ostream* os) {
  *os << c.name;
}

class SelectEngineTest : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SelectEngineTest, MakesTheEngineAskedForOrSaysWhyNot) {
  const SelectCase& c = GetParam();
  EnvironmentSettings environment;
  if (c.env != nullptr) environment.engine = c.env;
  const EngineSelection selection =
      SelectEngine(EngineOptionsFor(c.engine, 0, environment), Device(CudaDeviceState::kNoDevice));
  if (c.want_name == nullptr) {
    EXPECT_EQ(selection.engine, nullptr);
    EXPECT_NE(selection.error.find(c.error_has), std::string::npos) << selection.error;
    return;
  }
  ASSERT_NE(selection.engine, nullptr) << selection.error;
  EXPECT_EQ(selection.engine->Name(), c.want_name);
  EXPECT_FALSE(selection.kernel.empty());
  EXPECT_GE(selection.threads, 1);
  EXPECT_EQ(selection.note, "");  // no driver, no device: nothing to say about CUDA
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectEngineTest,
    ::testing::Values(SelectCase{"HostAlwaysWorks", "host", nullptr, "host", ""},
                      SelectCase{"AutoFallsBackToHostWithoutDevice", "auto", nullptr, "host", ""},
                      SelectCase{"DefaultIsAuto", "", nullptr, "host", ""},
                      // The rest of the reason is "no CUDA device found", or in a build
                      // without CUDA (the sanitizer builds) that this build has no CUDA engine.
                      SelectCase{"CudaWithoutDeviceIsRefused", "cuda", nullptr, nullptr,
                                 "the CUDA engine was asked for, but "},
                      SelectCase{"EnvironmentChoosesWhenNoOption", "", "cuda", nullptr, "CUDA"},
                      SelectCase{"OptionWinsOverEnvironment", "host", "cuda", "host", ""},
                      SelectCase{"UnknownEnvironmentValueIsNamed", "", "gpu", nullptr,
                                 "TAVRIN_ENGINE"},
                      SelectCase{"UnknownOptionValue", "fast", nullptr, nullptr, "\"fast\""}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(HostEngineChoiceTest, PassesKernelAndThreadsToTheHostEngine) {
  EngineSelectOptions options;
  options.engine = "host";
  options.kernel = "scalar";
  options.threads = 3;
  const EngineSelection selection = SelectEngine(options, Device(CudaDeviceState::kNoDevice));
  ASSERT_NE(selection.engine, nullptr) << selection.error;
  EXPECT_EQ(selection.kernel, "scalar");
  EXPECT_EQ(selection.threads, 3);
  EXPECT_EQ(selection.engine->Detail().rfind("scalar, 3 threads", 0), 0u)
      << selection.engine->Detail();
}

// The kernel test that used to set TAVRIN_KERNEL for the engine itself: the environment now
// reaches the host engine through the front end's options.
TEST(HostKernelChoice, EnvironmentForcesAKernelUnlessTheOptionsNameOne) {
  EnvironmentSettings environment;
  environment.kernel = "scalar";
  const DeviceInfo none = Device(CudaDeviceState::kNoDevice);
  const EngineSelection forced = SelectEngine(EngineOptionsFor("host", 0, environment), none);
  ASSERT_NE(forced.engine, nullptr) << forced.error;
  EXPECT_EQ(forced.engine->Detail().rfind("scalar", 0), 0u) << forced.engine->Detail();
  const EngineSelection unset =
      SelectEngine(EngineOptionsFor("host", 0, EnvironmentSettings{}), none);
  ASSERT_NE(unset.engine, nullptr) << unset.error;
  EXPECT_EQ(unset.kernel, AvailableHostKernels().front());
}

struct PruneCase {
  const char* name;
  std::string prune;  // TAVRIN_PRUNE
  bool made;
  bool pruning;
};

class PruneSetting : public ::testing::TestWithParam<PruneCase> {};

TEST_P(PruneSetting, ReachesTheHostEngineOrIsRefused) {
  const PruneCase& pc = GetParam();
  EnvironmentSettings environment;
  environment.prune = pc.prune;
  const EngineSelection selection =
      SelectEngine(EngineOptionsFor("host", 1, environment), Device(CudaDeviceState::kNoDevice));
  if (!pc.made) {
    EXPECT_EQ(selection.engine, nullptr);
    EXPECT_NE(selection.error.find("TAVRIN_PRUNE \"" + pc.prune + "\""), std::string::npos)
        << selection.error;
    return;
  }
  ASSERT_NE(selection.engine, nullptr) << selection.error;
  EXPECT_EQ(selection.pruning, pc.pruning);
  EXPECT_EQ(selection.engine->Detail().find("no pruning") == std::string::npos, pc.pruning)
      << selection.engine->Detail();
}

INSTANTIATE_TEST_SUITE_P(Values, PruneSetting,
                         ::testing::Values(PruneCase{"unset", "", true, true},
                                           PruneCase{"on", "on", true, true},
                                           PruneCase{"off", "off", true, false},
                                           PruneCase{"misspelt", "of", false, false}),
                         [](const auto& test) { return std::string(test.param.name); });

// --- A device that is ready: a stand-in CUDA engine (the host engine under the name "cuda",
// optionally wrong on one candidate) shows where the selection and "auto" send the work.

class StandInDevice : public ComparisonEngine {
 public:
  static constexpr std::int32_t kComparedAtMost = 100000;

  StandInDevice(bool wrong, int* calls)
      : m_host(MakeHostEngine({"scalar", 1, true})), m_wrong(wrong), m_calls(calls) {}
  std::string Name() const override { return "cuda"; }
  std::string Detail() const override { return "Test GPU"; }
  std::string Kernel() const override { return "Test GPU"; }
  int Threads() const override { return 1; }
  CompareResult CompareChecked(const CompareRequest& request) override {
    ++*m_calls;
    if (request.reference.nCount > kComparedAtMost) {
      // The routing checks' libraries of this size are shapes only: no matches, not compared.
      CompareResult none;
      none.code = CompareCode::kOk;
      none.best_tc.assign(static_cast<std::size_t>(request.candidate.nCount), 0.0f);
      none.best_index.assign(none.best_tc.size(), -1);
      return none;
    }
    CompareResult result = m_host->CompareBlock(request);
    if (m_wrong && result.best_index.size() > 5) ++result.best_index[5];
    return result;
  }

 private:
  std::unique_ptr<ComparisonEngine> m_host;
  bool m_wrong;
  int* m_calls;
};

// Makes stand-ins and counts the comparisons they run.
struct Maker {
  bool wrong = false;
  bool wrong_tensor = false;  // only the tensor pipeline gives a wrong result
  int made = 0;
  int calls = 0;
  CudaEngineOptions options;

  CudaEngineMaker Bind() {
    return [this](const DeviceInfo& device, const CudaEngineOptions& o,
                  std::string* why_not) -> std::unique_ptr<ComparisonEngine> {
      if (!device.Ready()) {
        *why_not = device.why_not;
        return nullptr;
      }
      ++made;
      options = o;
      return std::make_unique<StandInDevice>(
          wrong || (wrong_tensor && o.pipeline == CudaPipeline::kTensor), &calls);
    };
  }
};

// A timed comparison of 256 x 64 compounds: one run, whatever it takes.
TimingShape SmallTiming() {
  return TimingShape{256, 64, 64, 0.0, 16};
}

TEST(DeviceSelection, ChecksAndTimesTheDeviceOnceThenComparesWhereTheRuleSays) {
  Maker maker;
  DeviceCheckRecord check;
  check.shape = SmallTiming();
  const DeviceInfo device = Device(CudaDeviceState::kReady);
  // Two host threads, so that the rule's verdicts below hold on any machine.
  const EngineSelection first =
      SelectEngineWith(EngineOptionsFor("auto", 2, {}), device, maker.Bind(), check);
  ASSERT_NE(first.engine, nullptr) << first.error;
  // A device of compute capability 0.0: the fused pipeline.
  PipelineCheck& fused = check.pipelines[CudaPipeline::kFused];
  EXPECT_TRUE(fused.done);
  EXPECT_EQ(fused.failure, "");
  EXPECT_EQ(maker.made, 2);   // one engine for the check, one for the work
  EXPECT_EQ(maker.calls, 4);  // the check's three comparisons, the timed one
  EXPECT_GT(fused.device_pairs_per_second, 0);
  EXPECT_GT(fused.device_fixed_seconds, 0);
  EXPECT_GT(check.host_pairs_per_second, 0);
  EXPECT_EQ(first.engine->Name(), "cuda");  // before any comparison: the device
  EXPECT_EQ(first.note, "");

  // Figures of an A100 beside two host threads of 10^9 pairs/s each, for the verdicts below.
  fused.device_pairs_per_second = 6e10;
  fused.device_fixed_seconds = 1e-3;
  check.host_pairs_per_second = 1e9;
  const EngineSelection second =
      SelectEngineWith(EngineOptionsFor("auto", 2, {}), device, maker.Bind(), check);
  ASSERT_NE(second.engine, nullptr);
  EXPECT_EQ(maker.calls, 4);  // checked once per process

  // The rule needs only the sizes, and these verdicts no pruning estimate: the big pair is
  // shapes with stand-in arrays (which the stand-in device never reads), the small one
  // compounds without bits.
  CompareRequest big;
  big.reference = LibraryRecord(IFP_MAGIC, ROLE_REFERENCE, 2000000, 31);
  big.candidate = LibraryRecord(IFP_MAGIC, ROLE_CANDIDATE, 200000, 31);
  for (FingerprintLibrary* lib : {&big.reference, &big.candidate}) {
    lib->pMagArray = lib->pMatrix = AllocateZeroedInt32(1);
  }
  (void)second.engine->CompareBlock(big);
  EXPECT_EQ(maker.calls, 5);
  EXPECT_EQ(second.engine->Name(), "cuda");
  const EngineChoice on_device = second.choice->Last();
  EXPECT_EQ(on_device.engine, "cuda");
  EXPECT_EQ(on_device.references, 2000000);
  EXPECT_EQ(on_device.host_threads, 2);
  EXPECT_DOUBLE_EQ(on_device.host_seconds, 4e11 / 2e9 / kMaxPruningGain);
  EXPECT_NEAR(on_device.device_seconds, 1e-3 + (2e6 * 128 + 2e5 * 140) / 12e9 + 4e11 / 6e10, 1e-9);
  EXPECT_EQ(on_device.reason.rfind("the CUDA device is estimated faster here (", 0), 0u)
      << on_device.reason;

  CompareRequest small;
  small.reference = ZeroedLibrary(IFP_MAGIC, ROLE_REFERENCE, 500, 31);
  small.candidate = ZeroedLibrary(IFP_MAGIC, ROLE_CANDIDATE, 500, 31);
  (void)second.engine->CompareBlock(small);
  EXPECT_EQ(maker.calls, 5);  // the host did it
  EXPECT_EQ(second.engine->Name(), "host");
  EXPECT_NE(second.engine->Detail().find("estimated faster than the CUDA device here"),
            std::string::npos)
      << second.engine->Detail();
  EXPECT_EQ(second.choice->Last().engine, "host");
  EXPECT_EQ(second.choice->DeviceComparisons(), 1);
  EXPECT_EQ(second.choice->HostComparisons(), 1);
}

// A device that fails a comparison (out of memory after every retry, a device error): "auto"
// compares it on the host and says so; a forced device reports the failure.
TEST(DeviceSelection, AutoComparesOnTheHostWhenTheDeviceFails) {
  class FailingDevice : public StandInDevice {
   public:
    using StandInDevice::StandInDevice;
    CompareResult CompareChecked(const CompareRequest& request) override {
      CompareResult result = StandInDevice::CompareChecked(request);
      if (fail) {
        result = CompareResult{};
        result.code = CompareCode::kOutOfMemory;
        result.message = "could not allocate 5 bytes";
      }
      return result;
    }
    bool fail = false;
  };
  int calls = 0;
  FailingDevice* last = nullptr;
  DeviceCheckRecord check;
  check.shape = SmallTiming();
  CudaEngineMaker make = [&](const DeviceInfo&, const CudaEngineOptions&,
                             std::string*) -> std::unique_ptr<ComparisonEngine> {
    auto engine = std::make_unique<FailingDevice>(false, &calls);
    last = engine.get();
    return engine;
  };
  check.pipelines[CudaPipeline::kFused] = {true, "", 6e10, 1e-6};
  check.host_pairs_per_second = 1e6;
  const EngineSelection selection = SelectEngineWith(EngineOptionsFor("auto", 1, {}),
                                                     Device(CudaDeviceState::kReady), make, check);
  ASSERT_NE(selection.engine, nullptr) << selection.error;
  last->fail = true;
  std::mt19937 rng(3);
  const auto fps = test::RelatedFingerprints(300, 5, rng);
  CompareRequest request;
  request.reference = test::BuildLibrary(fps, IFP_MAGIC, ROLE_REFERENCE);
  request.candidate = test::BuildLibrary(fps, IFP_MAGIC, ROLE_CANDIDATE);
  const CompareResult result = selection.engine->Compare(request);
  ASSERT_EQ(result.code, CompareCode::kOk) << result.message;
  ASSERT_EQ(result.notes.size(), 1u);
  EXPECT_EQ(result.notes[0],
            "the CUDA device could not compare (could not allocate 5 bytes); compared on the host "
            "instead");
  EXPECT_EQ(selection.engine->Name(), "host");
  EXPECT_EQ(selection.choice->Last().reason, "the CUDA device failed: could not allocate 5 bytes");
  auto host = MakeHostEngine({"scalar", 1, true});
  EXPECT_EQ(result.best_index, host->Compare(request).best_index);
}

TEST(DeviceSelection, ADeviceThatDiffersFromTheHostIsNotUsedForTheRestOfTheProcess) {
  Maker maker;
  maker.wrong = true;
  DeviceCheckRecord check;
  check.shape = SmallTiming();
  const DeviceInfo device = Device(CudaDeviceState::kReady);
  const EngineSelection selection =
      SelectEngineWith(EngineOptionsFor("auto", 0, {}), device, maker.Bind(), check);
  ASSERT_NE(selection.engine, nullptr) << selection.error;
  EXPECT_EQ(selection.engine->Name(), "host");
  EXPECT_NE(selection.note.find("comparing on the host: the CUDA device's results differ from the "
                                "host engine's on the start-up check (candidate 5: "),
            std::string::npos)
      << selection.note;

  maker.wrong = false;  // a later selection in the same process does not try again
  const int calls = maker.calls;
  const EngineSelection forced =
      SelectEngineWith(EngineOptionsFor("cuda", 0, {}), device, maker.Bind(), check);
  EXPECT_EQ(forced.engine, nullptr);
  EXPECT_NE(
      forced.error.find("the CUDA engine was asked for, but the CUDA device's results differ"),
      std::string::npos)
      << forced.error;
  EXPECT_EQ(maker.calls, calls);
}

struct NoteCase {
  const char* name;
  DeviceInfo device;
  const char* note;
};

class FallbackNote : public ::testing::TestWithParam<NoteCase> {};

TEST_P(FallbackNote, AutoSaysWhyItComparesOnTheHostWhereADriverIsInstalled) {
  Maker maker;
  DeviceCheckRecord check;
  check.shape = SmallTiming();
  const EngineSelection selection =
      SelectEngineWith(EngineOptionsFor("", 0, {}), GetParam().device, maker.Bind(), check);
  ASSERT_NE(selection.engine, nullptr) << selection.error;
  EXPECT_EQ(selection.engine->Name(), "host");
  EXPECT_EQ(selection.note, GetParam().note);
  EXPECT_EQ(maker.made, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FallbackNote,
    ::testing::Values(
        NoteCase{"DriverTooOld", Device(CudaDeviceState::kDriverTooOld, 12020),
                 "comparing on the host: the NVIDIA driver supports CUDA 12.2 but this build "
                 "needs CUDA 13.0 or newer: update the driver to 580 or newer"},
        NoteCase{"DriverWithoutDevice", Device(CudaDeviceState::kNoDevice, 13000),
                 "comparing on the host: no CUDA device found"},
        NoteCase{"NoDriverSaysNothing", Device(CudaDeviceState::kNoDevice, 0), ""}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(DeviceSelection, PassesThePipelineOnAndRefusesAnUnknownOne) {
  Maker maker;
  DeviceCheckRecord check;
  check.shape = SmallTiming();
  EnvironmentSettings environment;
  environment.cuda_pipeline = "classic";
  const EngineSelection classic =
      SelectEngineWith(EngineOptionsFor("cuda", 2, environment), Device(CudaDeviceState::kReady),
                       maker.Bind(), check);
  ASSERT_NE(classic.engine, nullptr) << classic.error;
  EXPECT_EQ(maker.options.pipeline, CudaPipeline::kClassic);
  EXPECT_EQ(maker.options.host_threads, 2);
  environment.cuda_pipeline = "fast";
  const EngineSelection unknown =
      SelectEngineWith(EngineOptionsFor("cuda", 0, environment), Device(CudaDeviceState::kReady),
                       maker.Bind(), check);
  EXPECT_EQ(unknown.engine, nullptr);
  EXPECT_EQ(unknown.error,
            "TAVRIN_CUDA_PIPELINE \"fast\" is unknown (use tensor, fused or classic)");
}

struct PipelineCase {
  const char* name;
  int major, minor;       // the device's compute capability, with tensor code from 8.0 on
  const char* asked;      // TAVRIN_CUDA_PIPELINE
  bool tensor_wrong;      // the tensor pipeline fails its start-up check
  const char* engine;     // where comparisons go
  CudaPipeline pipeline;  // the pipeline of the engine made last
  const char* note_has;   // part of the note, or "" for none
};

void PrintTo(const PipelineCase& c, std::ostream* os) {
  *os << c.name;
}

class PipelineChoice : public ::testing::TestWithParam<PipelineCase> {};

// Without TAVRIN_CUDA_PIPELINE the tensor pipeline compares on compute capability 8.0 to 9.0,
// unless it fails its start-up check; then the fused one does, with a note.
TEST_P(PipelineChoice, TensorOnAmpereAndHopperOnceItPassesTheCheckElseFused) {
  const PipelineCase& c = GetParam();
  Maker maker;
  maker.wrong_tensor = c.tensor_wrong;
  DeviceCheckRecord check;
  check.shape = SmallTiming();
  DeviceInfo device = Device(CudaDeviceState::kReady);
  device.major = c.major;
  device.minor = c.minor;
  device.tensor_code = c.major >= 8;
  EnvironmentSettings environment;
  environment.cuda_pipeline = c.asked;
  const EngineSelection selection =
      SelectEngineWith(EngineOptionsFor("auto", 2, environment), device, maker.Bind(), check);
  ASSERT_NE(selection.engine, nullptr) << selection.error;
  EXPECT_EQ(selection.engine->Name(), c.engine);
  EXPECT_EQ(maker.options.pipeline, c.pipeline);
  if (std::string(c.note_has).empty()) {
    EXPECT_EQ(selection.note, "");
  } else {
    EXPECT_NE(selection.note.find(c.note_has), std::string::npos) << selection.note;
  }
  EXPECT_EQ(check.pipelines[CudaPipeline::kTensor].failure.empty(), !c.tensor_wrong);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipelineChoice,
    ::testing::Values(
        PipelineCase{"TensorOnAmpere", 8, 0, "", false, "cuda", CudaPipeline::kTensor, ""},
        PipelineCase{"TensorOnHopper", 9, 0, "", false, "cuda", CudaPipeline::kTensor, ""},
        PipelineCase{"FusedOnTuring", 7, 5, "", false, "cuda", CudaPipeline::kFused, ""},
        // The compiler emulates the 1-bit MMA there: not the default until measured.
        PipelineCase{"FusedOnBlackwell", 10, 0, "", false, "cuda", CudaPipeline::kFused, ""},
        PipelineCase{"FusedWhenTheTensorPipelineFailsItsCheck", 8, 6, "", true, "cuda",
                     CudaPipeline::kFused,
                     "the tensor pipeline's results differ from the host engine's on the "
                     "start-up check (candidate 5: "},
        PipelineCase{"AnAskedTensorPipelineThatFailsIsNotReplaced", 8, 0, "tensor", true, "host",
                     CudaPipeline::kTensor,
                     "comparing on the host: the CUDA device's results differ"},
        PipelineCase{"BestMatchIsTheFusedPipelinesFormerName", 8, 0, "best-match", false, "cuda",
                     CudaPipeline::kFused, ""}),
    [](const auto& test) { return std::string(test.param.name); });

struct RuleCase {
  const char* name;
  double device_rate;  // pairs/s, as the start-up check measured it
  int host_threads;
  std::int64_t references, candidates;
  double pruning;  // what the estimate would say
  const char* engine;
  bool estimated;  // the verdict needed the pruning estimate
};

class AutoRule : public ::testing::TestWithParam<RuleCase> {};

// Host threads of 10^9 pairs/s each, a device with 2 ms fixed cost per comparison.
TEST_P(AutoRule, PicksTheEngineEstimatedFasterAndEstimatesPruningOnlyWhereItDecides) {
  const RuleCase& k = GetParam();
  EngineChoice inputs;
  inputs.references = k.references;
  inputs.candidates = k.candidates;
  inputs.host_pairs_per_second = 1e9;
  inputs.host_threads = k.host_threads;
  inputs.device_pairs_per_second = k.device_rate;
  inputs.device_fixed_seconds = 2e-3;
  inputs.device_memory = std::size_t{40} << 30;
  int asked = 0;
  const EngineChoice choice = ChooseAutoEngine(inputs, [&] {
    ++asked;
    return k.pruning;
  });
  EXPECT_EQ(choice.engine, k.engine)
      << choice.device_seconds << " s on the device, " << choice.host_seconds << " s on the host";
  EXPECT_EQ(asked, k.estimated ? 1 : 0);
  EXPECT_EQ(choice.pruning_gain, k.estimated ? k.pruning : 0);
  EXPECT_FALSE(choice.reason.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoRule,
    ::testing::Values(
        // 250,000 pairs: 0.1 ms on two threads, less than the device's fixed cost.
        RuleCase{"TinyJobStaysOnTheHost", 6e10, 2, 500, 500, 1, "host", false},
        // 10^11 pairs: 1.7 s on an A100 against 50 s on two threads, 2.5 s at the most pruning.
        RuleCase{"MillionsOfPairsGoToAnA100", 6e10, 2, 1000000, 100000, 1, "cuda", false},
        // 64 threads: 1.6 s unpruned against the device's 1.7 s.
        RuleCase{"ManyCoresWinUnprunedAgainstAnA100", 6e10, 64, 1000000, 100000, 1, "host", false},
        // 16 threads: 6.3 s unpruned, 0.31 s at the most: the estimate decides.
        RuleCase{"PruningOnRelatedLibrariesKeepsTheHost", 6e10, 16, 1000000, 100000, 8, "host",
                 true},
        RuleCase{"LittlePruningOnDiverseLibrariesGoesToTheDevice", 6e10, 16, 1000000, 100000, 1.5,
                 "cuda", true},
        RuleCase{"NoPairsNoDevice", 6e10, 2, 0, 100000, 1, "host", false},
        RuleCase{"NoMeasuredDeviceRateNoDevice", 0, 2, 1000000, 100000, 1, "host", false}),
    [](const auto& test) { return std::string(test.param.name); });

// One reference per magnitude 1..992 (the first m bits set): each candidate's best match
// leaves only its neighbours within the bound, so the engine counts one slice of 256 per
// candidate out of 992.
TEST(PruningEstimate, CountsTheReferencesTheBoundCannotRuleOut) {
  std::vector<test::Fingerprint> fps(992);
  for (std::size_t m = 0; m < fps.size(); ++m)
    for (std::size_t b = 0; b <= m; ++b) fps[m].set(b);
  CompareRequest request;
  request.reference = test::BuildLibrary(fps, IFP_MAGIC, ROLE_REFERENCE);
  request.candidate = test::BuildLibrary(fps, IFP_MAGIC, ROLE_CANDIDATE);
  request.exclude_self = true;
  EXPECT_NEAR(EstimatePruningGain(request, 16), 992.0 / 256, 1e-9);
  request.reference = test::BuildLibrary(fps, SPA_MAGIC, ROLE_REFERENCE);
  request.candidate = test::BuildLibrary(fps, SPA_MAGIC, ROLE_CANDIDATE);
  EXPECT_NEAR(EstimatePruningGain(request, 16), 992.0 / 256, 1e-9);

  // Out of magnitude order the engine does not prune.
  std::reverse(fps.begin(), fps.end());
  request.reference = test::BuildLibrary(fps, IFP_MAGIC, ROLE_REFERENCE);
  request.candidate = test::BuildLibrary(fps, IFP_MAGIC, ROLE_CANDIDATE);
  EXPECT_EQ(EstimatePruningGain(request, 16), 1.0);
}

// Random compounds of one density: best matches near Tc 0.2, so the bound rules out little.
TEST(PruningEstimate, FindsLittleToSkipOnDiverseLibraries) {
  std::mt19937 rng(5);
  auto fps = test::RandomFingerprints(2000, 0.1, rng);
  test::SortByMagnitude(fps);
  CompareRequest request;
  request.reference = test::BuildLibrary(fps, IFP_MAGIC, ROLE_REFERENCE);
  request.candidate = test::BuildLibrary(fps, IFP_MAGIC, ROLE_CANDIDATE);
  request.exclude_self = true;
  const double gain = EstimatePruningGain(request, 32);
  EXPECT_GE(gain, 1.0);
  EXPECT_LT(gain, 1.3);
}

TEST(HostRate, IsMeasuredOncePerKernel) {
  const double rate = MeasureHostPairRate("scalar");
  EXPECT_GT(rate, 1e6);
  EXPECT_EQ(MeasureHostPairRate("scalar"), rate);
}

}  // namespace
}  // namespace tavrin
