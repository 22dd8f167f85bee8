// A comparison of library files or library sets as the terminal front ends run it (`tavrin
// compare`, and `tavrin-mpi compare`, which shares every step but the computing): the same
// options, checks, outputs, report and outcome. Two paths: both library files loaded whole and
// compared at once, or, for a set manifest, --memory or --checkpoint, both sides opened as sets
// and the candidates streamed block by block within the memory budget.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "compare/compare_outputs.h"
#include "compare/compare_report.h"
#include "compare/engine_select.h"
#include "engine/comparison.h"
#include "platform/messages.h"
#include "platform/status.h"
#include "sets/set_compare.h"

namespace tavrin {

struct FileCompareRequest {
  std::string reference_path;  // a library file or a set manifest
  std::string candidate_path;
  std::string format;  // "spa", "ifp" or "" = the reference's header (else the candidate's)
  std::string engine;  // "" = TAVRIN_ENGINE, else auto
  CompareOutputs outputs;
  bool exclude_self = false;
  bool json = false;  // the report as one JSON object
  int threads = 0;
  std::string memory;          // "" = most of physical memory
  std::string checkpoint_dir;  // "" = none
};

// The file a refusal or failure is about, for the "FILE: text" line; "" for the pair.
const std::string& CulpritFile(const FileCompareRequest& request, Culprit culprit);

// "512M", "2G", "1.5T", "300000K" or a plain byte count (at least 1 byte).
Result<std::uint64_t> ParseMemorySize(const std::string& text);

// The default budget: three quarters of physical memory, shared by `processes` on this machine.
std::uint64_t DefaultMemoryBytes(int processes = 1);

// --memory, or DefaultMemoryBytes(processes); kInvalidArgument (told to `sink`) for a value that
// is not a size.
Result<std::uint64_t> MemoryBudget(const FileCompareRequest& request, int processes,
                                   MessageSink& sink);

// Whether the comparison goes through library sets: an input is a set manifest, or --memory or
// --checkpoint is given. Otherwise both libraries are loaded whole and compared at once.
bool UsesSetPath(const FileCompareRequest& request);

// Shows progress while a comparison runs: called with the counter and its total, it returns
// what keeps the display up (dropped when the comparison ends). May be empty.
using ProgressDisplay = std::function<std::shared_ptr<void>(
    const std::atomic<std::int32_t>& progress, std::int32_t total)>;

struct FileCompareControl {
  const std::atomic<bool>* cancel = nullptr;  // set: stop at the next batch, write nothing
  ProgressDisplay show_progress;
};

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
// budget. Ok when the comparison can start; else the sink heard why.
Status PrepareSetCompare(const FileCompareRequest& request, ComparisonEngine& engine,
                         std::uint64_t memory_bytes, MessageSink& sink,
                         PreparedSetCompare& prepared);

// Opens the checkpoint folder of a prepared comparison (kInvalidArgument for a folder of another
// comparison, told to the sink), or none without --checkpoint.
Result<std::unique_ptr<Checkpoint>> OpenCheckpoint(const FileCompareRequest& request,
                                                   const PreparedSetCompare& prepared,
                                                   MessageSink& sink);

// After a comparison through sets: tells a failure, or writes the histogram's outputs and
// prints the report (`detail` names the engine's configuration).
Status FinishSetCompare(const FileCompareRequest& request, const PreparedSetCompare& prepared,
                        const SetRunOutcome& outcome, const EngineSelection& selection,
                        const std::string& detail, MessageSink& sink,
                        const std::atomic<bool>* cancel);

// The whole comparison in this process, start to end: engine checks, loads or streams,
// outputs and the report on standard output (stderr when an output goes there). The Status
// says how it ended; the sink heard every problem, naming its file.
Status RunFileCompare(const FileCompareRequest& request, const EngineSelection& selection,
                      MessageSink& sink, const FileCompareControl& control);

// The code word of the JSON error of a comparison that ended with `status`.
std::string CompareErrorCode(const Status& status);

}  // namespace tavrin
