// tavrin-mpi search under mpirun on 1 to 3 ranks writes tavrin search's TSV to the byte: one
// library file (its candidates cut into pieces across the ranks), uneven library sets, a
// reference taken in chunks, and a self-search.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/sets/set_maker.h"
#include "tests/sets/sets_fixture.h"
#include "tests/support/mpi_programs.h"
#include "tests/support/run_program.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

struct Case {
  std::string name;
  std::string options;  // of the search
  bool sets;            // the inputs as uneven library sets, else one-file libraries
};

class MpiSearchCliTest : public SampleLibrariesTest, public ::testing::WithParamInterface<Case> {
 protected:
  // Shell command lines: mpirun's options come in one string.
  static int Shell(const std::string& command, std::string* err = nullptr) {
    const RunResult run = RunShell(command);
    if (err != nullptr) *err = run.err;
    return run.exit_code;
  }
  std::string Path(const std::string& name) const { return (m_dir / name).string(); }
};

TEST_P(MpiSearchCliTest, RanksWriteTheTsvOfTavrinSearchByteForByte) {
  if (!HaveMpi()) GTEST_SKIP() << "tavrin-mpi or mpirun is not here (install libopenmpi-dev)";
  const Case& c = GetParam();
  std::string reference = Library(IFP_MAGIC, ROLE_REFERENCE);
  // The candidate side is the reference-role file itself: either role serves.
  std::string candidate = reference;
  if (c.sets) {
    SplitLibraryFile(reference, Path("ref.set"), {1500, 17, 0, 3476});
    SplitLibraryFile(Library(IFP_MAGIC, ROLE_CANDIDATE), Path("cand.set"),
                     {300, 1200, 1, 129, 700, 2663});
    reference = Path("ref.set");
    candidate = Path("cand.set");
  }
  const std::string args = reference + " " + candidate + " " + c.options + " --out ";
  std::string err;
  ASSERT_EQ(Shell(kTavrin + " search " + args + Path("want.tsv"), &err), 0) << err;
  const std::string want = Slurp(Path("want.tsv"));
  ASSERT_GT(want.size(), 1000u);
  for (const int ranks : {1, 2, 3}) {
    fs::remove(Path("got.tsv"));
    ASSERT_EQ(Shell(kMpirun + " -n " + std::to_string(ranks) + " " + kTavrinMpi + " search " +
                        args + Path("got.tsv"),
                    &err),
              0)
        << ranks << " ranks: " << err;
    EXPECT_EQ(Slurp(Path("got.tsv")), want) << ranks << " ranks";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Searches, MpiSearchCliTest,
    ::testing::Values(Case{"k10_file", "--k 10 --threads 1", false},
                      Case{"threshold_file", "--threshold 0.7 --threads 1", false},
                      Case{"k3_threshold_self_file", "--k 3 --threshold 0.5 --exclude-self", false},
                      Case{"k5_sets", "--k 5 --threads 1", true},
                      // A budget below the reference: rank 0 takes it in chunks, the others
                      // search the chunk's references from their whole copy.
                      Case{"threshold_sets_chunks", "--threshold 0.6 --memory 4M", true}),
    [](const ::testing::TestParamInfo<Case>& test) { return test.param.name; });

// A search with --checkpoint keeps each finished candidate block's rows; run again, it takes
// them from there and searches only what is missing or damaged, on one process or many.
TEST_F(MpiSearchCliTest, ACheckpointedSearchContinuesFromItsFinishedBlocks) {
  SplitLibraryFile(Library(IFP_MAGIC, ROLE_REFERENCE), Path("ref.set"), {1500, 17, 0, 3476});
  SplitLibraryFile(Library(IFP_MAGIC, ROLE_CANDIDATE), Path("cand.set"),
                   {300, 1200, 1, 129, 700, 2663});
  const std::string args = Path("ref.set") + " " + Path("cand.set") + " --k 5 --threshold 0.3 ";
  std::string err;
  ASSERT_EQ(Shell(kTavrin + " search " + args + "--out " + Path("want.tsv"), &err), 0) << err;
  const std::string want = Slurp(Path("want.tsv"));
  const std::string checkpointed =
      args + "--checkpoint " + Path("ck") + " --json --out " + Path("got.tsv");
  auto resumed = [&](const std::string& program) {
    const RunResult run = RunShell(program + " search " + checkpointed);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(Slurp(Path("got.tsv")), want) << program;
    err = run.err;
    return nlohmann::json::parse(run.out.substr(run.out.find('{'))).value("blocks_resumed", -1);
  };
  EXPECT_EQ(resumed(kTavrin), 0);
  EXPECT_EQ(resumed(kTavrin), 6);
  // One block lost before its rename, one cut short: both searched again.
  fs::remove(Path("ck/block.00000002"));
  fs::resize_file(Path("ck/block.00000004"), fs::file_size(Path("ck/block.00000004")) - 9);
  EXPECT_EQ(resumed(kTavrin), 4);
  EXPECT_NE(err.find("1 saved block(s) were damaged"), std::string::npos) << err;
  if (HaveMpi()) {
    fs::remove(Path("ck/block.00000000"));
    EXPECT_EQ(resumed(kMpirun + " -n 2 " + kTavrinMpi), 5);
  }
  // Another question with the same folder: refused, nothing written.
  const RunResult other =
      RunShell(kTavrin + " search " + Path("ref.set") + " " + Path("cand.set") +
               " --k 4 --threshold 0.3 --checkpoint " + Path("ck") + " --out " + Path("other.tsv"));
  EXPECT_EQ(other.exit_code, 2);
  EXPECT_NE(other.err.find("is the checkpoint of another search"), std::string::npos) << other.err;
  EXPECT_FALSE(fs::exists(Path("other.tsv")));
}

TEST_F(MpiSearchCliTest, ARefusedSearchEndsEveryRankWithTheCommandsExitCode) {
  if (!HaveMpi()) GTEST_SKIP() << "tavrin-mpi or mpirun is not here (install libopenmpi-dev)";
  const std::string reference = Library(IFP_MAGIC, ROLE_REFERENCE);
  const std::string args = reference + " " + reference + " --out " + Path("x.tsv");
  std::string err;
  const int want = Shell(kTavrin + " search " + args, &err);
  ASSERT_NE(want, 0);
  EXPECT_EQ(Shell(kMpirun + " -n 2 " + kTavrinMpi + " search " + args, &err), want) << err;
  EXPECT_NE(err.find("--k, --threshold or both"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(Path("x.tsv")));
}

}  // namespace
}  // namespace tavrin::testing
