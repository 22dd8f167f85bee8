// tavrin search: the k nearest references of each candidate, or every reference at or above a
// threshold, written as TSV through the search job every terminal front end runs.
#include <memory>
#include <string>

#include "cli/commands.h"
#include "compare/compare_report.h"
#include "compare/engine_select.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/exit_codes.h"
#include "platform/stop_signals.h"
#include "search/search_job.h"
#include "search/search_options.h"

namespace tavrin::cli {

int RunNeighbourJob(const std::string& command, const std::string& engine, int& threads, bool json,
                    const char* label, const NeighbourJob& job) {
  TeeSink sink;
  // Ctrl-C, SIGTERM and SIGHUP stop the job; its output is never committed after a stop.
  const StopOnSignals stop;
  const Status status = [&] {
    threads = ThreadsWithin(threads, sink);
    const EngineSelectOptions options =
        EngineOptionsFor(engine, threads, ReadEnvironmentSettings());
    if (options.engine == "cuda") {
      // Refused before the device is looked for: no device would run it either.
      return CheckSearchEngine(EngineSelection{}, command, sink);
    }
    EngineSelection selection = SelectEngine(options, QueryCudaDevice());
    if (!selection.engine) {
      sink.Message("", command + ": " + selection.error);
      return Status::Error(ErrorKind::kUnavailable, selection.error);
    }
    if (!selection.note.empty()) sink.Message("", "note: " + selection.note);
    FileCompareControl control;
    control.cancel = &stop.Flag();
    control.show_progress = [label](const std::atomic<std::int32_t>& progress, std::int32_t total) {
      return std::make_shared<ProgressBar>(label, progress, total, "");
    };
    return job(selection, sink, control);
  }();
  int exit_code = ExitCodeFor(status.kind);
  if (status.kind == ErrorKind::kCancelled && stop.ExitCode() != 0) exit_code = stop.ExitCode();
  if (!status.ok() && json) {
    std::printf(
        "%s\n",
        CompareErrorJson(sink.Collected().Messages(), CompareErrorCode(status), exit_code).c_str());
  }
  return exit_code;
}

void RegisterSearchCommand(CLI::App& app) {
  auto request = std::make_shared<SearchRequest>();
  CLI::App* cmd = app.add_subcommand(
      "search",
      "Find the K nearest references of each candidate compound, or every reference at or "
      "above a Tanimoto threshold, and write them as TSV");
  AddSearchOptions(cmd, *request);
  cmd->footer(
      "Exit codes: 0 done; 1 a library did not load or the output was not written; 2 the "
      "libraries or options make no search; 3 the search failed; 130 cancelled (Ctrl-C; 143 "
      "for SIGTERM, 129 for SIGHUP).");
  cmd->callback([request] {
    SetExitCode(RunNeighbourJob("tavrin search", request->engine, request->threads, request->json,
                                "Searching",
                                [request](const EngineSelection& selection, MessageSink& sink,
                                          const FileCompareControl& control) {
                                  return RunFileSearch(*request, selection, sink, control);
                                }));
  });
}

}  // namespace tavrin::cli
