// The compare command's pieces that both front ends of a comparison use: `tavrin compare` and
// the MPI driver `tavrin-mpi compare` take the same options, check the same things and write
// the same outputs.
#pragma once

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "compare/engine_select.h"
#include "compare/report.h"
#include "engine/comparison.h"
#include "platform/messages.h"
#include "sets/set_compare.h"

namespace tavrin::cli {

// Exit codes of the command.
inline constexpr int kExitLoadOrWriteFailed = 1;  // a library did not load, an output not written
inline constexpr int kExitRefused = 2;        // the libraries or options do not make a comparison
inline constexpr int kExitCompareFailed = 3;  // the engine returned an error code
inline constexpr int kExitCancelled = 130;    // Ctrl-C, as a shell reports SIGINT

struct CompareOptions {
  std::string reference_path;
  std::string candidate_path;
  std::string format;       // "spa", "ifp" or "" = the reference's header (else the candidate's)
  std::string engine;       // "" = TAVRIN_ENGINE, else auto
  std::string export_path;  // "-" = standard output; "" = none (an empty name is refused)
  std::string matches_path;
  std::string plot_path;  // --plot FILE.png|FILE.svg
  bool exclude_self = false;
  bool json = false;
  int threads = 0;
  std::string memory;          // "" = most of physical memory
  std::string checkpoint_dir;  // "" = none
};

// Adds the command's arguments and options to `cmd`.
void AddCompareOptions(CLI::App* cmd, CompareOptions& options);

// The file a refusal or failure is about, for the "FILE: text" line; "" for the pair.
const std::string& CulpritFile(const CompareOptions& options, Culprit culprit);

// The --export and --matches files, checked by the rules every command's outputs follow
// (OutputPlan): neither may land on an input or the other. False (with the exit code) after
// telling `sink`. `on_stdout`, when given, says whether one goes to standard output (the
// report then goes to stderr).
bool OutputsUsable(const CompareOptions& options, MessageSink& sink, int* exit_code,
                   bool* on_stdout = nullptr);

// --plot: draws the histogram into options.plot_path. False (after telling `sink`) when it
// could not be written.
bool WritePlotFile(const CompareOptions& options, const TCHist& hist, std::int64_t reference_count,
                   std::int64_t candidate_count, MessageSink& sink);

// The status line, the histogram of `candidates` in tenths with bars, and the count of exact
// matches, to `stream`.
void PrintText(const std::string& status_line, const TCHist& hist, std::int64_t candidates,
               const std::string& engine_name, const std::string& engine_detail,
               std::FILE* stream = stdout);

// "512M", "2G", "1.5T", "300000K" or a plain byte count; false for anything else or zero.
bool ParseMemorySize(const std::string& text, std::uint64_t* bytes);

// The default budget: three quarters of physical memory, shared by `processes` on this machine.
std::uint64_t DefaultMemoryBytes(int processes = 1);

// Whether the comparison goes through library sets: an input is a set manifest, or --memory or
// --checkpoint is given. Otherwise both libraries are loaded whole and compared at once.
bool UsesSetPath(const CompareOptions& options);

// A comparison through library sets, checked and planned, ready to run.
struct PreparedSetCompare {
  SetCompareInput input;
  SetComparePlan plan;
  bool potentially_identical = false;
  bool outputs_on_stdout = false;  // an output goes to standard output: report on stderr
  // With --matches: both sets' names, when every shard of both has them.
  std::shared_ptr<SetMatchNames> names;
};

// Opens both inputs as sets, runs the checks before a comparison (with the same refusals and
// notes as a comparison of two library files), checks the outputs and plans within the memory
// budget. 0 when the comparison can start, else the exit code (after telling `sink`).
int PrepareSetCompare(const CompareOptions& options, ComparisonEngine& engine,
                      std::uint64_t memory_bytes, MessageSink& sink, PreparedSetCompare* prepared);

// The memory budget: --memory, or DefaultMemoryBytes(processes). 0 (after telling `sink`) for
// a value that is not a size.
std::uint64_t MemoryBudget(const CompareOptions& options, int processes, MessageSink& sink);

// After the run: reports a failure, or writes the export and prints the result. The exit code.
int FinishSetCompare(const CompareOptions& options, const PreparedSetCompare& prepared,
                     const SetRunOutcome& outcome, const EngineSelection& selection,
                     const std::string& engine_detail, MessageSink& sink,
                     const std::atomic<bool>& cancel);

// The comparison through library sets in this process, start to end (checks, plan, streamed
// comparison, outputs). Returns the command's exit code.
int RunSetCompareCommand(const CompareOptions& options, const EngineSelection& selection,
                         MessageSink& sink, const std::atomic<bool>& cancel);

}  // namespace tavrin::cli
