// tavrin compare: finds each candidate's best match among the references and reports the
// best-match histogram, through the comparison of files every terminal front end runs.
#include <memory>
#include <string>

#include "cli/commands.h"
#include "compare/compare_options.h"
#include "compare/engine_select.h"
#include "compare/file_compare.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/exit_codes.h"
#include "platform/parallel.h"
#include "platform/stop_signals.h"

namespace tavrin::cli {

namespace {

Status Compare(FileCompareRequest request, const StopOnSignals& stop, MessageSink& sink) {
  request.threads = ThreadsWithin(request.threads, sink);
  EngineSelection selection =
      SelectEngine(EngineOptionsFor(request.engine, request.threads, ReadEnvironmentSettings()),
                   QueryCudaDevice());
  if (!selection.engine) {
    sink.Message("", "tavrin compare: " + selection.error);
    return Status::Error(ErrorKind::kUnavailable, selection.error);
  }
  if (!selection.note.empty()) sink.Message("", "note: " + selection.note);
  FileCompareControl control;
  control.cancel = &stop.Flag();
  control.show_progress = [](const std::atomic<std::int32_t>& progress, std::int32_t total) {
    return std::make_shared<ProgressBar>("Comparing", progress, total, "");
  };
  return RunFileCompare(request, selection, sink, control);
}

int RunCompare(const FileCompareRequest& request) {
  TeeSink sink;
  // Ctrl-C, SIGTERM (a batch scheduler's cancel) and SIGHUP stop the comparison; outputs are
  // never committed after a stop.
  const StopOnSignals stop;
  const Status status = Compare(request, stop, sink);
  int exit_code = ExitCodeFor(status.kind);
  if (status.kind == ErrorKind::kCancelled && stop.ExitCode() != 0) exit_code = stop.ExitCode();
  if (!status.ok() && request.json) {
    std::printf(
        "%s\n",
        CompareErrorJson(sink.Collected().Messages(), CompareErrorCode(status), exit_code).c_str());
  }
  return exit_code;
}

}  // namespace

void RegisterCompareCommand(CLI::App& app) {
  auto request = std::make_shared<FileCompareRequest>();
  CLI::App* cmd = app.add_subcommand(
      "compare",
      "Find each candidate compound's best Tanimoto match among the reference compounds and "
      "count the best values into a 100-bin histogram");
  AddCompareOptions(cmd, *request);
  cmd->footer(
      "Exit codes: 0 done; 1 a library did not load or an output file was not written; 2 the "
      "libraries or options make no comparison; 3 the comparison failed; 130 cancelled "
      "(Ctrl-C; 143 for SIGTERM, 129 for SIGHUP).");
  cmd->callback([request] { SetExitCode(RunCompare(*request)); });
}

}  // namespace tavrin::cli
