#include "compare/engine_select.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "engine/host_engine.h"
#include "gpu/cuda_engine.h"

namespace tavrin {
namespace {

bool CudaDevicePresent() {
  char name[256] = {};
  std::size_t mem = 0;
  int clock = 0;
  int sms = 0;
  return QueryCudaDevice(name, &mem, &clock, &sms) >= 1;
}

struct SelectCase {
  const char* name;
  const char* engine;     // the option
  const char* env;        // TAVRIN_ENGINE, or null for unset
  const char* want_name;  // the engine made, or null when refused
  const char* error_has;  // part of the refusal
  bool needs_no_device;   // the expectation holds only without a CUDA device
};

void PrintTo(const SelectCase& c, std::ostream* os) {
  *os << c.name;
}

class SelectEngineTest : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SelectEngineTest, MakesTheEngineAskedForOrSaysWhyNot) {
  const SelectCase& c = GetParam();
  if (c.needs_no_device && CudaDevicePresent()) GTEST_SKIP() << "a CUDA device is present";
  EnvironmentSettings environment;
  if (c.env != nullptr) environment.engine = c.env;
  const EngineSelection selection = SelectEngine(EngineOptionsFor(c.engine, 0, environment));
  if (c.want_name == nullptr) {
    EXPECT_EQ(selection.engine, nullptr);
    EXPECT_NE(selection.error.find(c.error_has), std::string::npos) << selection.error;
    return;
  }
  ASSERT_NE(selection.engine, nullptr) << selection.error;
  EXPECT_EQ(selection.engine->Name(), c.want_name);
  EXPECT_FALSE(selection.kernel.empty());
  EXPECT_GE(selection.threads, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectEngineTest,
    ::testing::Values(
        SelectCase{"HostAlwaysWorks", "host", nullptr, "host", "", false},
        SelectCase{"AutoFallsBackToHostWithoutDevice", "auto", nullptr, "host", "", true},
        SelectCase{"DefaultIsAuto", "", nullptr, "host", "", true},
        SelectCase{"CudaWithoutDeviceIsRefused", "cuda", nullptr, nullptr, "CUDA", true},
        SelectCase{"EnvironmentChoosesWhenNoOption", "", "cuda", nullptr, "CUDA", true},
        SelectCase{"OptionWinsOverEnvironment", "host", "cuda", "host", "", false},
        SelectCase{"UnknownEnvironmentValueIsNamed", "", "gpu", nullptr, "TAVRIN_ENGINE", false},
        SelectCase{"UnknownOptionValue", "fast", nullptr, nullptr, "\"fast\"", false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(HostEngineChoiceTest, PassesKernelAndThreadsToTheHostEngine) {
  EngineSelectOptions options;
  options.engine = "host";
  options.kernel = "scalar";
  options.threads = 3;
  const EngineSelection selection = SelectEngine(options);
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
  const EngineSelection forced = SelectEngine(EngineOptionsFor("host", 0, environment));
  ASSERT_NE(forced.engine, nullptr) << forced.error;
  EXPECT_EQ(forced.engine->Detail().rfind("scalar", 0), 0u) << forced.engine->Detail();
  const EngineSelection unset = SelectEngine(EngineOptionsFor("host", 0, EnvironmentSettings{}));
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
  const EngineSelection selection = SelectEngine(EngineOptionsFor("host", 1, environment));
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

}  // namespace
}  // namespace tavrin
