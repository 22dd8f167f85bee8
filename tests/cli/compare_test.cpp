// `tavrin compare` run as a subprocess on small library files written by the test, checked
// against a plain evaluation of the definition: for each candidate the largest Tc over all
// references (ties: smallest index), counted into 100 bins.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "compare/report.h"
#include "engine/tanimoto.h"
#include "library/library_file.h"
#include "library/names_sidecar.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing::Slurp;

using Compound = std::vector<int>;  // set-bit positions, 0..991

// Library order: ascending magnitude, ties in the given order.
std::vector<Compound> LibraryOrder(std::vector<Compound> compounds) {
  for (Compound& c : compounds) std::sort(c.begin(), c.end());
  std::stable_sort(compounds.begin(), compounds.end(),
                   [](const Compound& a, const Compound& b) { return a.size() < b.size(); });
  return compounds;
}

// Writes a library file as the indexers do, from compounds already in library order.
void WriteLibrary(const fs::path& path, std::uint32_t magic, LibraryRole role,
                  const std::vector<Compound>& compounds) {
  const auto count = static_cast<std::int32_t>(compounds.size());
  std::int32_t dim = FP_WORDS;
  if (magic == SPA_MAGIC) {
    dim = 0;
    for (const Compound& c : compounds) dim = std::max(dim, static_cast<std::int32_t>(c.size()));
  }
  std::vector<std::int32_t> rows(static_cast<std::size_t>(count) * dim, 0);
  for (std::int32_t j = 0; j < count; ++j) {
    const Compound& c = compounds[j];
    for (std::size_t s = 0; s < c.size(); ++s) {
      if (magic == SPA_MAGIC) {
        rows[j * dim + s] = c[s];
      } else {
        auto& word = rows[j * dim + c[s] / 32];
        word = static_cast<std::int32_t>(static_cast<std::uint32_t>(word) | (1u << (c[s] % 32)));
      }
    }
  }
  std::ofstream out(path, std::ios::binary);
  const auto header = EncodeLibraryHeader(
      {magic, static_cast<std::uint8_t>(role == ROLE_REFERENCE ? 1 : 0), count, dim});
  out.write(reinterpret_cast<const char*>(header.data()), header.size());
  for (const Compound& c : compounds) {
    const auto mag = static_cast<std::int32_t>(c.size());
    out.write(reinterpret_cast<const char*>(&mag), 4);
  }
  for (std::int32_t e = 0; e < count * dim; ++e) {
    // Reference files are dimension-major, candidate files compound-major.
    const std::int32_t v = role == ROLE_REFERENCE ? rows[(e % count) * dim + e / count] : rows[e];
    out.write(reinterpret_cast<const char*>(&v), 4);
  }
}

struct Expected {
  TCHist hist{};
  std::vector<float> best_tc;
  std::vector<std::int32_t> best_index;
};

// The definition, evaluated the slow and obvious way.
Expected Evaluate(const std::vector<Compound>& references, const std::vector<Compound>& candidates,
                  bool exclude_self) {
  Expected e;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    float best = 0.0f;
    std::int32_t best_j = references.empty() ? -1 : 0;
    for (std::size_t j = 0; j < references.size(); ++j) {
      Compound common;
      std::set_intersection(candidates[i].begin(), candidates[i].end(), references[j].begin(),
                            references[j].end(), std::back_inserter(common));
      float tc = Tanimoto(static_cast<std::int32_t>(candidates[i].size()),
                          static_cast<std::int32_t>(references[j].size()),
                          static_cast<std::int32_t>(common.size()));
      if (exclude_self && i == j) tc = 0.0f;
      if (tc > best) {
        best = tc;
        best_j = static_cast<std::int32_t>(j);
      }
    }
    e.best_tc.push_back(best);
    e.best_index.push_back(best_j);
    const int bin = HistogramBin(best);
    if (bin >= 0) ++e.hist[bin];
  }
  return e;
}

using testing::RunResult;
using testing::StartedProgram;

class CompareCliTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return m_dir / name; }

  // Runs build/tavrin with `args`, environment plus `env` ("NAME=value").
  RunResult Tavrin(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return testing::FinishProgram(Start(args, env));
  }

  // Starts build/tavrin with `args` and the environment plus `env` ("NAME=value").
  StartedProgram Start(const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {}) {
    testing::RunOptions options;
    options.env = env;
    // The test decides the engine and the pruning.
    options.unset = {"TAVRIN_ENGINE", "TAVRIN_PRUNE"};
    return testing::StartProgram(std::string(TAVRIN_BINARY_DIR) + "/tavrin", args, options);
  }

  // Writes reference and candidate files of both formats: ref.spa, cand.spa, ref.ifp, ...
  void WritePair(const std::vector<Compound>& references, const std::vector<Compound>& candidates) {
    for (std::uint32_t magic : {SPA_MAGIC, IFP_MAGIC}) {
      const std::string ext = magic == SPA_MAGIC ? ".spa" : ".ifp";
      WriteLibrary(Path("ref" + ext), magic, ROLE_REFERENCE, references);
      WriteLibrary(Path("cand" + ext), magic, ROLE_CANDIDATE, candidates);
    }
  }

  std::vector<std::string> FilesInDir() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_dir.path()))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::ScratchDir m_dir;
};

// Five references and four candidates with known best matches: an exact duplicate (1.0, and
// a tie between two equal references that the smaller index wins), a half match, no common
// bit at all (0.0), and two bits of a six-bit reference, far apart in the words.
const std::vector<Compound> kReferences = LibraryOrder({
    {0, 1, 2, 3},
    {10, 11},
    {10, 11},
    {31, 32, 63, 64, 900, 991},
    {500, 501, 502},
});
const std::vector<Compound> kCandidates = LibraryOrder({
    {0, 1},
    {10, 11},
    {700},
    {31, 991},
});

// The one JSON object the command prints; a discarded value when it is not one line of JSON.
json OneJsonObject(const std::string& out) {
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  json parsed = json::parse(out, nullptr, false);
  EXPECT_TRUE(parsed.is_object()) << out;
  return parsed;
}

std::vector<int> Bins(const TCHist& hist) {
  return {hist.begin(), hist.end()};
}

class CompareFormatTest : public CompareCliTest,
                          public ::testing::WithParamInterface<std::string> {};

TEST_P(CompareFormatTest, JsonReportsTheExactHistogramAndEveryField) {
  WritePair(kReferences, kCandidates);
  const std::string ext = GetParam();
  const RunResult run = Tavrin({"compare", Path("ref" + ext), Path("cand" + ext), "--json",
                                "--engine", "host", "--threads", "1"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json result = OneJsonObject(run.out);
  ASSERT_TRUE(result.is_object());

  const Expected want = Evaluate(kReferences, kCandidates, false);
  const auto hist = result.value("histogram", std::vector<int>());
  EXPECT_EQ(hist, Bins(want.hist));
  ASSERT_EQ(hist.size(), 100u);
  EXPECT_EQ(hist[99], 1);  // the duplicate
  EXPECT_EQ(hist[49], 1);  // Tc 0.5: floor(0.5 * 99.0001) = 49
  EXPECT_EQ(hist[0], 1);   // nothing in common
  EXPECT_EQ(result.value("reference_count", -1), 5);
  EXPECT_EQ(result.value("candidate_count", -1), 4);
  EXPECT_EQ(result.value("potentially_identical", true), false);
  EXPECT_EQ(result.value("exclude_self", true), false);
  EXPECT_EQ(result.value("engine", ""), "host");
  EXPECT_EQ(result.value("threads", -1), 1);
  EXPECT_NE(result.value("kernel", ""), "");
  EXPECT_EQ(result.value("pruning", false), true);
  // Why it ran where it ran, for every choice (--engine host here).
  ASSERT_TRUE(result.contains("engine_choice"));
  EXPECT_EQ(result["engine_choice"].value("engine", ""), "host");
  EXPECT_NE(result["engine_choice"].value("reason", ""), "");

  const auto elapsed = result.value("elapsed_ms", std::uint32_t{0});
  const auto throughput = result.value("throughput_ktc_s", std::int64_t{-1});
  EXPECT_EQ(throughput, ThroughputKiloTcPerSec(5, 4, elapsed));
  EXPECT_EQ(result.value("status_line", ""), StatusLine(elapsed, throughput));
}

TEST_P(CompareFormatTest, MatchesFileReadsBackTheSameFloatsAndSmallestTiedIndex) {
  // Enough candidates for several batches, with repeated references to make ties.
  std::vector<Compound> references;
  std::vector<Compound> candidates;
  std::uint32_t state = 12345;
  auto next = [&state] { return state = state * 1664525u + 1013904223u; };
  for (int i = 0; i < 300; ++i) {
    Compound c;
    const int bits = 1 + static_cast<int>(next() % 40);
    for (int b = 0; b < bits; ++b) c.push_back(static_cast<int>((next() >> 8) % 120));
    std::sort(c.begin(), c.end());
    c.erase(std::unique(c.begin(), c.end()), c.end());
    (i % 3 == 0 ? references : candidates).push_back(c);
    if (i % 10 == 0) references.push_back(c);
  }
  references = LibraryOrder(references);
  candidates = LibraryOrder(candidates);
  WritePair(references, candidates);
  const std::string ext = GetParam();
  const RunResult run = Tavrin({"compare", Path("ref" + ext), Path("cand" + ext), "--engine",
                                "host", "--matches", Path("matches.tsv")});
  ASSERT_EQ(run.exit_code, 0) << run.err;

  const Expected want = Evaluate(references, candidates, false);
  std::istringstream in(Slurp(Path("matches.tsv")));
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "candidate\tbest_reference\ttc");
  std::size_t i = 0;
  for (; std::getline(in, line); ++i) {
    ASSERT_LT(i, candidates.size());
    std::istringstream fields(line);
    std::size_t candidate = 0;
    std::int32_t best_reference = 0;
    std::string tc;
    fields >> candidate >> best_reference >> tc;
    EXPECT_EQ(candidate, i);
    EXPECT_EQ(best_reference, want.best_index[i]) << "candidate " << i;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(std::strtof(tc.c_str(), nullptr)),
              std::bit_cast<std::uint32_t>(want.best_tc[i]))
        << "candidate " << i << " tc " << tc;
  }
  EXPECT_EQ(i, candidates.size());
}

