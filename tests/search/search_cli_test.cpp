// `tavrin search` and `tavrin cluster` run as the program: the TSV to a file or to standard
// output (the report then on stderr), the JSON report, the refusals and their exit codes. What
// the rows hold is checked against the definition in search_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "search/neighbour_table.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace tavrin {
namespace {

const std::string kTavrin = std::string(TAVRIN_BINARY_DIR) + "/tavrin";

class SearchCliTest : public ScratchDirTest {
 protected:
  using Run = testing::RunResult;

  // Runs build/tavrin with `args` split at spaces (the paths here have none), the engine left
  // to the options.
  Run Tavrin(const std::string& args) {
    std::vector<std::string> words;
    std::istringstream in(args);
    for (std::string word; in >> word;) words.push_back(word);
    testing::RunOptions options;
    options.env = {"TAVRIN_ENGINE="};
    return testing::RunProgram(kTavrin, words, options);
  }

  std::string Path(const std::string& name) const { return (m_dir / name).string(); }

  // The first 30 compounds of the sample indexed once, as a candidate library with names.
  std::string Library() {
    std::ifstream sample(std::string(TAVRIN_SOURCE_DIR) + "/data/sample.txt");
    std::string text;
    std::string line;
    for (int empty = 0; empty < 30 && std::getline(sample, line);) {
      text += line + "\n";
      empty += line.empty();
    }
    Spit(Path("lib.txt"), text);
    const Run run =
        Tavrin("index --format ifp --role candidate " + Path("lib.txt") + " " + Path("lib.ifp"));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return Path("lib.ifp");
  }
};

TEST_F(SearchCliTest, SearchWritesTheSameRowsToAFileAndToStandardOutput) {
  const std::string lib = Library();
  const Run to_file = Tavrin("search " + lib + " " + lib + " --k 3 --threshold 0.4 " +
                             "--exclude-self --engine host --json --out " + Path("out.tsv"));
  ASSERT_EQ(to_file.exit_code, 0) << to_file.err;
  const nlohmann::json report = nlohmann::json::parse(to_file.out);
  EXPECT_EQ(report.value("job", ""), "search");
  EXPECT_EQ(report.value("engine", ""), "host");
  EXPECT_EQ(report.value("candidate_count", -1), 30);
  EXPECT_EQ(report.value("reference_count", -1), 30);
  const std::string rows = Slurp(Path("out.tsv"));
  ASSERT_EQ(rows.rfind(kSearchTableHeader, 0), 0u) << rows;
  EXPECT_EQ(report.value("rows", std::uint64_t{0}),
            static_cast<std::uint64_t>(std::count(rows.begin(), rows.end(), '\n') - 1));
  // Rows in input record order, whatever the library order; record r is named "NCI r+1".
  std::istringstream lines(rows.substr(rows.find('\n') + 1));
  std::vector<long> records;
  for (std::string line; std::getline(lines, line);) {
    records.push_back(std::stol(line));
    EXPECT_EQ(line.rfind(std::to_string(records.back()) + "\tNCI " +
                             std::to_string(records.back() + 1) + "\t",
                         0),
              0u)
        << line;
  }
  EXPECT_FALSE(records.empty());
  EXPECT_TRUE(std::is_sorted(records.begin(), records.end()));

  const Run to_stdout = Tavrin("search " + lib + " " + lib +
                               " --k 3 --threshold 0.4 --exclude-self --engine host --out -");
  ASSERT_EQ(to_stdout.exit_code, 0) << to_stdout.err;
  EXPECT_EQ(to_stdout.out, rows);
  EXPECT_NE(to_stdout.err.find("search: 30 candidates x 30 references"), std::string::npos)
      << to_stdout.err;
}

TEST_F(SearchCliTest, ClusterWritesEveryCompoundOnce) {
  const std::string lib = Library();
  const Run run = Tavrin("cluster " + lib + " --threshold 0.6 --engine host --json --out " +
                         Path("clusters.tsv"));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const nlohmann::json report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report.value("job", ""), "cluster");
  const std::string rows = Slurp(Path("clusters.tsv"));
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 31) << rows;
  EXPECT_EQ(rows.rfind("record\tname\tcluster\tis_centroid\tneighbours\n0\tNCI 1\t", 0), 0u)
      << rows;
  EXPECT_GE(report.value("clusters", 0), 1);
}

struct CliRefusal {
  std::string name;
  std::string args;  // LIB and OUT stand for the library and the output
  int code;
  std::string says;
};

class SearchCliRefusalTest : public SearchCliTest,
                             public ::testing::WithParamInterface<CliRefusal> {};

TEST_P(SearchCliRefusalTest, ExitsWithItsCodeAndLeavesTheOutput) {
  const std::string lib = Library();
  Spit(Path("out.tsv"), "mine");
  std::string args = GetParam().args;
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"LIB", lib},
                                 std::pair<std::string, std::string>{"OUT", Path("out.tsv")}}) {
    for (std::size_t at; (at = args.find(from)) != std::string::npos;) {
      args.replace(at, from.size(), to);
    }
  }
  const Run run = Tavrin(args);
  EXPECT_EQ(run.exit_code, GetParam().code) << run.err;
  EXPECT_NE(run.err.find(GetParam().says), std::string::npos) << run.err;
  EXPECT_EQ(Slurp(Path("out.tsv")), "mine");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SearchCliRefusalTest,
    ::testing::Values(CliRefusal{"CudaRunsNoSearches",
                                 "search LIB LIB --k 1 --engine cuda --out OUT", 2,
                                 "runs no neighbour searches"},
                      CliRefusal{"CudaRunsNoClustering",
                                 "cluster LIB --threshold 0.5 --engine cuda --out OUT", 2,
                                 "runs no neighbour searches"},
                      CliRefusal{"NeitherKNorThreshold", "search LIB LIB --engine host --out OUT",
                                 2, "needs --k, --threshold or both"},
                      CliRefusal{"ThresholdAboveOne", "search LIB LIB --threshold 1.5 --out OUT",
                                 105, "takes a Tc from 0 to 1"},
                      CliRefusal{"CheckpointOntoAFile",
                                 "search LIB LIB --k 1 --engine host --checkpoint LIB --out OUT", 2,
                                 "is not a folder"},
                      CliRefusal{"OutputOntoTheLibrary",
                                 "search LIB LIB --k 1 --engine host --out LIB", 2, "lib.ifp"}),
    [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace tavrin
