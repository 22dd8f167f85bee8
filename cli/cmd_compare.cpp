// tavrin compare: loads a reference and a candidate library, runs the checks a comparison must
// pass, runs the chosen engine once and reports the best-match histogram.
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/console.h"
#include "compare/compare_inputs.h"
#include "compare/compare_job.h"
#include "compare/engine_select.h"
#include "compare/report.h"
#include "engine/comparison.h"
#include "engine/tanimoto.h"
#include "platform/environment.h"
#include "platform/file_io.h"

namespace tavrin::cli {

namespace {

// Exit codes of the command.
constexpr int kExitLoadOrWriteFailed = 1;  // a library did not load, an output was not written
constexpr int kExitRefused = 2;            // the libraries or options do not make a comparison
constexpr int kExitCompareFailed = 3;      // the engine returned an error code
constexpr int kExitCancelled = 130;        // Ctrl-C, as a shell reports SIGINT

struct CompareOptions {
  std::string reference_path;
  std::string candidate_path;
  std::string format;  // "spa", "ifp" or "" = the reference's header (else the candidate's)
  std::string engine;  // "" = TAVRIN_ENGINE, else auto
  std::string export_path;
  std::string matches_path;
  bool exclude_self = false;
  bool json = false;
  int threads = 0;
};

// Set from the SIGINT handler; the engine polls it and stops with kCompareCancelled.
std::atomic<bool> g_cancel{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void OnInterrupt(int) {
  g_cancel.store(true);
  // A second Ctrl-C ends the program at once.
  ::signal(SIGINT, SIG_DFL);
}

class InterruptGuard {
 public:
  InterruptGuard() {
    g_cancel.store(false);
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &m_previous);
    // Started with Ctrl-C ignored (nohup, a background job): keep it so.
    if (m_previous.sa_handler == SIG_IGN) ::sigaction(SIGINT, &m_previous, nullptr);
  }
  ~InterruptGuard() { ::sigaction(SIGINT, &m_previous, nullptr); }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  struct sigaction m_previous {};
};

// The file a refusal or failure is about, for the "FILE: text" line; "" for the pair.
const std::string& CulpritFile(const CompareOptions& options, Culprit culprit) {
  static const std::string kNoFile;
  switch (culprit) {
    case Culprit::kReference:
      return options.reference_path;
    case Culprit::kCandidate:
      return options.candidate_path;
    default:
      return kNoFile;
  }
}

std::string Shape(const FingerprintLibrary& lib) {
  return std::to_string(lib.nCount) + " compounds of " + std::to_string(lib.nDim) + " entries";
}

// An output must not replace an input or the other output, and its folder must take a file.
bool OutputUsable(const std::string& path, const CompareOptions& options, MessageSink& sink,
                  int* exit_code) {
  if (SameFile(path, options.reference_path) || SameFile(path, options.candidate_path)) {
    sink.Message(path, "is one of the libraries being compared; choose another output file");
    *exit_code = kExitRefused;
    return false;
  }
  AtomicFileWriter probe;
  if (!probe.Open(path)) {
    sink.Message(path, "cannot write here: " + probe.Error());
    *exit_code = kExitLoadOrWriteFailed;
    return false;
  }
  probe.Abort();
  return true;
}

bool WriteMatches(const std::string& path, const CompareResult& result, MessageSink& sink) {
  AtomicFileWriter writer;
  bool ok = writer.Open(path);
  std::string chunk = "candidate\tbest_reference\ttc\n";
  char line[64];
  for (std::size_t i = 0; ok && i < result.best_tc.size(); ++i) {
    // %.9g reads back as the same float.
    std::snprintf(line, sizeof line, "%zu\t%" PRId32 "\t%.9g\n", i, result.best_index[i],
                  static_cast<double>(result.best_tc[i]));
    chunk += line;
    if (chunk.size() >= (1u << 16)) {
      ok = writer.Write(chunk.data(), chunk.size());
      chunk.clear();
    }
  }
  ok = ok && writer.Write(chunk.data(), chunk.size());
  // Ctrl-C while writing: leave no partial or new file behind.
  ok = ok && !g_cancel.load() && writer.Commit();
  if (!ok && !g_cancel.load()) sink.Message(path, "cannot write the matches: " + writer.Error());
  return ok;
}

// The status line, then the histogram in tenths with a bar each (the bins of 0.01 are in
// --export and --json), then the count of exact matches: only Tc = 1.0 reaches bin 99.
void PrintText(const std::string& status_line, const TCHist& hist, const HistTotals& totals,
               const ComparisonEngine& engine) {
  constexpr int kRows = 10;
  constexpr int kBinsPerRow = kHistBins / kRows;
  constexpr int kBarWidth = 40;
  std::array<std::int64_t, kRows> rows{};
  for (int k = 0; k < kHistBins; ++k) rows[k / kBinsPerRow] += hist[k];
  const std::int64_t largest =
      std::max<std::int64_t>(1, *std::max_element(rows.begin(), rows.end()));
  const auto percent = [&totals](std::int64_t count) {
    return totals.total > 0 ? static_cast<double>(count) * 100.0 / totals.total : 0.0;
  };

  std::ostringstream out;
  out << status_line << '\n';
  out << "Best Tc of " << totals.total << " candidates (" << engine.Name() << " engine";
  const std::string detail = engine.Detail();
  if (!detail.empty()) out << ": " << detail;
  out << "):\n";
  char line[128];
  for (int r = 0; r < kRows; ++r) {
    const std::int64_t bar =
        rows[r] == 0 ? 0 : std::max<std::int64_t>(1, rows[r] * kBarWidth / largest);
    std::snprintf(line, sizeof line, "  [%.2f, %.2f] %10" PRId64 " %6.1f%%  ", r / 10.0,
                  (r + 1) / 10.0, rows[r], percent(rows[r]));
    out << line << std::string(static_cast<std::size_t>(bar), '#') << '\n';
  }
  std::snprintf(line, sizeof line, "  Tc = 1.00    %10d %6.1f%%\n", hist[kHistBins - 1],
                percent(hist[kHistBins - 1]));
  out << line;
  std::cout << out.str() << std::flush;
}

void PrintJson(const CompareJob& job, const CompareOutcome& outcome,
               const EngineSelection& selection) {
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
  json["engine"] = selection.engine->Name();
  json["kernel"] = selection.kernel;
  json["threads"] = selection.threads;
  json["pruning"] = selection.pruning;
  std::printf("%s\n", json.dump().c_str());
  std::fflush(stdout);
}

int RunCompare(const CompareOptions& options) {
  ConsoleSink sink;
  InterruptGuard interrupt_guard;

  EngineSelection selection = SelectEngine(
      EngineOptionsFor(options.engine, options.threads, ReadEnvironmentSettings()));
  if (!selection.engine) {
    sink.Message("", "tavrin compare: " + selection.error);
    return kExitRefused;
  }

  const std::uint32_t magic =
      ComparisonFormat(options.format, options.reference_path, options.candidate_path);
  LoadedPair inputs =
      LoadComparisonInputs(options.reference_path, options.candidate_path, magic, sink);
  if (!inputs.loaded) return kExitLoadOrWriteFailed;
  if (g_cancel.load()) return kExitCancelled;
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
  if (ready.refusal == CompareRefusal::kNotIdentical) {
    sink.Message("",
                 "--exclude-self refused: the libraries are not potentially identical "
                 "(reference: " +
                     Shape(reference) + "; candidate: " + Shape(candidate) +
                     "), and leaving out the diagonal of two different libraries would drop "
                     "real matches");
    return kExitRefused;
  }
  if (ready.refusal != CompareRefusal::kNone) {
    sink.Message(CulpritFile(options, ready.culprit), ready.text);
    return kExitRefused;
  }
  if (ready.potentially_identical && !options.exclude_self) {
    sink.Message("",
                 "note: the reference library and candidate library are potentially "
                 "identical (same compound count and entries per compound); each compound's "
                 "match with itself is counted. Add --exclude-self for a self-comparison.");
  }

  int exit_code = 0;
  if (!options.export_path.empty() && !OutputUsable(options.export_path, options, sink, &exit_code))
    return exit_code;
  if (!options.matches_path.empty()) {
    if (!options.export_path.empty() && (options.matches_path == options.export_path ||
                                         SameFile(options.matches_path, options.export_path))) {
      sink.Message(options.matches_path, "--export and --matches name the same file");
      return kExitRefused;
    }
    if (!OutputUsable(options.matches_path, options, sink, &exit_code)) return exit_code;
  }

  std::atomic<std::int32_t> progress{0};
  CompareControl control;
  control.cancel = &g_cancel;
  control.progress = &progress;
  const std::int32_t batches = (candidate.nPaddedCount + kCandidateBatch - 1) / kCandidateBatch;
  ProgressBar progress_bar("Comparing", progress, batches, "");
  const CompareOutcome outcome = job.Run(control);
  progress_bar.Stop();
  const CompareResult& result = outcome.result;
  for (const std::string& note : result.notes) sink.Message("", "tavrin compare: " + note);

  if (result.code == kCompareCancelled || g_cancel.load()) {
    sink.Message("", "comparison cancelled; no output written");
    return kExitCancelled;
  }
  if (outcome.state != CompareState::kDone) {
    std::string line = outcome.text;
    if (!result.message.empty()) line.append(" (").append(result.message).append(")");
    sink.Message(CulpritFile(options, outcome.culprit), line);
    return kExitCompareFailed;
  }

  const HistTotals totals = TotalHistogram(result.hist);

  if (!options.matches_path.empty() && !WriteMatches(options.matches_path, result, sink)) {
    return g_cancel.load() ? kExitCancelled : kExitLoadOrWriteFailed;
  }
  if (!options.export_path.empty()) {
    if (totals.max < 1) {
      sink.Message(options.export_path, "not written: the histogram counted no compound");
    } else if (g_cancel.load()) {
      return kExitCancelled;
    } else if (!WriteHistogramExport(options.export_path, result.hist, reference.nCount,
                                     candidate.nCount, sink)) {
      return kExitLoadOrWriteFailed;
    }
  }

  if (options.json) {
    PrintJson(job, outcome, selection);
  } else {
    PrintText(outcome.status_line, result.hist, totals, *selection.engine);
  }
  return 0;
}

}  // namespace

void RegisterCompareCommand(CLI::App& app) {
  auto options = std::make_shared<CompareOptions>();
  CLI::App* cmd = app.add_subcommand(
      "compare",
      "Find each candidate compound's best Tanimoto match among the reference compounds and "
      "count the best values into a 100-bin histogram");
  cmd->add_option("REFERENCE", options->reference_path, "reference library file (.spa or .ifp)")
      ->required();
  cmd->add_option("CANDIDATE", options->candidate_path, "candidate library file (.spa or .ifp)")
      ->required();
  cmd->add_option("--format", options->format,
                  "library format of both files (default: what the reference file's header says)")
      ->check(CLI::IsMember({"spa", "ifp"}));
  cmd->add_flag("--exclude-self", options->exclude_self,
                "self-comparison: leave out each compound's match with itself (the two libraries "
                "must be potentially identical)");
  cmd->add_option("--engine", options->engine,
                  "auto (CUDA when a device is present, else host), host or cuda; default: "
                  "TAVRIN_ENGINE, else auto")
      ->check(CLI::IsMember({"auto", "host", "cuda"}));
  cmd->add_option("--threads", options->threads, "host engine threads (0 = all cores)")
      ->check(CLI::NonNegativeNumber);
  cmd->add_option("--export", options->export_path,
                  "write the histogram as a tab-separated text file (CR LF)");
  cmd->add_option("--matches", options->matches_path,
                  "write each candidate's best reference and Tc as TSV");
  cmd->add_flag("--json", options->json, "print the result as one JSON object");
  cmd->footer(
      "Exit codes: 0 done; 1 a library did not load or an output file was not written; 2 the "
      "libraries or options make no comparison; 3 the comparison failed; 130 cancelled "
      "(Ctrl-C).");
  cmd->callback([options] { SetExitCode(RunCompare(*options)); });
}

}  // namespace tavrin::cli