TEST_P(CompareFormatTest, ExportFileHoldsTheCountsAndTheHistogram) {
  WritePair(kReferences, kCandidates);
  const std::string ext = GetParam();
  const RunResult run = Tavrin({"compare", Path("ref" + ext), Path("cand" + ext), "--engine",
                                "host", "--export", Path("hist.txt")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Expected want = Evaluate(kReferences, kCandidates, false);
  const std::string bytes = Slurp(Path("hist.txt"));
  EXPECT_EQ(bytes.rfind("Reference Library: 5 compounds\r\nCandidate Library: 4 compounds\r\n", 0),
            0u);
  EXPECT_NE(bytes.find("\r\n99        \t1 \t25.00%\r\n"), std::string::npos);
  EXPECT_EQ(bytes, FormatHistogramExport(want.hist, 5, 4, 4));
}

TEST_P(CompareFormatTest, TextOutputIsTheStatusLineThenTheHistogramInTenths) {
  WritePair(kReferences, kCandidates);
  const std::string ext = GetParam();
  const RunResult run =
      Tavrin({"compare", Path("ref" + ext), Path("cand" + ext), "--engine", "host"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::vector<std::string> lines;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 13u) << run.out;
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex("Calculation Time: [0-9]+\\.[0-9]{2} sec  Throughput: [0-9]+ kilo Tc/sec")))
      << lines[0];
  // Best values 0.0, 1/3, 0.5 and 1.0: one candidate in each of four tenths.
  const std::vector<std::pair<int, std::string>> counted = {
      {0, R"(\[0, 0\.101\) +1 +25\.0%  #+)"},
      {3, R"(\[0\.303, 0\.40403\) +1 +25\.0%  #+)"},
      {4, R"(\[0\.40403, 0\.50505\) +1 +25\.0%  #+)"},
      {9, R"(\[0\.909, 1\] +1 +25\.0%  #+)"}};
  for (const auto& [row, pattern] : counted) {
    EXPECT_TRUE(std::regex_search(lines[2 + row], std::regex(pattern))) << lines[2 + row];
  }
  EXPECT_TRUE(std::regex_search(lines[2 + 5], std::regex(R"(\[0\.50505, 0\.60603\) +0 +0\.0%  $)")))
      << lines[2 + 5];
  EXPECT_TRUE(std::regex_search(lines[12], std::regex(R"(Tc = 1 +1 +25\.0%$)"))) << lines[12];
}

INSTANTIATE_TEST_SUITE_P(BothFormats, CompareFormatTest, ::testing::Values(".spa", ".ifp"),
                         [](const auto& test) { return test.param.substr(1); });

TEST_F(CompareCliTest, PotentiallyIdenticalLibrariesGetANoteAndExcludeSelfBlanksTheDiagonal) {
  const std::vector<Compound> library = LibraryOrder({{1, 2, 3}, {1, 2, 3, 4}, {50, 60}, {1, 2}});
  WritePair(library, library);
  const RunResult plain = Tavrin({"compare", Path("ref.spa"), Path("cand.spa"), "--engine", "host",
                                  "--json", "--matches", Path("plain.tsv")});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_NE(plain.err.find("potentially identical"), std::string::npos) << plain.err;
  EXPECT_NE(plain.err.find("--exclude-self"), std::string::npos) << plain.err;
  const json plain_result = OneJsonObject(plain.out);
  EXPECT_EQ(plain_result.value("potentially_identical", false), true);
  EXPECT_EQ(plain_result.value("histogram", std::vector<int>(100))[99], 4);

  const RunResult self = Tavrin({"compare", Path("ref.spa"), Path("cand.spa"), "--engine", "host",
                                 "--json", "--exclude-self"});
  ASSERT_EQ(self.exit_code, 0) << self.err;
  EXPECT_EQ(self.err, "");
  const json self_result = OneJsonObject(self.out);
  EXPECT_EQ(self_result.value("exclude_self", false), true);
  const Expected want = Evaluate(library, library, true);
  EXPECT_EQ(self_result.value("histogram", std::vector<int>()), Bins(want.hist));
  EXPECT_EQ(want.hist[99], 0);
}

// A library indexed once serves both roles: either file, given as both, is turned at load, and
// the comparison equals that of the two files indexed in their own roles.
TEST_F(CompareCliTest, ALibraryIndexedOnceIsComparedWithItself) {
  const std::vector<Compound> library = LibraryOrder({{1, 2, 3}, {1, 2, 3, 4}, {50, 60}, {1, 2}});
  WritePair(library, library);
  const Expected want = Evaluate(library, library, true);
  for (const char* file : {"ref.spa", "cand.spa", "ref.ifp", "cand.ifp"}) {
    // Names tied to the file's own bytes still go with the library turned for the other role.
    ASSERT_TRUE(WriteNamesSidecar(Path(file), library.size(), [](std::size_t j) {
                  return NameEntry{j, "c"};
                }).ok());
    const RunResult run = Tavrin({"compare", Path(file), Path(file), "--engine", "host", "--json",
                                  "--exclude-self", "--matches", Path("m.tsv")});
    ASSERT_EQ(run.exit_code, 0) << file << ": " << run.err;
    EXPECT_EQ(run.err, "") << file;
    EXPECT_EQ(OneJsonObject(run.out).value("histogram", std::vector<int>()), Bins(want.hist))
        << file;
    EXPECT_NE(Slurp(Path("m.tsv")).find("candidate_name"), std::string::npos) << file;
  }
}

struct RefusalCase {
  const char* name;
  std::vector<std::string> args;  // "{dir}" stands for the test's folder
  std::vector<std::string> env;
  int exit_code;
  std::string stderr_has;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class CompareRefusalTest : public CompareCliTest,
                           public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CompareRefusalTest, ExitsWithTheCodeAndMessageAndWritesNothing) {
  const RefusalCase& c = GetParam();
  WritePair(kReferences, kCandidates);
  WriteLibrary(Path("empty.spa"), SPA_MAGIC, ROLE_REFERENCE, {});
  WriteLibrary(Path("same.spa"), SPA_MAGIC, ROLE_CANDIDATE, kReferences);
  // Loads (the length is right) but its second compound claims 9 positions in rows of 2.
  WriteLibrary(Path("damaged.spa"), SPA_MAGIC, ROLE_REFERENCE, {{5}, {1, 2}});
  {
    std::fstream damaged(Path("damaged.spa"), std::ios::in | std::ios::out | std::ios::binary);
    const std::int32_t nine = 9;
    damaged.seekp(kHeaderBytes + 4);
    damaged.write(reinterpret_cast<const char*>(&nine), 4);
  }
  // The same shape as ref.spa (5 compounds, rows of 6), one bit of one compound moved.
  std::vector<Compound> other = kReferences;
  for (Compound& compound : other) {
    if (compound == Compound{10, 11}) {
      compound = {10, 12};
      break;
    }
  }
  WriteLibrary(Path("other.spa"), SPA_MAGIC, ROLE_CANDIDATE, other);
  // A compressed candidate whose rows are one word wide.
  {
    std::ofstream narrow(Path("narrow.ifp"), std::ios::binary);
    const std::uint32_t magic = IFP_MAGIC;
    const std::uint8_t kind = 0;
    const std::int32_t count = 2;
    const std::int32_t dim = 1;
    const std::int32_t words[] = {1, 1, 1, 1};  // magnitudes, then the rows
    narrow.write(reinterpret_cast<const char*>(&magic), 4);
    narrow.write(reinterpret_cast<const char*>(&kind), 1);
    narrow.write(reinterpret_cast<const char*>(&count), 4);
    narrow.write(reinterpret_cast<const char*>(&dim), 4);
    narrow.write(reinterpret_cast<const char*>(words), sizeof words);
  }
  const std::string reference_before = Slurp(Path("ref.spa"));
  const std::vector<std::string> files_before = FilesInDir();

  std::vector<std::string> args;
  for (std::string arg : c.args) {
    const auto at = arg.find("{dir}");
    if (at != std::string::npos) arg.replace(at, 5, m_dir.path().string());
    const auto base = arg.find("{base}");
    if (base != std::string::npos) arg.replace(base, 6, m_dir.path().filename().string());
    args.push_back(arg);
  }
  const RunResult run = Tavrin(args, c.env);
  EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
  EXPECT_NE(run.err.find(c.stderr_has), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(FilesInDir(), files_before) << "no output file, no temporary left behind";
  EXPECT_EQ(Slurp(Path("ref.spa")), reference_before);
}

const std::string kRef = "{dir}/ref.spa";
const std::string kCand = "{dir}/cand.spa";
const std::vector<std::string> kOutputs = {"--export", "{dir}/hist.txt", "--matches",
                                           "{dir}/m.tsv"};

std::vector<std::string> Args(std::vector<std::string> args, bool with_outputs = true) {
  if (with_outputs) args.insert(args.end(), kOutputs.begin(), kOutputs.end());
  return args;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompareRefusalTest,
    ::testing::Values(
        RefusalCase{"MissingReferenceFile",
                    Args({"compare", "{dir}/nothing.spa", kCand}),
                    {},
                    1,
                    "nothing.spa"},
        RefusalCase{"LibrariesOfTwoFormatsAreRefusedNamingBoth",
                    Args({"compare", kRef, "{dir}/cand.ifp"}),
                    {},
                    2,
                    "the reference library is in spa format (sparse arrays), the candidate "
                    "library in ifp format (compressed fingerprints)"},
        RefusalCase{"TwoFormatsWhateverTheFormatOption",
                    Args({"compare", kRef, "{dir}/cand.ifp", "--format", "ifp"}),
                    {},
                    2,
                    "the candidate library in ifp format"},
        RefusalCase{"FormatOptionOverridesTheReferenceHeader",
                    Args({"compare", kRef, kCand, "--format", "ifp"}),
                    {},
                    1,
                    "ref.spa: File format does not comply with the standard of the program!"},
        RefusalCase{"ReferenceWithoutCompounds",
                    Args({"compare", "{dir}/empty.spa", kCand}),
                    {},
                    2,
                    "empty.spa: the reference library holds no compounds"},
        RefusalCase{"ADamagedLibraryIsRefusedWhenLoaded",
                    Args({"compare", "{dir}/damaged.spa", kCand}),
                    {},
                    1,
                    "damaged.spa: the library is damaged: compound 1 (counting from 0) has "
                    "magnitude 9, but its row holds only 2 positions"},
        RefusalCase{"CompressedCandidateOfOneWordIsRefusedWhenLoaded",
                    Args({"compare", "{dir}/ref.ifp", "{dir}/narrow.ifp"}),
                    {},
                    1,
                    "narrow.ifp: the library is damaged: the header gives 1 word per compound, "
                    "but a compressed fingerprint library always has 31"},
        RefusalCase{"ExcludeSelfOnDifferentLibraries",
                    Args({"compare", kRef, kCand, "--exclude-self"}),
                    {},
                    2,
                    "--exclude-self"},
        RefusalCase{"ExcludeSelfOnOtherFingerprintsOfTheSameShape",
                    Args({"compare", kRef, "{dir}/other.spa", "--exclude-self"}),
                    {},
                    2,
                    "--exclude-self refused: the two libraries have the same shape (5 compounds "
                    "of 6 entries) but not the same fingerprints in the same order"},
        RefusalCase{"ThreadsThatAreNoNumber",
                    Args({"compare", kRef, kCand, "--threads", "abc"}),
                    {},
                    105,
                    "--threads: takes a whole number of threads, 0 for one per core (not "
                    "\"abc\")"},
        RefusalCase{"NegativeThreads",
                    Args({"compare", kRef, kCand, "--threads", "-1"}),
                    {},
                    105,
                    "(not \"-1\")"},
        RefusalCase{"ExportWithoutAName",
                    Args({"compare", kRef, kCand, "--export", ""}, false),
                    {},
                    105,
                    "--export: needs a file name ('-' for standard output)"},
        RefusalCase{"CudaForcedWithoutDevice",
                    Args({"compare", kRef, "{dir}/same.spa", "--engine", "cuda"}),
                    {},
                    2,
                    "CUDA"},
        RefusalCase{"UnknownEngineInTheEnvironment",
                    Args({"compare", kRef, kCand}),
                    {"TAVRIN_ENGINE=gpu"},
                    2,
                    "TAVRIN_ENGINE"},
        RefusalCase{"ExportOverAnInputLibrary",
                    Args({"compare", kRef, kCand, "--export", kRef}, false),
                    {},
                    2,
                    "ref.spa: is one of the files this command reads"},
        RefusalCase{"MatchesOverAnInputSpelledAnotherWay",
                    Args({"compare", kRef, kCand, "--matches", "{dir}/./cand.spa"}, false),
                    {},
                    2,
                    "cand.spa: is one of the files this command reads"},
        RefusalCase{
            "ExportAndMatchesToOneFile",
            Args({"compare", kRef, kCand, "--export", "{dir}/x", "--matches", "{dir}/x"}, false),
            {},
            2,
            "same file"},
        RefusalCase{"ExportAndMatchesToOneNewFileSpelledTwoWays",
                    Args({"compare", kRef, kCand, "--export", "{dir}/x", "--matches",
                          "{dir}/../" + std::string("{base}") + "/x"},
                         false),
                    {},
                    2,
                    "--matches and --export name the same file"},
        RefusalCase{"OutputInAMissingFolder",
                    Args({"compare", kRef, kCand, "--matches", "{dir}/no/m.tsv"}, false),
                    {},
                    1,
                    "no/m.tsv: cannot write"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(CompareCliTest, AReferenceOfNoKnownFormatIsBlamedAloneWhenTheCandidateNamesOne) {
  WritePair(kReferences, kCandidates);
  {
    std::ofstream junk(Path("junk.lib"), std::ios::binary);
    junk << std::string(100, '\x5a');
  }
  const RunResult run = Tavrin({"compare", Path("junk.lib"), Path("cand.ifp")}, {});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("junk.lib: File format does not comply"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("cand.ifp"), std::string::npos) << "the good candidate is not blamed";
}

TEST_F(CompareCliTest, WithJsonARefusalIsOneObjectNamingTheError) {
  WritePair(kReferences, kCandidates);
  const RunResult run =
      Tavrin({"compare", Path("ref.spa"), Path("cand.spa"), "--exclude-self", "--json"});
  EXPECT_EQ(run.exit_code, 2);
  const json result = OneJsonObject(run.out);
  ASSERT_TRUE(result.contains("error")) << run.out;
  EXPECT_EQ(result["error"].value("code", ""), "refused");
  EXPECT_EQ(result["error"].value("exit_code", -1), 2);
  EXPECT_NE(result["error"].value("message", "").find("--exclude-self refused"), std::string::npos)
      << run.out;
  EXPECT_EQ(result.value("messages", std::vector<std::string>()).size(), 1u) << run.out;
  EXPECT_FALSE(result.contains("histogram"));

  const RunResult missing = Tavrin({"compare", Path("none.spa"), Path("cand.spa"), "--json"});
  EXPECT_EQ(missing.exit_code, 1);
  const json failed = OneJsonObject(missing.out);
  EXPECT_EQ(failed["error"].value("code", ""), "load_failed");
  EXPECT_EQ(failed["error"].value("file", ""), Path("none.spa"));
}

// More threads than cores would only be oversubscribed: the run says how many really ran.
TEST_F(CompareCliTest, ThreadsAboveTheCoreCountAreCappedAndSaidSo) {
  WritePair(kReferences, kCandidates);
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const int cores = CPU_COUNT(&set);
  const RunResult run = Tavrin({"compare", Path("ref.ifp"), Path("cand.ifp"), "--engine", "host",
                                "--threads", "5000", "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(OneJsonObject(run.out).value("threads", -1), cores);
  EXPECT_NE(run.err.find("--threads 5000 is more than the " + std::to_string(cores) + " cores"),
            std::string::npos)
      << run.err;
  const RunResult text = Tavrin(
      {"compare", Path("ref.ifp"), Path("cand.ifp"), "--engine", "host", "--threads", "5000"});
  EXPECT_NE(text.out.find(", " + std::to_string(cores) + (cores == 1 ? " thread)" : " threads)")),
            std::string::npos)
      << text.out;
}

// "-" is standard output; the report steps aside to stderr so the output stays clean.
TEST_F(CompareCliTest, ADashWritesTheOutputToStandardOutputAndTheReportToStderr) {
  WritePair(kReferences, kCandidates);
  const RunResult matches =
      Tavrin({"compare", Path("ref.ifp"), Path("cand.ifp"), "--engine", "host", "--matches", "-"});
  ASSERT_EQ(matches.exit_code, 0) << matches.err;
  EXPECT_EQ(matches.out.rfind("candidate\tbest_reference\ttc\n", 0), 0u) << matches.out;
  EXPECT_EQ(std::count(matches.out.begin(), matches.out.end(), '\n'), 5);
  EXPECT_NE(matches.err.find("Best Tc of 4 candidates"), std::string::npos) << matches.err;

  const RunResult exported = Tavrin({"compare", Path("ref.ifp"), Path("cand.ifp"), "--engine",
                                     "host", "--export", "-", "--json"});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  const Expected want = Evaluate(kReferences, kCandidates, false);
  EXPECT_EQ(exported.out, FormatHistogramExport(want.hist, 5, 4, 4));
  EXPECT_NE(exported.err.find("\"histogram\""), std::string::npos) << exported.err;
  EXPECT_EQ(FilesInDir(), (std::vector<std::string>{"cand.ifp", "cand.spa", "ref.ifp", "ref.spa"}));
}

// A link to /proc/self/fd/1 is standard output too: written through, the link left alone.
TEST_F(CompareCliTest, MatchesThroughALinkToOurStandardOutputAreWrittenThere) {
  WritePair(kReferences, kCandidates);
  fs::create_symlink("/proc/self/fd/1", Path("to_stdout"));
  const RunResult run = Tavrin({"compare", Path("ref.spa"), Path("cand.spa"), "--engine", "host",
                                "--matches", Path("to_stdout")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(fs::is_symlink(Path("to_stdout")));
  EXPECT_EQ(run.out.rfind("candidate\tbest_reference\ttc\n", 0), 0u) << run.out;
}

// Magnitudes of 1 for fingerprints of many bits once gave Tc values far above 1, none of which
// fell in a bin: "Best Tc of 0 candidates" for 4. The loader now refuses such a library.
TEST_F(CompareCliTest, ALibraryWhoseMagnitudesContradictItsBitsIsRefusedNotMiscounted) {
  WritePair(kReferences, kCandidates);
  {
    std::fstream damaged(Path("cand.ifp"), std::ios::in | std::ios::out | std::ios::binary);
    const std::int32_t one = 1;
    for (int j = 0; j < 4; ++j) {
      damaged.seekp(kHeaderBytes + 4 * j);
      damaged.write(reinterpret_cast<const char*>(&one), 4);
    }
  }
  const RunResult run = Tavrin({"compare", Path("ref.ifp"), Path("cand.ifp"), "--engine", "host"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find(Path("cand.ifp") + ": the library is damaged: compound 1 (counting from "
                                            "0) has magnitude 1, but its words have 2 set bits"),
            std::string::npos)
      << run.err;
}

TEST_F(CompareCliTest, EngineFromTheEnvironmentIsUsedAndTheOptionWins) {
  WritePair(kReferences, kCandidates);
  const std::vector<std::string> args = {"compare", Path("ref.ifp"), Path("cand.ifp"), "--json"};
  const RunResult from_env = Tavrin(args, {"TAVRIN_ENGINE=host"});
  ASSERT_EQ(from_env.exit_code, 0) << from_env.err;
  EXPECT_EQ(OneJsonObject(from_env.out).value("engine", ""), "host");

  std::vector<std::string> forced = args;
  forced.insert(forced.end(), {"--engine", "host"});
  const RunResult option_wins = Tavrin(forced, {"TAVRIN_ENGINE=cuda"});
  ASSERT_EQ(option_wins.exit_code, 0) << option_wins.err;
  EXPECT_EQ(OneJsonObject(option_wins.out).value("engine", ""), "host");
}

TEST_F(CompareCliTest, PruningOffCountsEveryPairWithTheSameResults) {
  WritePair(kReferences, kCandidates);
  const std::vector<std::string> args = {"compare",   Path("ref.ifp"), Path("cand.ifp"),
                                         "--json",    "--engine",      "host",
                                         "--matches", Path("m.tsv")};
  const RunResult pruned = Tavrin(args, {});
  ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
  const std::string pruned_matches = Slurp(Path("m.tsv"));
  const RunResult every_pair = Tavrin(args, {"TAVRIN_PRUNE=off"});
  ASSERT_EQ(every_pair.exit_code, 0) << every_pair.err;
  const json off = OneJsonObject(every_pair.out);
  EXPECT_EQ(off.value("pruning", true), false);
  EXPECT_EQ(off["histogram"], OneJsonObject(pruned.out)["histogram"]);
  EXPECT_EQ(Slurp(Path("m.tsv")), pruned_matches);
}

struct StopCase {
  std::string name;
  int signal;
  int exit_code;  // 128 + the signal, as a shell reports it
};

class CompareStopTest : public CompareCliTest, public ::testing::WithParamInterface<StopCase> {};

// Ctrl-C at the terminal, SIGTERM from a batch scheduler's cancel.
TEST_P(CompareStopTest, ASignalDuringTheComparisonStopsItAndWritesNoOutput) {
  const StopCase& stop = GetParam();
  // Large enough that the comparison runs for seconds: 60 000 x 60 000 random compounds.
  std::vector<Compound> library;
  std::uint32_t state = 7;
  for (int i = 0; i < 60000; ++i) {
    Compound c;
    for (int b = 0; b < 200; ++b) {
      state = state * 1664525u + 1013904223u;
      c.push_back(static_cast<int>((state >> 8) % FP_BITS));
    }
    std::sort(c.begin(), c.end());
    c.erase(std::unique(c.begin(), c.end()), c.end());
    library.push_back(c);
  }
  library = LibraryOrder(library);
  WriteLibrary(Path("ref.ifp"), IFP_MAGIC, ROLE_REFERENCE, library);
  WriteLibrary(Path("cand.ifp"), IFP_MAGIC, ROLE_CANDIDATE, library);
  const std::vector<std::string> files_before = FilesInDir();

  const StartedProgram started =
      Start({"compare", Path("ref.ifp"), Path("cand.ifp"), "--engine", "host", "--export",
             Path("hist.txt"), "--matches", Path("m.tsv")});
  ASSERT_GT(started.pid, 0) << started.error;
  // The note on potentially identical libraries comes just before the comparison starts.
  for (int waited_ms = 0; testing::ErrSoFar(started).find("note:") == std::string::npos;
       waited_ms += 5) {
    ASSERT_LT(waited_ms, 60000) << "the comparison never started: " << testing::ErrSoFar(started);
    ::usleep(5000);
  }
  ::kill(started.pid, stop.signal);
  const RunResult run = testing::FinishProgram(started);

  EXPECT_EQ(run.exit_code, stop.exit_code) << run.err;
  EXPECT_NE(run.err.find("cancelled"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(FilesInDir(), files_before) << "no output file, no temporary left behind";
}

INSTANTIATE_TEST_SUITE_P(Signals, CompareStopTest,
                         ::testing::Values(StopCase{"CtrlC", SIGINT, 130},
                                           StopCase{"Term", SIGTERM, 143}),
                         [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace tavrin
