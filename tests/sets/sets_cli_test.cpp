// tavrin compare, tavrin info and tavrin-mpi on library sets, run as the user runs them: the
// outputs (matches and export files) are byte for byte those of tavrin compare on the one-file
// libraries the sets were cut from, the matches with their name columns from the shards' names
// files as from the one-file libraries'.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sets/set_generation.h"
#include "tests/sets/set_maker.h"
#include "tests/sets/sets_fixture.h"
#include "tests/support/mpi_programs.h"
#include "tests/support/run_program.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

class SetsCliTest : public SampleLibrariesTest {
 protected:
  using Run = RunResult;

  // These command lines are shell ones: mpirun's options, variables, jobs in the background.
  static Run Shell(const std::string& command) { return RunShell(command); }

  // Uneven shards of both sides of the sample, as REF.set and CAND.set, with names files.
  void MakeSets(std::uint32_t format) {
    SplitLibraryFile(Library(format, ROLE_REFERENCE), Path("ref.set"), {1500, 17, 0, 3476});
    SplitLibraryFile(Library(format, ROLE_CANDIDATE), Path("cand.set"),
                     {300, 1200, 1, 129, 700, 2663});
  }

  std::string Path(const std::string& name) const { return (m_dir / name).string(); }

  // The one-file comparison's outputs, as want.tsv and want.txt.
  void Want(std::uint32_t format, bool exclude_self) {
    const Run run =
        Shell(kTavrin + " compare " + Library(format, ROLE_REFERENCE) + " " +
              Library(format, ROLE_CANDIDATE) + (exclude_self ? " --exclude-self" : "") +
              " --matches " + Path("want.tsv") + " --export " + Path("want.txt"));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(FirstLine(Slurp(Path("want.tsv"))),
              "candidate\tbest_reference\ttc\tcandidate_record\tcandidate_name\treference_record\t"
              "reference_name");
  }

  static std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

  // The matches without their name columns: the first three of every line.
  // The first three columns, the rows back in library order (rows with names come in the
  // input's order, those without in library order).
  static std::string WithoutNames(const std::string& matches) {
    std::vector<std::pair<long long, std::string>> rows;
    for (std::size_t at = 0; at < matches.size();) {
      const std::size_t end = matches.find('\n', at);
      std::size_t cut = at;
      for (int tab = 0; tab < 3; ++tab) cut = matches.find('\t', cut) + 1;
      std::string row = matches.substr(at, std::min(cut - 1, end) - at) + "\n";
      rows.emplace_back(rows.empty() ? -1 : std::stoll(row), std::move(row));
      at = end + 1;
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& row : rows) out += row.second;
    return out;
  }

  void ExpectSameOutputs(const std::string& what) {
    EXPECT_EQ(Slurp(Path("got.tsv")), Slurp(Path("want.tsv"))) << what;
    EXPECT_EQ(Slurp(Path("got.txt")), Slurp(Path("want.txt"))) << what;
    fs::remove(Path("got.tsv"));
    fs::remove(Path("got.txt"));
  }

  std::string Outputs() const {
    return " --matches " + Path("got.tsv") + " --export " + Path("got.txt");
  }
};

struct Case {
  std::string name;
  std::uint32_t format;
  bool exclude_self;
};

class SetsCompareCliTest : public SetsCliTest, public ::testing::WithParamInterface<Case> {};

