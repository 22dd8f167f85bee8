// The shared test helpers: what the program runner hands a program and brings back, and Unity
// text that the reader takes as the bits it was written from.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "indexing/unity_reader.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/unity_text.h"

namespace tavrin::testing {
namespace {

// Prints its arguments, each followed by "|".
RunResult EchoArgs(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-c", "printf '%s|' \"$@\"", "sh"};
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram("/bin/sh", all);
}

struct ArgumentCase {
  const char* name;
  std::string argument;
};

class RunProgramArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(RunProgramArguments, ReachTheProgramAsTheyAre) {
  const std::string& argument = GetParam().argument;
  const RunResult run = EchoArgs({argument, "next"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, argument + "|next|");
}

INSTANTIATE_TEST_SUITE_P(Cases, RunProgramArguments,
                         ::testing::Values(ArgumentCase{"Spaces", "a b  c"},
                                           ArgumentCase{"Quotes", "it's \"quoted\""},
                                           ArgumentCase{"ShellWords", "$HOME; `true` | * > x"},
                                           ArgumentCase{"Empty", ""}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(RunProgram, GivesTheExitCodeOr128PlusTheSignal) {
  EXPECT_EQ(RunProgram("/bin/sh", {"-c", "exit 3"}).exit_code, 3);
  EXPECT_EQ(RunProgram("/bin/sh", {"-c", "kill -TERM $$"}).exit_code, 128 + SIGTERM);
  const RunResult missing = RunProgram("/no/such/program", {});
  EXPECT_EQ(missing.exit_code, -1);
  EXPECT_NE(missing.err.find("/no/such/program"), std::string::npos) << missing.err;
}

TEST(RunProgram, KeepsStdoutAndStderrApartAndReadsNoInput) {
  const RunResult run = RunShell("echo out; echo err >&2; cat");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "out\n");
  EXPECT_EQ(run.err, "err\n");
}

// More than a pipe holds: a runner that waited before reading would hang here.
TEST(RunProgram, TakesMoreOutputThanAPipeHolds) {
  const RunResult run = RunShell("head -c 1000000 /dev/zero; head -c 300000 /dev/zero >&2");
  EXPECT_EQ(run.out.size(), 1000000u);
  EXPECT_EQ(run.err.size(), 300000u);
}

TEST(RunProgram, SetsReplacesAndUnsetsVariables) {
  ::setenv("TAVRIN_SUPPORT_KEPT", "kept", 1);
  ::setenv("TAVRIN_SUPPORT_REPLACED", "old", 1);
  ::setenv("TAVRIN_SUPPORT_UNSET", "there", 1);
  RunOptions options;
  options.env = {"TAVRIN_SUPPORT_REPLACED=new", "TAVRIN_SUPPORT_EMPTY="};
  options.unset = {"TAVRIN_SUPPORT_UNSET"};
  // env prints the environment as the program gets it, duplicates and all.
  const RunResult run = RunProgram("env", {}, options);
  ::unsetenv("TAVRIN_SUPPORT_KEPT");
  ::unsetenv("TAVRIN_SUPPORT_REPLACED");
  ::unsetenv("TAVRIN_SUPPORT_UNSET");
  std::vector<std::string> ours;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("TAVRIN_SUPPORT_", 0) == 0) ours.push_back(line);
  }
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, (std::vector<std::string>{"TAVRIN_SUPPORT_EMPTY=", "TAVRIN_SUPPORT_KEPT=kept",
                                            "TAVRIN_SUPPORT_REPLACED=new"}));
}

TEST(RunProgram, RunsInTheFolderAndSendsStdoutToAFileNamedFromIt) {
  const ScratchDir dir;
  RunOptions options;
  options.cwd = dir.path();
  options.stdout_to = "out.txt";
  const RunResult run = RunProgram("pwd", {}, options);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(Slurp(dir / "out.txt"), dir.path().string() + "\n");
}

TEST(StartProgram, ShowsStderrWhileItRunsAndCanBeSignalled) {
  const StartedProgram started = StartProgram("/bin/sh", {"-c", "echo ready >&2; sleep 60"});
  ASSERT_GT(started.pid, 0) << started.error;
  for (int waited_ms = 0; ErrSoFar(started) != "ready\n"; waited_ms += 5) {
    ASSERT_LT(waited_ms, 30000) << ErrSoFar(started);
    ::usleep(5000);
  }
  ::kill(started.pid, SIGKILL);
  const RunResult run = FinishProgram(started);
  EXPECT_EQ(run.exit_code, 128 + SIGKILL);
  EXPECT_EQ(run.err, "ready\n");
}

// The reader takes the text back as the bits it was written from, in either layout, with no
// record of another length.
TEST(UnityText, ReadsBackAsTheBitsItWasWrittenFrom) {
  const std::vector<std::vector<int>> compounds = {{0, 31, 32, 991}, {}, {61, 62, 500}};
  for (std::size_t line_length : {std::size_t{0}, std::size_t{62}}) {
    std::string text;
    if (line_length == 0) {
      text = UnityText(compounds);
    } else {
      for (const auto& set : compounds) text += UnityRecord("m", BitString(set), line_length);
    }
    MemoryByteSource source(text);
    std::atomic<std::int32_t> progress{0};
    const UnityReadResult read = ReadUnityFingerprints(source, progress);
    ASSERT_EQ(read.records.size(), compounds.size()) << line_length;
    EXPECT_EQ(read.lengths.other_length, 0u) << line_length;
    for (std::size_t i = 0; i < compounds.size(); ++i) {
      std::vector<int> got;
      for (int k = 0; k < FP_BITS; ++k) {
        if (read.records[i].m_words[k / 32] >> (k % 32) & 1u) got.push_back(k);
      }
      EXPECT_EQ(got, compounds[i]) << "record " << i << ", lines of " << line_length;
    }
  }
}

}  // namespace
}  // namespace tavrin::testing
