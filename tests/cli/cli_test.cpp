// Runs build/tavrin as a user would and checks its output, messages and exit codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "chem/molecule_reader.h"
#include "library/library_format.h"
#include "tests/library/library_file_maker.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/unity_text.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Ifp;
using testing::kBadLength;
using testing::kBadMagic;
using testing::kCannotOpen;
using testing::kIfp;
using testing::kNotCandidate;
using testing::kNotReference;
using testing::kSpa;
using testing::LibraryFileShape;
using testing::ScratchDir;
using testing::Spa;
using testing::WithLength;
using testing::WriteLibraryFile;

using testing::RunResult;
using testing::Slurp;

// Quoting for the command lines that `script` runs through a shell.
std::string ShellQuote(const std::string& s) {
  std::string quoted = "'";
  for (char c : s) {
    if (c == '\'') {
      quoted.append("'\\''");
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

const std::string kTavrin = std::string(TAVRIN_BINARY_DIR) + "/tavrin";

// Runs build/tavrin with `args`, stdin empty, stdout and stderr captured.
RunResult RunTavrin(const std::vector<std::string>& args) {
  return testing::RunProgram(kTavrin, args);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A Unity file: "compound n", then the 992-character bit line, per compound.
void WriteUnityFile(const fs::path& path, const std::vector<std::vector<int>>& compounds) {
  testing::Spit(path, testing::UnityText(compounds));
}

// Three compounds whose library bytes were worked out by hand: A {3, 7}, B {5}, C {1, 2, 900}.
const std::vector<std::vector<int>> kExample = {{3, 7}, {5}, {1, 2, 900}};

// ---------------------------------------------------------------------------------------
// info --json: the loader's messages, the record's fields, the exit code.

struct InfoCase {
  const char* name;
  std::optional<LibraryFileShape> file;  // none: the file does not exist
  std::vector<std::string> options;
  int exit_code;
  std::vector<std::string> messages;
  json fields;  // nCount, nPaddedCount, nPaddedDim, nDim, nFormat
};

void PrintTo(const InfoCase& c, std::ostream* os) {
  *os << c.name;
}

class InfoJson : public ::testing::TestWithParam<InfoCase> {};

json Fields(std::int32_t count, std::int32_t padded_count, std::int32_t padded_dim,
            std::int32_t dim, std::int32_t format) {
  return {{"nCount", count},
          {"nPaddedCount", padded_count},
          {"nPaddedDim", padded_dim},
          {"nDim", dim},
          {"nFormat", format}};
}

TEST_P(InfoJson, PrintsTheMessagesAndFieldsAndExitsByTheOutcome) {
  const InfoCase& c = GetParam();
  const ScratchDir dir;
  const std::string path = dir / "lib";
  if (c.file) WriteLibraryFile(path, *c.file);
  std::vector<std::string> args = {"info", "--json"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.push_back(path);

  const RunResult run = RunTavrin(args);
  EXPECT_EQ(run.exit_code, c.exit_code);
  const json printed = json::parse(run.out);
  EXPECT_EQ(printed, (json{{"messages", c.messages}, {"fields", c.fields}})) << run.out;
  // The same messages on stderr, one "FILE: text" line each, in order.
  std::vector<std::string> expected_err;
  for (const auto& m : c.messages) expected_err.push_back(path + ": " + m);
  EXPECT_EQ(Lines(run.err), expected_err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InfoJson,
    ::testing::Values(
        InfoCase{
            "SpaReferenceLoadsAsItsHeaderClaims", Spa(1), {}, 0, {}, Fields(17, 32, 3, 3, kSpa)},
        InfoCase{
            "IfpCandidateLoadsAsItsHeaderClaims", Ifp(0, 5), {}, 0, {}, Fields(5, 5, 32, 31, kIfp)},
        InfoCase{"EmptyLibraryOf13BytesLoads", Spa(0, 0, 0), {}, 0, {}, Fields(0, 0, 0, 0, kSpa)},
        InfoCase{"FormatOptionOverridesTheHeader",
                 Spa(1),
                 {"--format", "ifp"},
                 1,
                 {kBadMagic},
                 Fields(0, 32, 0, 0, 0)},
        InfoCase{"RoleOptionOverridesTheHeader",
                 Spa(1),
                 {"--role", "candidate"},
                 1,
                 {kNotCandidate},
                 Fields(0, 17, 16, 0, 0)},
        InfoCase{"BothOptionsMatchingTheFileLoad",
                 Ifp(1, 5),
                 {"--format", "ifp", "--role", "reference"},
                 0,
                 {},
                 Fields(5, 16, 31, 31, kIfp)},
        InfoCase{"CandidateGivenAsReference",
                 Ifp(0, 5),
                 {"--role", "reference"},
                 1,
                 {kNotReference},
                 Fields(0, 16, 0, 0, 0)},
        InfoCase{"ForeignMagicAndWrongLengthGiveTwoMessages",
                 WithLength({0xCAFEF00D, 1, 17, 3, std::nullopt}, 50),
                 {},
                 1,
                 {kBadMagic, kBadLength},
                 Fields(0, 32, 0, 0, 0)},
        InfoCase{"KindTwoIsTriedAsACandidateAndRefused",
                 Ifp(2, 5),
                 {},
                 1,
                 {kNotCandidate},
                 Fields(0, 5, 32, 0, 0)},
        InfoCase{"TruncatedLibrary",
                 WithLength(Spa(1), 13 + 4 * 17 * 4 - 1),
                 {},
                 1,
                 {kBadLength},
                 Fields(0, 32, 0, 0, 0)},
        InfoCase{"OverLongLibrary",
                 WithLength(Ifp(0, 5), 13 + 4 * 5 * 32 + 1),
                 {},
                 1,
                 {kBadLength},
                 Fields(0, 5, 32, 0, 0)},
        InfoCase{"NegativeCount",
                 WithLength(Spa(0, -3, 3), 13),
                 {},
                 1,
                 {kBadLength},
                 Fields(0, -3, 16, 0, 0)},
        InfoCase{"EmptyFile",
                 WithLength(Spa(1), 0),
                 {},
                 1,
                 {kBadMagic, kBadLength},
                 Fields(0, 0, 0, 0, 0)},
        InfoCase{"MissingFile", std::nullopt, {}, 1, {kCannotOpen}, Fields(0, 0, 0, 0, 0)}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------

TEST(Info, ShowsFormatRoleCountsMagnitudeRangeAndFileSize) {
  const ScratchDir dir;
  WriteUnityFile(dir / "in.txt", kExample);
  const RunResult index = RunTavrin(
      {"index", "--format", "spa", "--role", "reference", dir / "in.txt", dir / "lib.spa"});
  ASSERT_EQ(index.exit_code, 0) << index.err;

  const RunResult run = RunTavrin({"info", dir / "lib.spa"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> expected = {
      "library:       " + (dir / "lib.spa").string(),
      "loaded as:     spa reference library (as the header claims)",
      "loaded:        yes",
      "format:        Sparse Array Format",
      "compounds:     3",
      "dimension:     3 words (12-byte fingerprint)",
      "nPaddedCount:  16",
      "nPaddedDim:    3",
      "magnitudes:    1 to 3 set bits",
      "fingerprint:   unity (Unity fingerprint text, made elsewhere: the kind is not known)",
      "file size:     61 bytes",
      "panel:         3 Compounds, 12-byte fingerprint, Sparse Array Format",
  };
  EXPECT_EQ(Lines(run.out), expected);
}

// No indexer writes such a header; loading it once made a comparison's arrays gigabytes wide.
TEST(Info, AnEmptyLibraryOfHugeDimensionIsRefused) {
  const ScratchDir dir;
  WriteLibraryFile(dir / "lib.spa", Spa(1, 0, 2147483647));  // 13 bytes: the length fits
  const RunResult run = RunTavrin({"info", dir / "lib.spa"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, (dir / "lib.spa").string() +
                         ": the library is damaged: the header gives 2147483647 positions per "
                         "compound, but a sparse array library has at most 992. Index its Unity "
                         "file again.\n");
}

TEST(Info, ADirectoryCannotBeOpened) {
  const ScratchDir dir;
  const RunResult run = RunTavrin({"info", dir.path()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, dir.path().string() + ": " + kCannotOpen + "\n" + dir.path().string() +
                         ": is a folder, not a file\n");
}

// ---------------------------------------------------------------------------------------
// index, then info: every format and role.

struct RoundTripCase {
  const char* format;
  const char* role;
  json fields;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) {
  *os << c.format << " " << c.role;
}

class IndexThenInfo : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(IndexThenInfo, GivesALibraryThatLoadsAsItsFormatAndRole) {
  const RoundTripCase& c = GetParam();
  const ScratchDir dir;
  WriteUnityFile(dir / "in.txt", kExample);
  const std::string library = dir / (std::string("lib.") + c.format);

  const RunResult index =
      RunTavrin({"index", "--format", c.format, "--role", c.role, dir / "in.txt", library});
  EXPECT_EQ(index.exit_code, 0) << index.err;
  EXPECT_EQ(index.err, "");  // no progress bar when stderr is not a terminal
  EXPECT_NE(index.out.find("Unity Fingerprint Conversion is finished."), std::string::npos);

  const RunResult info =
      RunTavrin({"info", "--json", "--format", c.format, "--role", c.role, library});
  EXPECT_EQ(info.exit_code, 0) << info.err;
  EXPECT_EQ(json::parse(info.out), (json{{"messages", json::array()}, {"fields", c.fields}}));
}

INSTANTIATE_TEST_SUITE_P(
    FormatsAndRoles, IndexThenInfo,
    ::testing::Values(RoundTripCase{"spa", "reference", Fields(3, 16, 3, 3, kSpa)},
                      RoundTripCase{"spa", "candidate", Fields(3, 3, 16, 3, kSpa)},
                      RoundTripCase{"ifp", "reference", Fields(3, 16, 31, 31, kIfp)},
                      RoundTripCase{"ifp", "candidate", Fields(3, 3, 32, 31, kIfp)}),
    [](const auto& param_info) {
      return std::string(param_info.param.format) + "_" + param_info.param.role;
    });

// Bad input and output paths: a non-zero exit, the message names the file at fault, an
// existing file keeps its contents and no temporary file is left behind.
enum class Input { kUnity, kMissing, kDirectory, kBinaryJunk };
enum class Output { kExisting, kSameAsInput, kInMissingFolder, kDirectory };

struct IndexFailureCase {
  const char* name;
  Input input;
  Output output;
  bool blames_input;  // else the output
};

void PrintTo(const IndexFailureCase& c, std::ostream* os) {
  *os << c.name;
}

class IndexFailures : public ::testing::TestWithParam<IndexFailureCase> {};

std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    names.push_back(entry.path().lexically_relative(dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_P(IndexFailures, ExitNonZeroNameTheFileAndLoseNothing) {
  const IndexFailureCase& c = GetParam();
  const ScratchDir dir;
  const fs::path work = dir / "work";
  fs::create_directories(work);
  fs::path input = work / "in.txt";
  switch (c.input) {
    case Input::kUnity:
      WriteUnityFile(input, kExample);
      break;
    case Input::kMissing:
      input = work / "missing.txt";
      break;
    case Input::kDirectory:
      input = work / "folder";
      fs::create_directories(input);
      break;
    case Input::kBinaryJunk:
      std::ofstream(input, std::ios::binary) << std::string(
          "\x7f"
          "ELF\0\x01\xff\n\0\n",
          10);
      break;
  }
  fs::path output = work / "out.spa";
  switch (c.output) {
    case Output::kExisting:
      std::ofstream(output) << "precious";
      break;
    case Output::kSameAsInput:
      output = input;
      break;
    case Output::kInMissingFolder:
      output = work / "no" / "out.spa";
      break;
    case Output::kDirectory:
      output = work / "outdir";
      fs::create_directories(output);
      break;
  }
  const std::vector<std::string> before = Listing(work);
  const std::string input_before = fs::is_regular_file(input) ? Slurp(input) : "";

  const RunResult run =
      RunTavrin({"index", "--format", "spa", "--role", "reference", input, output});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_EQ(run.out, "");
  const std::string blamed = (c.blames_input ? input : output).string() + ": ";
  EXPECT_EQ(run.err.rfind(blamed, 0), 0u) << run.err;
  EXPECT_EQ(Listing(work), before);
  if (fs::is_regular_file(input)) {
    EXPECT_EQ(Slurp(input), input_before);
  }
  if (c.output == Output::kExisting) {
    EXPECT_EQ(Slurp(output), "precious");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IndexFailures,
    ::testing::Values(
        IndexFailureCase{"MissingInput", Input::kMissing, Output::kExisting, true},
        IndexFailureCase{"DirectoryAsInput", Input::kDirectory, Output::kExisting, true},
        IndexFailureCase{"OutputIsTheInput", Input::kUnity, Output::kSameAsInput, false},
        IndexFailureCase{"OutputInAMissingFolder", Input::kUnity, Output::kInMissingFolder, false},
        IndexFailureCase{"OutputIsADirectory", Input::kBinaryJunk, Output::kDirectory, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Names files are inputs and outputs like any other: no output lands on an input's names file,
// and indexing replaces no file of the user's at OUTPUT.names without --force.
struct NamesFileCase {
  const char* name;
  std::vector<std::string> args;  // "@" stands for the scratch folder
  std::string guarded;            // the file that must keep its bytes ("@"-relative)
  int exit_code;
};

class NamesFilesAreGuarded : public ::testing::TestWithParam<NamesFileCase> {};

TEST_P(NamesFilesAreGuarded, RefusedAndTheFileKept) {
  const NamesFileCase& c = GetParam();
  const ScratchDir dir;
  WriteUnityFile(dir / "in.txt", kExample);
  for (const char* role : {"reference", "candidate"}) {
    ASSERT_EQ(RunTavrin({"index", "--format", "ifp", "--role", role, dir / "in.txt",
                         dir / (std::string(role) + ".ifp")})
                  .exit_code,
              0);
  }
  std::ofstream(dir / "notes.ifp.names") << "my own notes\n";
  const auto path = [&dir](std::string arg) {
    return arg.starts_with("@") ? (dir / arg.substr(2)).string() : arg;
  };
  const std::string guarded = path(c.guarded);
  const std::string before = Slurp(guarded);
  std::vector<std::string> args;
  for (const std::string& arg : c.args) args.push_back(path(arg));
  const RunResult run = RunTavrin(args);
  EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
  EXPECT_EQ(Slurp(guarded), before);
  EXPECT_NE(run.err.find(guarded), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NamesFilesAreGuarded,
    ::testing::Values(NamesFileCase{"MatchesOntoAnInputsNames",
                                    {"compare", "@/reference.ifp", "@/candidate.ifp", "--matches",
                                     "@/candidate.ifp.names"},
                                    "@/candidate.ifp.names",
                                    2},
                      NamesFileCase{"ExportOntoAnInputsNames",
                                    {"compare", "@/reference.ifp", "@/candidate.ifp", "--export",
                                     "@/reference.ifp.names"},
                                    "@/reference.ifp.names",
                                    2},
                      // The library's names would be written over the input itself.
                      NamesFileCase{"IndexingANamesFileBesideItself",
                                    {"index", "--format", "ifp", "--role", "reference", "--force",
                                     "@/reference.ifp.names", "@/reference.ifp"},
                                    "@/reference.ifp.names",
                                    2},
                      NamesFileCase{"AUsersFileWhereTheNamesGo",
                                    {"index", "--format", "ifp", "--role", "reference", "@/in.txt",
                                     "@/notes.ifp"},
                                    "@/notes.ifp.names",
                                    1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Index, ForceReplacesAUsersFileWhereTheNamesGo) {
  const ScratchDir dir;
  WriteUnityFile(dir / "in.txt", kExample);
  std::ofstream(dir / "out.ifp.names") << "my own notes\n";
  const RunResult run = RunTavrin({"index", "--format", "ifp", "--role", "reference", "--force",
                                   dir / "in.txt", dir / "out.ifp"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Slurp(dir / "out.ifp.names").rfind("#tavrin-names", 0), 0u);
}

// An input without fingerprints is most often the wrong file: nothing is written, an
// existing output stays as it was.
TEST(Index, AnInputWithoutFingerprintsWritesNothingAndSaysWhy) {
  const ScratchDir dir;
  std::ofstream(dir / "in.txt", std::ios::binary) << "name\r\n0101\r\n\r\n";
  WriteLibraryFile(dir / "old.ifp", Ifp(0, 2));
  const std::string before = Slurp(dir / "old.ifp");
  for (const char* out : {"out.ifp", "old.ifp"}) {
    const RunResult run =
        RunTavrin({"index", "--format", "ifp", "--role", "candidate", dir / "in.txt", dir / out});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind((dir / "in.txt").string() + ": no fingerprint found, so no library "
                                                        "was written",
                            0),
              0u)
        << run.err;
    EXPECT_NE(run.err.find("CR LF"), std::string::npos) << run.err;
  }
  EXPECT_FALSE(fs::exists(dir / "out.ifp"));
  EXPECT_EQ(Slurp(dir / "old.ifp"), before);
}

// A trailing space on the second of four bit lines splits a compound into records of 248 and
// 496 bits (the line with the space is lost); a record of 500 bits is padded. Both are indexed as
// read, with a note; --strict refuses them.
struct LengthRun {
  const char* name;
  std::vector<std::string> options;
  int exit_code;
  bool written;
  std::string note_end;
};

void PrintTo(const LengthRun& c, std::ostream* os) {
  *os << c.name;
}

class IndexRecordLengths : public ::testing::TestWithParam<LengthRun> {};

TEST_P(IndexRecordLengths, AreCountedWithTheFirstLineAndRefusedWhenStrict) {
  const LengthRun& c = GetParam();
  const ScratchDir dir;
  const std::string quarter(248, '1');
  std::ofstream(dir / "in.txt", std::ios::binary) << "a\n"
                                                  << std::string(FP_BITS, '1') << "\nb\n"
                                                  << quarter << "\n"
                                                  << quarter << " \n"
                                                  << quarter << quarter << "\n\nc\n"
                                                  << std::string(500, '1') << "\n\n";
  std::vector<std::string> args = {"index", "--format", "spa", "--role", "candidate"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.push_back(dir / "in.txt");
  args.push_back(dir / "out.spa");
  const RunResult run = RunTavrin(args);
  EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
  const std::string note = (dir / "in.txt").string() +
                           ": 3 records do not have exactly 992 bits; the first begins at line 4 "
                           "and has 248. " +
                           c.note_end;
  EXPECT_NE(run.err.find(note), std::string::npos) << run.err;
  EXPECT_EQ(fs::exists(dir / "out.spa"), c.written);
  if (c.written) {
    EXPECT_NE(run.out.find("4 compounds"), std::string::npos) << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IndexRecordLengths,
    ::testing::Values(LengthRun{"IndexedWithANote", {}, 0, true, "They were cut or padded"},
                      LengthRun{
                          "RefusedWhenStrict", {"--strict"}, 1, false, "Nothing was written."}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A line kernel named in the environment that does not exist is refused, not replaced.
TEST(Index, AnUnknownLineKernelInTheEnvironmentIsRefused) {
  const ScratchDir dir;
  WriteUnityFile(dir / "in.txt", kExample);
  ::setenv("TAVRIN_INDEX_KERNEL", "bogus", 1);
  const RunResult run = RunTavrin(
      {"index", "--format", "ifp", "--role", "candidate", dir / "in.txt", dir / "out.ifp"});
  ::unsetenv("TAVRIN_INDEX_KERNEL");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("TAVRIN_INDEX_KERNEL \"bogus\" is unknown"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(dir / "out.ifp"));
}

// What a shell command shows on a terminal: script runs it on a pseudo-terminal and copies
// the screen to a file. Empty when the command fails.
std::string ShownOnATerminal(const std::string& command) {
  const RunResult run = testing::RunProgram("script", {"-qec", command, "/dev/null"});
  return run.exit_code == 0 ? run.out : std::string();
}

TEST(Index, DrawsAProgressBarOnATerminal) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no `script` to give the program a terminal";
  }
  const ScratchDir dir;
  WriteUnityFile(dir / "in.txt", kExample);
  const std::string terminal =
      ShownOnATerminal(ShellQuote(kTavrin) + " index --format ifp --role candidate " +
                       ShellQuote(dir / "in.txt") + " " + ShellQuote(dir / "out.ifp"));
  // The bar names the input (a long path keeps its end) and is erased before the summary.
  EXPECT_NE(terminal.find("in.txt "), std::string::npos) << terminal;
  EXPECT_NE(terminal.find("\r\x1b[KUnity Fingerprint Conversion is finished."), std::string::npos)
      << terminal;
}

// A FIFO has no length: the bar counts bytes instead of standing at 0 %.
TEST(Index, ShowsTheBytesReadFromAFifo) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no `script` to give the program a terminal";
  }
  const ScratchDir dir;
  WriteUnityFile(dir / "in.txt", kExample);
  ASSERT_EQ(::mkfifo((dir / "in.fifo").c_str(), 0600), 0);
  const std::string terminal =
      ShownOnATerminal("cat " + ShellQuote(dir / "in.txt") + " >" + ShellQuote(dir / "in.fifo") +
                       " & " + ShellQuote(kTavrin) + " index --format ifp --role candidate " +
                       ShellQuote(dir / "in.fifo") + " " + ShellQuote(dir / "out.ifp"));
  EXPECT_NE(terminal.find("in.fifo 0.0 MB read"), std::string::npos) << terminal;
  EXPECT_EQ(terminal.find("0%"), std::string::npos) << terminal;
  EXPECT_NE(terminal.find("3 compounds"), std::string::npos) << terminal;
}

// ---------------------------------------------------------------------------------------

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const UsageCase& c, std::ostream* os) {
  *os << c.name;
}

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrors, FailWithANonZeroExitAndPrintNothingOnStdout) {
  const ScratchDir dir;
  const RunResult run = RunTavrin(GetParam().args);
  EXPECT_NE(run.exit_code, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsageErrors,
    ::testing::Values(UsageCase{"NoCommand", {}}, UsageCase{"InfoWithoutLibrary", {"info"}},
                      UsageCase{"InfoWithAnUnknownFormat", {"info", "--format", "txt", "x"}},
                      UsageCase{"InfoWithAnUnknownRole", {"info", "--role", "target", "x"}},
                      UsageCase{"IndexWithoutFormat", {"index", "--role", "reference", "a", "b"}},
                      UsageCase{"IndexWithoutOutput",
                                {"index", "--format", "spa", "--role", "reference", "a"}},
                      UsageCase{"IndexWithAnUnknownRole",
                                {"index", "--format", "spa", "--role", "both", "a", "b"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------
// Outputs: what a run may write over, and where.

// Runs build/tavrin with `args` from the folder `cwd`, standard output sent to the file
// `stdout_to`, stderr captured.
RunResult RunTavrinFrom(const fs::path& cwd, const std::vector<std::string>& args,
                        const std::string& stdout_to) {
  testing::RunOptions options;
  options.cwd = cwd;
  options.stdout_to = stdout_to;
  return testing::RunProgram(kTavrin, args, options);
}

// Indexes kExample as ref.ifp and cand.ifp in `dir`.
void IndexExamplePair(const ScratchDir& dir) {
  WriteUnityFile(dir / "in.txt", kExample);
  for (const char* role : {"reference", "candidate"}) {
    const std::string lib = (dir / (role[0] == 'r' ? "ref.ifp" : "cand.ifp")).string();
    ASSERT_EQ(
        RunTavrin({"index", "--format", "ifp", "--role", role, dir / "in.txt", lib}).exit_code, 0);
  }
}

TEST(Outputs, ALinkToADeviceStaysALinkAndTheDeviceADevice) {
  const ScratchDir dir;
  WriteUnityFile(dir / "in.txt", kExample);
  fs::create_symlink("/dev/null", dir / "mynull");
  const RunResult run = RunTavrin(
      {"index", "--format", "ifp", "--role", "reference", dir / "in.txt", dir / "mynull"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(fs::is_symlink(dir / "mynull"));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST(Outputs, ACharacterDeviceIsWrittenNotReplaced) {
  const ScratchDir dir;
  WriteUnityFile(dir / "in.txt", kExample);
  if (::mknod((dir / "mynull").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot make a device node here";
  }
  const RunResult run = RunTavrin(
      {"index", "--format", "spa", "--role", "candidate", dir / "in.txt", dir / "mynull"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(fs::is_character_file(dir / "mynull"));
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"in.txt", "mynull"}));
}

TEST(Outputs, ALinkToALibraryGetsTheNewLibraryAtItsTarget) {
  const ScratchDir dir;
  WriteUnityFile(dir / "in.txt", kExample);
  fs::create_directories(dir / "store");
  std::ofstream(dir / "store" / "lib.ifp") << "";
  fs::create_symlink("store/lib.ifp", dir / "current.ifp");
  const RunResult run = RunTavrin(
      {"index", "--format", "ifp", "--role", "candidate", dir / "in.txt", dir / "current.ifp"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(fs::is_symlink(dir / "current.ifp"));
  EXPECT_EQ(fs::file_size(dir / "store" / "lib.ifp"), 13u + 3 * 4 * 32);
  EXPECT_EQ(Listing(dir / "store"), std::vector<std::string>{"lib.ifp"});
}

TEST(Outputs, AFifoGetsTheLibraryStreamedAndStaysAFifo) {
  const ScratchDir dir;
  WriteUnityFile(dir / "in.txt", kExample);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // The reader gives up after a while: a run that replaced the FIFO would never feed it.
  const std::string command =
      "cd " + ShellQuote(dir.path()) + " && (timeout 30 cat pipe > got &) && " +
      ShellQuote(kTavrin) +
      " index --format ifp --role candidate in.txt pipe >/dev/null 2>&1; echo $? > exit; wait";
  ASSERT_EQ(std::system(command.c_str()), 0);
  for (int waited = 0; waited < 3000 && fs::file_size(dir / "got") < 13 + 3 * 4 * 32; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Slurp(dir / "exit"), "0\n");
  EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
  EXPECT_EQ(fs::file_size(dir / "got"), 13u + 3 * 4 * 32);
  EXPECT_EQ(RunTavrin({"info", dir / "got"}).exit_code, 0);
}

// The shell truncates `> out.txt` before the run; renaming a new out.txt over it would then
// lose what the run prints, so such an output is refused.
TEST(Outputs, AnOutputWhereStandardOutputAlreadyGoesIsRefused) {
  const ScratchDir dir;
  IndexExamplePair(dir);
  const RunResult run = RunTavrinFrom(
      dir.path(), {"compare", "ref.ifp", "cand.ifp", "--matches", "out.txt"}, "out.txt");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("out.txt: is also the file standard output goes to"), std::string::npos)
      << run.err;
}

TEST(Outputs, TwoSpellingsOfOneNewFileAreCaught) {
  const ScratchDir dir;
  IndexExamplePair(dir);
  const RunResult run = RunTavrinFrom(
      dir.path(),
      {"compare", "ref.ifp", "cand.ifp", "--export", "./same.txt", "--matches", "same.txt"},
      "/dev/null");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("same.txt: --matches and --export name the same file"), std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(dir / "same.txt"));
}

struct StdoutCase {
  const char* name;
  std::vector<std::string> args;  // "{dir}" stands for the test's folder
};

void PrintTo(const StdoutCase& c, std::ostream* os) {
  *os << c.name;
}

class StandardOutputFull : public ::testing::TestWithParam<StdoutCase> {};

TEST_P(StandardOutputFull, FailsWithAMessageInsteadOfExitingZero) {
  const ScratchDir dir;
  IndexExamplePair(dir);
  std::vector<std::string> args;
  for (std::string a : GetParam().args) {
    if (const auto at = a.find("{dir}"); at != std::string::npos) a.replace(at, 5, dir.path());
    args.push_back(a);
  }
  const RunResult run = RunTavrinFrom(dir.path(), args, "/dev/full");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("cannot write"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, StandardOutputFull,
    ::testing::Values(StdoutCase{"InfoJson", {"info", "--json", "ref.ifp"}},
                      StdoutCase{"InfoText", {"info", "cand.ifp"}},
                      StdoutCase{"CompareJson", {"compare", "ref.ifp", "cand.ifp", "--json"}},
                      StdoutCase{"CompareText", {"compare", "ref.ifp", "cand.ifp"}},
                      StdoutCase{"CompareMatchesToStandardOutput",
                                 {"compare", "ref.ifp", "cand.ifp", "--matches", "-"}},
                      StdoutCase{"IndexSummary",
                                 {"index", "--format", "spa", "--role", "candidate", "in.txt",
                                  "out.spa"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Outputs, AReplacedLibraryKeepsItsModeAndOwner) {
  const ScratchDir dir;
  WriteUnityFile(dir / "in.txt", kExample);
  const fs::path lib = dir / "private.ifp";
  const std::vector<std::string> args = {"index",     "--format",     "ifp", "--role",
                                         "reference", dir / "in.txt", lib};
  ASSERT_EQ(RunTavrin(args).exit_code, 0);
  ASSERT_EQ(::chmod(lib.c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(lib.c_str(), 12345, 23456), 0);
  }
  const RunResult run = RunTavrin(args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  struct stat st {};
  ASSERT_EQ(::stat(lib.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 23456u);
  }
}

// `index lib.ifp mydata.txt`: the arguments swapped.
TEST(Outputs, IndexNeverReplacesAFileThatIsNoLibraryUnlessForced) {
  const ScratchDir dir;
  IndexExamplePair(dir);
  const std::string data = "compound 1\n" + std::string(FP_BITS, '1') + "\n\nmy notes\n";
  std::ofstream(dir / "mydata.txt", std::ios::binary) << data;
  const RunResult swapped = RunTavrin(
      {"index", "--format", "ifp", "--role", "reference", dir / "ref.ifp", dir / "mydata.txt"});
  EXPECT_EQ(swapped.exit_code, 1);
  EXPECT_EQ(Slurp(dir / "mydata.txt"), data);
  EXPECT_EQ(swapped.err.rfind((dir / "mydata.txt").string() + ": exists and is not a library", 0),
            0u)
      << swapped.err;
  EXPECT_NE(swapped.err.find("--force"), std::string::npos);

  // A library of ours is replaced as ever, and --force replaces anything.
  EXPECT_EQ(RunTavrin({"index", "--format", "ifp", "--role", "reference", dir / "in.txt",
                       dir / "ref.ifp"})
                .exit_code,
            0);
  const RunResult forced = RunTavrin({"index", "--format", "ifp", "--role", "reference", "--force",
                                      dir / "in.txt", dir / "mydata.txt"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(fs::file_size(dir / "mydata.txt"), 13u + 3 * 4 * 32);

  // Swapped and forced: a library holds no fingerprint lines, so nothing is written.
  std::ofstream(dir / "mydata.txt", std::ios::binary) << data;
  const RunResult swapped_forced = RunTavrin({"index", "--format", "ifp", "--role", "reference",
                                              "--force", dir / "ref.ifp", dir / "mydata.txt"});
  EXPECT_EQ(swapped_forced.exit_code, 1);
  EXPECT_EQ(Slurp(dir / "mydata.txt"), data);
}

// ---------------------------------------------------------------------------------------
// Messages a new user meets.

TEST(Messages, AnUnknownCommandNamesItself) {
  const ScratchDir dir;
  const RunResult run = RunTavrin({"frobnicate", "x"});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.err.find("unknown command \"frobnicate\" (commands: index, info, compare"),
            std::string::npos)
      << run.err;
}

TEST(Messages, AFileNameStartingWithADashGetsAHint) {
  const ScratchDir dir;
  const RunResult run = RunTavrin({"info", "-weird.ifp"});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.err.find("hint: if -weird.ifp is a file name, put it after --"), std::string::npos)
      << run.err;
  // And with -- it is a file name (here one that does not exist).
  const RunResult dashed = RunTavrin({"info", "--", "-weird.ifp"});
  EXPECT_EQ(dashed.exit_code, 1);
  EXPECT_EQ(dashed.err, "-weird.ifp: " + std::string(kCannotOpen) + "\n");
}

TEST(Messages, InfoSaysWhichHalfOfTheChoiceWasAsked) {
  const ScratchDir dir;
  WriteLibraryFile(dir / "lib", Spa(1));
  const auto loaded_as = [&](std::vector<std::string> options) {
    std::vector<std::string> args = {"info"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(dir / "lib");
    for (const std::string& line : Lines(RunTavrin(args).out)) {
      if (line.rfind("loaded as:", 0) == 0) return line;
    }
    return std::string();
  };
  EXPECT_EQ(loaded_as({}), "loaded as:     spa reference library (as the header claims)");
  EXPECT_EQ(loaded_as({"--format", "spa", "--role", "reference"}),
            "loaded as:     spa reference library (as asked)");
  EXPECT_EQ(loaded_as({"--role", "candidate"}),
            "loaded as:     spa candidate library (role as asked, format as the header claims)");
  EXPECT_EQ(loaded_as({"--format", "ifp"}),
            "loaded as:     ifp reference library (format as asked, role as the header claims)");
}

// ---------------------------------------------------------------------------------------
// index stopped by a signal: Ctrl-C, TERM or HUP stop the indexer at its next block, its
// temporary file goes, the old output stays, and the exit code is the shell's 128 + signal.
// The input is a pipe the test feeds (molecules: a file long enough to read), so the signal
// comes while the indexer still reads.

struct SignalCase {
  const char* name;
  int signal;
  int exit_code;
  bool smiles = false;  // molecules in: the guard was once installed only after them
};

class IndexSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(IndexSignal, StopsRemovesItsTemporaryFileAndKeepsTheOldOutput) {
  const bool smiles = GetParam().smiles;
  if (smiles && !MoleculeInputAvailable()) GTEST_SKIP() << "this build has no RDKit";
  const ScratchDir dir;
  const std::string input = dir / "in.txt";
  const std::string output = dir / "out.spa";
  if (smiles) {
    // Molecules take RDKit a while each: many of them keep the job busy when the signal comes.
    std::ofstream molecules(input);
    for (int i = 0; i < 40000; ++i) molecules << "CC(=O)Nc1ccc(O)cc1 paracetamol\n";
  } else {
    ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
  }
  std::ofstream(output) << "old library";
  const std::string out_log = dir / "stdout.txt";
  const std::string err_log = dir / "stderr.txt";
  const std::string program = std::string(TAVRIN_BINARY_DIR) + "/tavrin";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int out_fd = ::open(out_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = ::open(err_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // --force: the old output is no library of ours.
    ::execl(program.c_str(), "tavrin", "index", "--format", "spa", "--role", "reference", "--force",
            smiles ? "--smiles" : "--strict", input.c_str(), output.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Blocks until the indexer has opened its input.
  const int feed = smiles ? -1 : ::open(input.c_str(), O_WRONLY);
  const std::string record = "x\n" + std::string(FP_BITS, '1') + "\n";
  if (!smiles) {
    ASSERT_GE(feed, 0);
    ASSERT_EQ(::write(feed, record.data(), record.size()), static_cast<ssize_t>(record.size()));
  }
  // Its temporary file is there once it has started: the handler is in place by then.
  for (int waited = 0; Listing(dir.path()).size() < 5 && waited < 10000; waited += 10) {
    ::usleep(10000);
  }
  ASSERT_EQ(Listing(dir.path()).size(), 5u) << "no temporary file appeared";
  ASSERT_EQ(::kill(pid, GetParam().signal), 0);
  if (!smiles) {
    // More input for a reader still waiting; one the signal already woke has gone (EPIPE).
    const auto previous = ::signal(SIGPIPE, SIG_IGN);
    [[maybe_unused]] const ssize_t written = ::write(feed, record.data(), record.size());
    ::close(feed);
    ::signal(SIGPIPE, previous);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "killed instead of stopping";
  EXPECT_EQ(WEXITSTATUS(status), GetParam().exit_code);
  EXPECT_EQ(Slurp(output), "old library");
  EXPECT_EQ(Listing(dir.path()),
            (std::vector<std::string>{"in.txt", "out.spa", "stderr.txt", "stdout.txt"}));
  EXPECT_NE(Slurp(err_log).find(output + ": indexing stopped"), std::string::npos)
      << Slurp(err_log);
  EXPECT_EQ(Slurp(out_log), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, IndexSignal,
                         ::testing::Values(SignalCase{"CtrlC", SIGINT, 130},
                                           SignalCase{"Term", SIGTERM, 143},
                                           SignalCase{"HangUp", SIGHUP, 129},
                                           SignalCase{"CtrlCReadingSmiles", SIGINT, 130, true},
                                           SignalCase{"TermReadingSmiles", SIGTERM, 143, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------
// FPS in and out, the fingerprint a library records, and the note on different ones.

// A 992-bit FPS row of the set bits `bits` (bit k: bit k % 8 of byte k / 8).
std::string FpsRow(const std::vector<int>& bits, const std::string& id) {
  std::string bytes(FP_BITS / 8, '\0');
  for (int b : bits) bytes[static_cast<std::size_t>(b / 8)] |= static_cast<char>(1 << (b % 8));
  static const char kHex[] = "0123456789abcdef";
  std::string row;
  for (const char c : bytes) {
    row += kHex[static_cast<unsigned char>(c) >> 4];
    row += kHex[static_cast<unsigned char>(c) & 0xF];
  }
  return id.empty() ? row + "\n" : row + "\t" + id + "\n";
}

std::string FpsFile(const std::string& type) {
  return "#FPS1\n#num_bits=992\n" + (type.empty() ? "" : "#type=" + type + "\n") +
         "#software=someone else's\n" + FpsRow({3, 7}, "CHEMBL25") + FpsRow({5}, "aspirin 2") +
         FpsRow({1, 2, 900, 991}, "") + FpsRow({0}, "x");
}

TEST(Fps, IndexInfoExportGivesBackTheFileAsItWasRead) {
  const ScratchDir dir;
  const std::string fps = FpsFile("RDKit-Morgan/1 radius=2 fpSize=992");
  std::ofstream(dir / "in.fps", std::ios::binary) << fps;
  const RunResult index = RunTavrin({"index", "--fps", "--format", "spa", "--role", "candidate",
                                     dir / "in.fps", dir / "lib.spa"});
  ASSERT_EQ(index.exit_code, 0) << index.err;
  EXPECT_NE(index.out.find("4 compounds from FPS"), std::string::npos) << index.out;
  const RunResult info = RunTavrin({"info", dir / "lib.spa"});
  EXPECT_NE(info.out.find("fingerprint:   fps (an FPS file of type \"RDKit-Morgan/1 radius=2 "
                          "fpSize=992\")"),
            std::string::npos)
      << info.out;
  const RunResult exported = RunTavrin({"export", "--fps", dir / "lib.spa", dir / "out.fps"});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  EXPECT_EQ(Slurp(dir / "out.fps"), fps);
  const RunResult to_stdout = RunTavrin({"export", "--fps", dir / "lib.spa", "-"});
  EXPECT_EQ(to_stdout.out, fps);
}

TEST(Fps, ExportKeepsAFileThatIsNotFpsUnlessForced) {
  const ScratchDir dir;
  WriteUnityFile(dir / "in.txt", kExample);
  ASSERT_EQ(RunTavrin({"index", "--format", "ifp", "--role", "reference", dir / "in.txt",
                       dir / "lib.ifp"})
                .exit_code,
            0);
  std::ofstream(dir / "table.csv") << "id,smiles\n";
  const RunResult kept = RunTavrin({"export", "--fps", dir / "lib.ifp", dir / "table.csv"});
  EXPECT_NE(kept.exit_code, 0);
  EXPECT_NE(kept.err.find("table.csv: exists and is not an FPS file"), std::string::npos)
      << kept.err;
  EXPECT_EQ(Slurp(dir / "table.csv"), "id,smiles\n");
  const RunResult onto_input =
      RunTavrin({"export", "--fps", "--force", dir / "lib.ifp", dir / "lib.ifp.names"});
  EXPECT_NE(onto_input.exit_code, 0);
  const RunResult forced =
      RunTavrin({"export", "--fps", "--force", dir / "lib.ifp", dir / "table.csv"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  // Unity text has names, not a kind: the ids are its names, and no type line is made up.
  EXPECT_EQ(Slurp(dir / "table.csv"), "#FPS1\n#num_bits=992\n" + FpsRow({3, 7}, "compound 1") +
                                          FpsRow({5}, "compound 2") +
                                          FpsRow({1, 2, 900}, "compound 3"));
}

struct FpsRefusal {
  const char* name;
  std::string text;
  std::string message;
};

class FpsRefused : public ::testing::TestWithParam<FpsRefusal> {};

TEST_P(FpsRefused, NamesTheFileAndLineAndWritesNothing) {
  const ScratchDir dir;
  std::ofstream(dir / "in.fps", std::ios::binary) << GetParam().text;
  const RunResult index = RunTavrin(
      {"index", "--fps", "--format", "ifp", "--role", "reference", dir / "in.fps", dir / "l.ifp"});
  EXPECT_NE(index.exit_code, 0);
  EXPECT_NE(index.err.find((dir / "in.fps").string() + ": " + GetParam().message),
            std::string::npos)
      << index.err;
  EXPECT_FALSE(fs::exists(dir / "l.ifp"));
  EXPECT_FALSE(fs::exists(dir / "l.ifp.names"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FpsRefused,
    ::testing::Values(FpsRefusal{"AnotherNumBits", "#FPS1\n#num_bits=2048\n",
                                 "line 2: #num_bits=2048"},
                      FpsRefusal{"A1024BitRow", "#FPS1\n" + std::string(256, 'f') + "\tx\n",
                                 "line 2: the fingerprint has 256 hex digits (1024 bits)"},
                      FpsRefusal{"OddHex", FpsRow({1}, "a") + std::string(247, '0') + "\tb\n",
                                 "line 2: the fingerprint has 247 hex digits, an odd number"},
                      FpsRefusal{"NotHex", std::string(247, '0') + "g\tb\n",
                                 "line 1: 'g' (column 248) is not a hex digit"}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(Fps, FingerprintIsForMoleculesAndASetIsNotMadeFromFps) {
  const ScratchDir dir;
  std::ofstream(dir / "in.fps", std::ios::binary) << FpsFile("");
  const RunResult kind = RunTavrin({"index", "--fps", "--fingerprint", "morgan2", "--format", "ifp",
                                    "--role", "reference", dir / "in.fps", dir / "l.ifp"});
  EXPECT_NE(kind.exit_code, 0);
  EXPECT_NE(kind.err.find("--fingerprint is for molecule input"), std::string::npos) << kind.err;
  const RunResult unknown =
      RunTavrin({"index", "--smiles", "--fingerprint", "ecfp4", "--format", "ifp", "--role",
                 "reference", dir / "in.fps", dir / "l.ifp"});
  EXPECT_NE(unknown.exit_code, 0);
  EXPECT_FALSE(fs::exists(dir / "l.ifp"));
}

TEST(Fps, CompareAndSearchNoteLibrariesOfDifferentFingerprints) {
  const ScratchDir dir;
  // FPS files exported by this program name its kinds in their type line.
  std::ofstream(dir / "m.fps", std::ios::binary) << FpsFile("Tavrin-morgan2/1");
  std::ofstream(dir / "p.fps", std::ios::binary) << FpsFile("Tavrin-path/1");
  for (const auto& [in, role, out] :
       {std::tuple{"m.fps", "reference", "m.ifp"}, std::tuple{"p.fps", "candidate", "p.ifp"},
        std::tuple{"m.fps", "candidate", "mc.ifp"}}) {
    ASSERT_EQ(RunTavrin({"index", "--fps", "--format", "ifp", "--role", role, dir / in, dir / out})
                  .exit_code,
              0);
  }
  const RunResult info = RunTavrin({"info", dir / "m.ifp"});
  EXPECT_NE(info.out.find("fingerprint:   morgan2 (RDKit Morgan fingerprint, radius 2"),
            std::string::npos)
      << info.out;
  const RunResult different = RunTavrin({"compare", dir / "m.ifp", dir / "p.ifp"});
  EXPECT_EQ(different.exit_code, 0) << different.err;
  EXPECT_NE(different.err.find("note: different fingerprints: the reference library holds "
                               "morgan2 fingerprints and the candidate library path fingerprints"),
            std::string::npos)
      << different.err;
  const RunResult same = RunTavrin({"compare", dir / "m.ifp", dir / "mc.ifp"});
  EXPECT_EQ(same.err.find("different fingerprints"), std::string::npos) << same.err;
  const RunResult search =
      RunTavrin({"search", dir / "m.ifp", dir / "p.ifp", "--k", "1", "--out", "-"});
  EXPECT_EQ(search.exit_code, 0) << search.err;
  EXPECT_NE(search.err.find("note: different fingerprints"), std::string::npos) << search.err;
}

}  // namespace
}  // namespace tavrin