TEST_P(SetsCompareCliTest, CompareOnSetsWritesTheOneFileOutputsByteForByte) {
  const Case& c = GetParam();
  Want(c.format, c.exclude_self);
  MakeSets(c.format);
  const std::string args = Path("ref.set") + " " + Path("cand.set") +
                           (c.exclude_self ? " --exclude-self" : "") + Outputs();
  Run run = Shell(kTavrin + " compare " + args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ExpectSameOutputs("in memory");
  // A budget below the reference: its shards are taken in chunks.
  run = Shell(kTavrin + " compare " + args + " --memory " + (c.format == IFP_MAGIC ? "2M" : "60M") +
              " --json");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_GT(nlohmann::json::parse(run.out)["reference_chunks"].get<int>(), 1) << run.out;
  ExpectSameOutputs("in chunks");
}

TEST_P(SetsCompareCliTest, MpiRanksWriteTheOneFileOutputsByteForByte) {
  if (!HaveMpi()) GTEST_SKIP() << "tavrin-mpi or mpirun is not here (install libopenmpi-dev)";
  const Case& c = GetParam();
  Want(c.format, c.exclude_self);
  MakeSets(c.format);
  for (const int ranks : {1, 2, 3}) {
    const Run run = Shell(kMpirun + " -n " + std::to_string(ranks) + " " + kTavrinMpi +
                          " compare " + Path("ref.set") + " " + Path("cand.set") +
                          (c.exclude_self ? " --exclude-self" : "") + Outputs());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ExpectSameOutputs(std::to_string(ranks) + " ranks");
  }
  // A candidate set larger than the memory budget, streamed by two ranks.
  const Run run = Shell(kMpirun + " -n 2 " + kTavrinMpi + " compare " + Path("ref.set") + " " +
                        Path("cand.set") + (c.exclude_self ? " --exclude-self" : "") + Outputs() +
                        " --memory " + (c.format == IFP_MAGIC ? "2M" : "60M"));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ExpectSameOutputs("2 ranks within --memory");
}

INSTANTIATE_TEST_SUITE_P(Cases, SetsCompareCliTest,
                         ::testing::Values(Case{"IfpSelf", IFP_MAGIC, true},
                                           Case{"Ifp", IFP_MAGIC, false},
                                           Case{"SpaSelf", SPA_MAGIC, true}),
                         [](const auto& test) { return test.param.name; });

TEST_F(SetsCliTest, AKilledRankLeavesNoOutputAndTheCheckpointedRerunFinishesIt) {
  if (!HaveMpi()) GTEST_SKIP() << "tavrin-mpi or mpirun is not here (install libopenmpi-dev)";
  Want(IFP_MAGIC, true);
  MakeSets(IFP_MAGIC);
  // Forty candidate blocks: every rank is handed some.
  std::vector<std::int32_t> sizes(39, 125);
  sizes.push_back(118);
  SplitLibraryFile(Library(IFP_MAGIC, ROLE_CANDIDATE), Path("cand.set"), sizes);
  Spit(Path("got.txt"), "an export file from before");
  const std::string command = kTavrinMpi + " compare " + Path("ref.set") + " " + Path("cand.set") +
                              " --exclude-self --threads 1" + Outputs() + " --checkpoint " +
                              Path("checkpoint");
  // Rank 1 dies (SIGKILL) when it is handed its first block.
  Run run = Shell("TAVRIN_MPI_TEST_KILL=1:1 " + kMpirun + " -n 3 " + command);
  EXPECT_NE(run.exit_code, 0);
  EXPECT_FALSE(fs::exists(Path("got.tsv")));
  EXPECT_EQ(Slurp(Path("got.txt")), "an export file from before");
  EXPECT_TRUE(fs::exists(Path("checkpoint/run")));

  run = Shell(kMpirun + " -n 2 " + command + " --json");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ExpectSameOutputs("after the rerun");
}

TEST_F(SetsCliTest, ARerunWithTheCheckpointTakesEveryBlockFromIt) {
  Want(SPA_MAGIC, false);
  MakeSets(SPA_MAGIC);
  const std::string command = kTavrin + " compare " + Path("ref.set") + " " + Path("cand.set") +
                              Outputs() + " --checkpoint " + Path("checkpoint") + " --json";
  ASSERT_EQ(Shell(command).exit_code, 0);
  ExpectSameOutputs("first run");
  const Run run = Shell(command);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const nlohmann::json json = nlohmann::json::parse(run.out);
  EXPECT_EQ(json["blocks_resumed"], json["candidate_blocks"]);
  ExpectSameOutputs("resumed run");
  // Other inputs with the same checkpoint: refused, nothing written.
  const Run other = Shell(kTavrin + " compare " + Path("ref.set") + " " + Path("cand.set") +
                          " --exclude-self --checkpoint " + Path("checkpoint") + Outputs());
  EXPECT_EQ(other.exit_code, 2);
  EXPECT_NE(other.err.find("another comparison"), std::string::npos) << other.err;
  EXPECT_FALSE(fs::exists(Path("got.tsv")));
}

TEST_F(SetsCliTest, AnIndexedSetComparesAsTheOneFileLibrary) {
  Want(SPA_MAGIC, false);
  const std::string sample = std::string(TAVRIN_SOURCE_DIR) + "/data/sample.txt";
  for (const std::string role : {"reference", "candidate"}) {
    const Run run = Shell(kTavrin + " index --format spa --role " + role + " --shard-size 1700 " +
                          sample + " " + Path(role + ".set"));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("4993 compounds in 3 shards of up to 1700"), std::string::npos)
        << run.out;
  }
  const Run run = Shell(kTavrin + " compare " + Path("reference.set") + " " +
                        Path("candidate.set") + Outputs());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ExpectSameOutputs("indexed sets");
}

