// tavrin compare: loads a reference and a candidate library, runs the checks a comparison must
// pass, runs the chosen engine once and reports the best-match histogram.
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/compare_command.h"
#include "cli/console.h"
#include "cli/output_paths.h"
#include "cli/stop_signals.h"
#include "compare/compare_inputs.h"
#include "compare/compare_job.h"
#include "compare/engine_select.h"
#include "compare/matches_file.h"
#include "compare/refusal_text.h"
#include "compare/report.h"
#include "engine/comparison.h"
#include "engine/tanimoto.h"
#include "library/names_sidecar.h"
#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/parallel.h"

namespace tavrin::cli {

namespace {

// Ctrl-C, SIGTERM (a batch scheduler's cancel) and SIGHUP stop the comparison; set while
// RunCompare runs. The engine polls the flag; outputs are never committed after a stop.
const StopOnSignals* g_stop = nullptr;

bool Stopping() {
  return g_stop != nullptr && g_stop->Stopped();
}

// Both libraries' names, when both have a names file that goes with them; otherwise none,
// with a note for a names file that is there but does not fit.
struct MatchNames {
  bool present = false;
  CompoundNames candidate;
  CompoundNames reference;
};

MatchNames LoadMatchNames(const CompareOptions& options, const FingerprintLibrary& reference,
                          const FingerprintLibrary& candidate, MessageSink& sink) {
  MatchNames out;
  NamesLoad ref = LoadNamesSidecar(options.reference_path, reference.nCount);
  NamesLoad cand = LoadNamesSidecar(options.candidate_path, candidate.nCount);
  for (const auto* load : {&ref, &cand}) {
    if (load->present && !load->status.ok()) {
      const std::string& library = load == &ref ? options.reference_path : options.candidate_path;
      sink.Message(NamesSidecarPath(library), load->status.message + "; --matches has no names");
    }
  }
  out.present = ref.present && cand.present && ref.status.ok() && cand.status.ok();
  if (out.present) {
    out.reference = std::move(ref.names);
    out.candidate = std::move(cand.names);
  }
  return out;
}

// Cores this process may run on (its affinity), at least 1.
int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return HardwareThreads();
}

// Why a library that loaded makes no comparison (the check's own text says "load").
std::string NothingToCompare(const FingerprintLibrary& lib, const char* role) {
  if (lib.nCount == 0) return std::string("the ") + role + " library holds no compounds";
  return std::string("the ") + role + " library's " + std::to_string(lib.nCount) +
         " compounds have no set bit (its rows hold 0 positions)";
}

bool WriteMatches(const std::string& path, const CompareResult& result, const MatchNames& names,
                  MessageSink& sink) {
  MatchesFileWriter writer;
  if (names.present) writer.SetNames(&names.candidate, &names.reference);
  bool ok = writer.Open(OutputPath(path)) && writer.Append(0, result.best_tc, result.best_index);
  // Ctrl-C while writing: leave no partial or new file behind.
  ok = ok && !Stopping() && writer.Commit();
  if (!ok && !Stopping()) sink.Message(path, "cannot write the matches: " + writer.Error());
  return ok;
}

void PrintJson(const CompareJob& job, const CompareOutcome& outcome,
               const EngineSelection& selection, std::FILE* stream) {
  const CompareJobInput& input = job.Input();
  nlohmann::ordered_json json;
  json["histogram"] = outcome.result.hist;
  json["reference_count"] = input.reference.nCount;
  json["candidate_count"] = input.candidate.nCount;
  json["potentially_identical"] = outcome.readiness.potentially_identical;
  json["exclude_self"] = input.exclude_self;
  json["elapsed_ms"] = outcome.elapsed_ms;
  json["throughput_ktc_s"] = outcome.throughput;
  json["status_line"] = outcome.status_line;
  // The engine of this comparison ("auto" chooses per comparison).
  json["engine"] = selection.engine->Name();
  json["kernel"] = selection.engine->Kernel();
  json["threads"] = selection.engine->Threads();
  json["pruning"] = selection.pruning;
  std::fprintf(stream, "%s\n", json.dump().c_str());
}

// What `--json` prints when the command ends without a result: every message, and the error
// with its kind, its message and the exit code.
void PrintJsonError(const CollectingSink& messages, const char* code, int exit_code) {
  nlohmann::ordered_json json;
  json["messages"] = messages.Texts();
  const std::vector<UserMessage>& all = messages.Messages();
  json["error"] = {{"code", code},
                   {"message", all.empty() ? std::string() : all.back().text},
                   {"file", all.empty() ? std::string() : all.back().file},
                   {"exit_code", exit_code}};
  std::printf("%s\n", json.dump().c_str());
}

// How the command ended, for the exit code and the JSON error.
struct Ending {
  int exit_code = 0;
  const char* code = "";  // "" when done
};

Ending Done() {
  return {0, ""};
}
Ending LoadFailed() {
  return {kExitLoadOrWriteFailed, "load_failed"};
}
Ending WriteFailed() {
  return {kExitLoadOrWriteFailed, "write_failed"};
}
Ending Refused() {
  return {kExitRefused, "refused"};
}
Ending Failed() {
  return {kExitCompareFailed, "compare_failed"};
}
// 128 + the signal that stopped it (130 for Ctrl-C, 143 for SIGTERM, 129 for SIGHUP).
Ending Cancelled() {
  const int code = g_stop != nullptr ? g_stop->ExitCode() : 0;
  return {code != 0 ? code : kExitCancelled, "cancelled"};
}

// An exit code alone (from the library-set path), with the kind it stands for.
Ending EndingOf(int exit_code) {
  switch (exit_code) {
    case 0:
      return Done();
    case kExitRefused:
      return Refused();
    case kExitCompareFailed:
      return Failed();
    case kExitCancelled:
      return Cancelled();
    default:
      return {exit_code, "load_or_write_failed"};
  }
}

Ending RunCompareSteps(CompareOptions options, MessageSink& sink) {
  const int cores = UsableCores();
  if (options.threads > cores) {
    sink.Message("", "note: --threads " + std::to_string(options.threads) + " is more than the " +
                         std::to_string(cores) + " cores this process may use; " +
                         std::to_string(cores) + " threads run");
    options.threads = cores;
  }
  EngineSelection selection =
      SelectEngine(EngineOptionsFor(options.engine, options.threads, ReadEnvironmentSettings()),
                   QueryCudaDevice());
  if (!selection.engine) {
    sink.Message("", "tavrin compare: " + selection.error);
    return Refused();
  }
  if (!selection.note.empty()) sink.Message("", "note: " + selection.note);
  if (UsesSetPath(options)) {
    return EndingOf(RunSetCompareCommand(options, selection, sink, g_stop->Flag()));
  }

  // Whatever --format says: no one format fits both.
  if (const std::string mismatch = FormatMismatch(options.reference_path, options.candidate_path);
      !mismatch.empty()) {
    sink.Message("", mismatch);
    return Refused();
  }

  const std::uint32_t magic =
      ComparisonFormat(options.format, options.reference_path, options.candidate_path);
  LoadedPair inputs =
      LoadComparisonInputs(options.reference_path, options.candidate_path, magic, sink);
  if (!inputs.loaded) return LoadFailed();
  if (Stopping()) return Cancelled();
  CompareJobInput input;
  input.reference = std::move(inputs.reference);
  input.candidate = std::move(inputs.candidate);
  input.format = magic;
  input.exclude_self = options.exclude_self;
  input.threads = options.threads;
  const CompareJob job(*selection.engine, std::move(input));
  const FingerprintLibrary& reference = job.Input().reference;
  const FingerprintLibrary& candidate = job.Input().candidate;

  const CompareReadiness ready = job.Check();
  if (ready.refusal == CompareRefusal::kNotLoaded) {
    // Both loaded: one holds nothing to compare, which is what the user should hear.
    const bool reference_blamed = ready.culprit == Culprit::kReference;
    sink.Message(CulpritFile(options, ready.culprit),
                 NothingToCompare(reference_blamed ? reference : candidate,
                                  reference_blamed ? "reference" : "candidate"));
    return Refused();
  }
  if (ready.refusal != CompareRefusal::kNone) {
    const bool pair = ready.refusal == CompareRefusal::kNotIdentical ||
                      ready.refusal == CompareRefusal::kDifferentContents;
    sink.Message(pair ? std::string() : CulpritFile(options, ready.culprit),
                 RefusalText(ready, reference, candidate));
    return Refused();
  }
  if (ready.potentially_identical && !options.exclude_self) {
    sink.Message("", PotentiallyIdenticalNote());
  }

  int exit_code = 0;
  bool outputs_on_stdout = false;
  if (!OutputsUsable(options, sink, &exit_code, &outputs_on_stdout)) {
    return {exit_code, exit_code == kExitRefused ? "refused" : "write_failed"};
  }

  std::atomic<std::int32_t> progress{0};
  CompareControl control;
  control.cancel = &g_stop->Flag();
  control.progress = &progress;
  const std::int32_t batches = (candidate.nPaddedCount + kCandidateBatch - 1) / kCandidateBatch;
  ProgressBar progress_bar("Comparing", progress, batches, "");
  const CompareOutcome outcome = job.Run(control);
  progress_bar.Stop();
  const CompareResult& result = outcome.result;
  for (const std::string& note : result.notes) sink.Message("", "tavrin compare: " + note);

  if (result.code == CompareCode::kCancelled || Stopping()) {
    sink.Message("", "comparison cancelled; no output written");
    return Cancelled();
  }
  if (outcome.state != CompareState::kDone) {
    std::string line = outcome.text;
    if (!result.message.empty()) line.append(" (").append(result.message).append(")");
    sink.Message(CulpritFile(options, outcome.culprit), line);
    return Failed();
  }

  const HistTotals totals = TotalHistogram(result.hist);

  if (!options.matches_path.empty() &&
      !WriteMatches(options.matches_path, result,
                    LoadMatchNames(options, reference, candidate, sink), sink)) {
    return Stopping() ? Cancelled() : WriteFailed();
  }
  if (!options.plot_path.empty() &&
      (Stopping() ||
       !WritePlotFile(options, result.hist, reference.nCount, candidate.nCount, sink))) {
    return Stopping() ? Cancelled() : WriteFailed();
  }
  if (!options.export_path.empty()) {
    if (totals.max < 1) {
      sink.Message(options.export_path, "not written: the histogram counted no compound");
    } else if (Stopping()) {
      return Cancelled();
    } else if (!WriteHistogramExport(OutputPath(options.export_path), result.hist, reference.nCount,
                                     candidate.nCount, sink)) {
      return WriteFailed();
    }
  }

  // An output on standard output keeps it to itself: the report goes to stderr then.
  std::FILE* report = outputs_on_stdout ? stderr : stdout;
  if (options.json) {
    PrintJson(job, outcome, selection, report);
  } else {
    PrintText(outcome.status_line, result.hist, candidate.nCount, selection.engine->Name(),
              selection.engine->Detail(), report);
  }
  return Done();
}

int RunCompare(const CompareOptions& options) {
  TeeSink sink;
  const StopOnSignals stop({SIGINT, SIGTERM, SIGHUP});
  g_stop = &stop;
  const Ending ending = RunCompareSteps(options, sink);
  g_stop = nullptr;
  if (ending.exit_code != 0 && options.json) {
    PrintJsonError(sink.Collected(), ending.code, ending.exit_code);
  }
  return ending.exit_code;
}

}  // namespace

void RegisterCompareCommand(CLI::App& app) {
  auto options = std::make_shared<CompareOptions>();
  CLI::App* cmd = app.add_subcommand(
      "compare",
      "Find each candidate compound's best Tanimoto match among the reference compounds and "
      "count the best values into a 100-bin histogram");
  AddCompareOptions(cmd, *options);
  cmd->footer(
      "Exit codes: 0 done; 1 a library did not load or an output file was not written; 2 the "
      "libraries or options make no comparison; 3 the comparison failed; 130 cancelled "
      "(Ctrl-C; 143 for SIGTERM, 129 for SIGHUP).");
  cmd->callback([options] { SetExitCode(RunCompare(*options)); });
}

}  // namespace tavrin::cli