TEST_F(SetsCliTest, IndexingASetKeepsTheUsersFilesAndRefusesStreams) {
  const std::string sample = std::string(TAVRIN_SOURCE_DIR) + "/data/sample.txt";
  const std::string index = kTavrin + " index --format ifp --role candidate --shard-size 2000 ";
  // Standard output and devices have no folder for the shards.
  for (const std::string output : {"-", "/dev/null"}) {
    const Run run = Shell(index + sample + " " + output);
    EXPECT_EQ(run.exit_code, 2) << output;
    EXPECT_NE(run.err.find("Name a file"), std::string::npos) << run.err;
  }
  // Someone's text where the manifest would go: left as it is, unless --force.
  Spit(Path("notes.txt"), "my notes\n");
  Run run = Shell(index + sample + " " + Path("notes.txt"));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("--force"), std::string::npos) << run.err;
  EXPECT_EQ(Slurp(Path("notes.txt")), "my notes\n");
  run = Shell(index + "--force " + sample + " " + Path("notes.txt"));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(IsLibrarySetManifest(Path("notes.txt")));
  // A set of ours is replaced without --force.
  run = Shell(index + sample + " " + Path("notes.txt"));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Someone's file under a shard's name: shards take names no file has, so it stays.
  const std::string shard = Path(ShardFileName(Path("mine.set"), 1, 1, IFP_MAGIC));
  Spit(shard, "mine\n");
  run = Shell(index + sample + " " + Path("mine.set"));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Slurp(shard), "mine\n");
  EXPECT_EQ(Shell(kTavrin + " info " + Path("mine.set")).exit_code, 0);
  // A record of the wrong length: --strict writes nothing.
  Spit(Path("short.txt"), "a\n0110\n");
  run = Shell(index + "--strict " + Path("short.txt") + " " + Path("short.set"));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("Nothing was written"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(Path("short.set")));
  // No record at all: nothing written, exit 1.
  Spit(Path("empty.txt"), "");
  run = Shell(index + Path("empty.txt") + " " + Path("empty.set"));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("so no library was written"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(Path("empty.set")));
}

// Two index runs writing one set at once (a re-run while the first runs, an array job with one
// output name) leave one whole set, round after round.
TEST_F(SetsCliTest, TwoIndexRunsOnOneSetAtOnceLeaveAWholeSet) {
  const std::string sample = std::string(TAVRIN_SOURCE_DIR) + "/data/sample.txt";
  const std::string index = kTavrin + " index --format ifp --role candidate " + sample + " " +
                            Path("set") + " --shard-size ";
  for (int round = 0; round < 3; ++round) {
    const Run run = Shell("(" + index + "700 >/dev/null & " + index +
                          "1100 >/dev/null & wait) 2>&1; " + kTavrin + " info " + Path("set"));
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("loaded:        yes"), std::string::npos) << run.out;
    ExpectOnlyTheSet(Path("set"), {});
  }
}

// kill -9 while the shards are written: the old set still loads, and the next run leaves
// nothing of the killed one behind.
TEST_F(SetsCliTest, AnIndexRunKilledWhileWritingShardsLeavesTheOldSetWhole) {
  const std::string sample = std::string(TAVRIN_SOURCE_DIR) + "/data/sample.txt";
  fs::create_directory(Path("w"));
  SplitLibraryFile(Library(IFP_MAGIC, ROLE_CANDIDATE), Path("w/set"), {2000, 2993});
  const std::string old_manifest = Slurp(Path("w/set"));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(kTavrin.c_str(), kTavrin.c_str(), "index", "--format", "ifp", "--role", "candidate",
            "--shard-size", "1", sample.c_str(), Path("w/set").c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Killed as soon as a shard of the new set is whole.
  const fs::path work = fs::path(Path("w")) / SetWorkFolderName("set", 1);
  bool written = false;
  for (int wait = 0; wait < 30000 && !written; ++wait) {
    std::error_code ec;
    written = fs::exists(work / ShardFileName("set", 1, 0, IFP_MAGIC), ec);
    if (!written) ::usleep(1000);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(written) << "no shard was written";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it was killed";
  EXPECT_EQ(Slurp(Path("w/set")), old_manifest);
  Run run = Shell(kTavrin + " info " + Path("w/set"));
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;

  run = Shell(kTavrin + " index --format ifp --role candidate --shard-size 3000 " + sample + " " +
              Path("w/set"));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Shell(kTavrin + " info " + Path("w/set")).exit_code, 0);
  ExpectOnlyTheSet(Path("w/set"), {});
}

// A FIFO given as a library, a manifest or a shard is refused at once, naming it: its open would
// wait for a writer for ever.
TEST_F(SetsCliTest, AFifoGivenAsALibraryOrShardIsRefusedAtOnce) {
  MakeSets(IFP_MAGIC);
  ASSERT_EQ(::mkfifo(Path("fifo.ifp").c_str(), 0600), 0);
  const std::string shard = Path(ShardFileName("cand.set", 3, IFP_MAGIC));
  fs::remove(shard);
  ASSERT_EQ(::mkfifo(shard.c_str(), 0600), 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Library(IFP_MAGIC, ROLE_REFERENCE) + " " + Path("fifo.ifp"), Path("fifo.ifp")},
      {Path("fifo.ifp") + " " + Library(IFP_MAGIC, ROLE_CANDIDATE), Path("fifo.ifp")},
      {Path("fifo.ifp") + " " + Path("cand.set"), Path("fifo.ifp")},
      {Path("ref.set") + " " + Path("cand.set"), shard}};
  for (const auto& [pair, named] : cases) {
    // SIGKILL after 20 s: a run stuck in an open is no answer.
    const Run run = Shell("timeout -s KILL 20 " + kTavrin + " compare " + pair);
    EXPECT_EQ(run.exit_code, 1) << pair << "\n" << run.err;
    EXPECT_NE(run.err.find(named + ": "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("FIFO"), std::string::npos) << run.err;
  }
}

struct MissingNamesCase {
  std::string name;
  std::vector<std::string> remove;  // names files removed, in the folder of the sets
  std::string replace;              // a names file written over with another shard's
  std::string note;                 // what stderr says; empty: nothing about names
};

class SetsMissingNamesTest : public SetsCliTest,
                             public ::testing::WithParamInterface<MissingNamesCase> {};

TEST_P(SetsMissingNamesTest, GiveMatchesWithoutNameColumns) {
  const MissingNamesCase& c = GetParam();
  Want(IFP_MAGIC, false);
  MakeSets(IFP_MAGIC);
  for (const std::string& file : c.remove) fs::remove(Path(file));
  if (!c.replace.empty()) {
    fs::copy_file(Path(ShardFileName("ref.set", 0, IFP_MAGIC) + ".names"), Path(c.replace),
                  fs::copy_options::overwrite_existing);
  }
  for (const std::string memory : {"", " --memory 2M"}) {
    const Run run = Shell(kTavrin + " compare " + Path("ref.set") + " " + Path("cand.set") +
                          Outputs() + memory);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(Slurp(Path("got.tsv")), WithoutNames(Slurp(Path("want.tsv")))) << memory;
    if (c.note.empty()) {
      EXPECT_EQ(run.err.find("--matches has no names"), std::string::npos) << run.err;
    } else {
      EXPECT_NE(run.err.find(c.note), std::string::npos) << run.err;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetsMissingNamesTest,
    ::testing::Values(
        // As a library file without names: nothing to say.
        MissingNamesCase{
            "NoCandidateShardHasNames",
            {"cand.set.00000.ifp.names", "cand.set.00001.ifp.names", "cand.set.00002.ifp.names",
             "cand.set.00003.ifp.names", "cand.set.00004.ifp.names", "cand.set.00005.ifp.names"},
            "",
            ""},
        MissingNamesCase{"ACandidateShardHasNone",
                         {"cand.set.00002.ifp.names"},
                         "",
                         "cand.set: 1 of its 6 shards have no names file; --matches has no names"},
        MissingNamesCase{"AReferenceShardHasAnothersNames",
                         {},
                         "ref.set.00003.ifp.names",
                         "ref.set.00003.ifp.names: does not go with"}),
    [](const auto& test) { return test.param.name; });

TEST_F(SetsCliTest, InfoLoadsEveryShardAndNamesOneThatChanged) {
  MakeSets(IFP_MAGIC);
  Run run = Shell(kTavrin + " info " + Path("cand.set"));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("compounds:     4993"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("loaded:        yes"), std::string::npos) << run.out;

  const std::string shard = Path(ShardFileName("cand.set", 4, IFP_MAGIC));
  Spit(shard, Slurp(Library(IFP_MAGIC, ROLE_CANDIDATE)));  // another library file in its place
  run = Shell(kTavrin + " info --json " + Path("cand.set"));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find(shard + ": does not match its manifest"), std::string::npos) << run.err;
  // A candidate set serves as the reference too, and its changed shard is found when loaded.
  run = Shell(kTavrin + " compare " + Path("cand.set") + " " + Path("cand.set"));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find(shard + ": does not match its manifest"), std::string::npos) << run.err;
}

TEST_F(SetsCliTest, AnOutputThatIsAShardIsRefusedAndTheShardKept) {
  MakeSets(IFP_MAGIC);
  const std::string shard = Path(ShardFileName("cand.set", 1, IFP_MAGIC));
  const std::string before = Slurp(shard);
  const Run run = Shell(kTavrin + " compare " + Path("ref.set") + " " + Path("cand.set") +
                        " --matches " + shard);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find(shard + ": is a shard of"), std::string::npos) << run.err;
  EXPECT_EQ(Slurp(shard), before);
}

// A set of the sample's candidates with two compounds of one magnitude swapped: the shape of
// the reference set, other fingerprints at two places.
TEST_F(SetsCliTest, ASelfComparisonOfSetsNeedsTheSameFingerprintsInTheSameOrder) {
  MakeSets(IFP_MAGIC);
  std::vector<char> bytes = ReadBytes(Library(IFP_MAGIC, ROLE_CANDIDATE));
  const std::int32_t count = Word(bytes, 5);
  const std::size_t matrix = kHeaderBytes + 4 * static_cast<std::size_t>(count);
  const std::size_t row = 4 * FP_WORDS;
  std::int32_t at = 0;
  while (at + 1 < count &&
         (Word(bytes, kHeaderBytes + 4 * at) != Word(bytes, kHeaderBytes + 4 * (at + 1)) ||
          std::equal(bytes.begin() + matrix + at * row, bytes.begin() + matrix + (at + 1) * row,
                     bytes.begin() + matrix + (at + 1) * row))) {
    ++at;
  }
  ASSERT_LT(at + 1, count);
  std::swap_ranges(bytes.begin() + matrix + at * row, bytes.begin() + matrix + (at + 1) * row,
                   bytes.begin() + matrix + (at + 1) * row);
  Spit(Path("other.ifp"), std::string(bytes.begin(), bytes.end()));
  SplitLibraryFile(Path("other.ifp"), Path("other.set"), {2000, 2993});

  for (const std::string& pair :
       {Path("ref.set") + " " + Path("other.set"),
        Library(IFP_MAGIC, ROLE_REFERENCE) + " " + Path("other.ifp") + " --memory 1G"}) {
    const Run run =
        Shell(kTavrin + " compare " + pair + " --exclude-self --matches " + Path("m.tsv"));
    EXPECT_EQ(run.exit_code, 2) << pair;
    EXPECT_NE(run.err.find("--exclude-self refused: the two libraries have the same shape"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(Path("m.tsv")));
  }
  // The sets of one library still compare with themselves.
  const Run same =
      Shell(kTavrin + " compare " + Path("ref.set") + " " + Path("cand.set") + " --exclude-self");
  EXPECT_EQ(same.exit_code, 0) << same.err;
}

TEST_F(SetsCliTest, AMemorySizeThatIsNoSizeIsRefused) {
  MakeSets(IFP_MAGIC);
  const Run run = Shell(kTavrin + " compare " + Path("ref.set") + " " + Path("cand.set") +
                        " --memory 12 parsecs");
  EXPECT_NE(run.exit_code, 0);
  const Run bad =
      Shell(kTavrin + " compare " + Path("ref.set") + " " + Path("cand.set") + " --memory 2Q");
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("--memory 2Q: not a size"), std::string::npos) << bad.err;
  // A size too small is refused with the size as it was given, not rounded up to the need.
  const Run small =
      Shell(kTavrin + " compare " + Path("ref.set") + " " + Path("cand.set") + " --memory 400k");
  EXPECT_EQ(small.exit_code, 2);
  EXPECT_NE(small.err.find("more than the 400 KiB allowed"), std::string::npos) << small.err;
}

}  // namespace
}  // namespace tavrin::testing
