// The compare command over library sets: both sides opened as sets (a library file is a set of
// one shard), the candidates streamed block by block within the memory budget.
#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "cli/compare_command.h"
#include "cli/console.h"
#include "cli/output_paths.h"
#include "compare/compare_job.h"
#include "compare/refusal_text.h"
#include "compare/report.h"
#include "platform/file_io.h"
#include "sets/library_set.h"
#include "sets/set_compare.h"

namespace tavrin::cli {

namespace {

std::string Shape(const FingerprintLibrary& lib) {
  return std::to_string(lib.nCount) + " compounds of " + std::to_string(lib.nDim) + " entries";
}

void PrintSetJson(const PreparedSetCompare& prepared, const SetRunOutcome& outcome,
                  const std::string& status_line, std::int64_t throughput,
                  const EngineSelection& selection, std::FILE* stream) {
  nlohmann::ordered_json json;
  json["histogram"] = outcome.hist;
  json["reference_count"] = prepared.input.reference.count;
  json["candidate_count"] = prepared.input.candidate.count;
  json["potentially_identical"] = prepared.potentially_identical;
  json["exclude_self"] = prepared.input.exclude_self;
  json["elapsed_ms"] = outcome.elapsed_ms;
  json["throughput_ktc_s"] = throughput;
  json["status_line"] = status_line;
  json["engine"] = selection.engine->Name();
  json["kernel"] = selection.kernel;
  json["threads"] = selection.threads;
  json["reference_shards"] = prepared.input.reference.shards.size();
  json["candidate_blocks"] = outcome.blocks;
  json["blocks_resumed"] = outcome.blocks_resumed;
  json["reference_chunks"] = outcome.chunks;
  json["chunk_comparisons_skipped"] = outcome.skipped;
  std::fprintf(stream, "%s\n", json.dump().c_str());
}

}  // namespace

std::uint64_t MemoryBudget(const CompareOptions& options, int processes, MessageSink& sink) {
  if (options.memory.empty()) return DefaultMemoryBytes(processes);
  std::uint64_t bytes = 0;
  if (!ParseMemorySize(options.memory, &bytes)) {
    sink.Message("", "--memory " + options.memory + ": not a size (e.g. 512M, 2G or 1.5T)");
    return 0;
  }
  return bytes;
}

int PrepareSetCompare(const CompareOptions& options, ComparisonEngine& engine,
                      std::uint64_t memory_bytes, MessageSink& sink, PreparedSetCompare* prepared) {
  SetCompareInput& input = prepared->input;
  bool opened = true;
  for (const auto& [path, set] : {std::pair{&options.reference_path, &input.reference},
                                  std::pair{&options.candidate_path, &input.candidate}}) {
    const Status status = OpenLibrarySet(*path, *set);
    if (!status.ok()) {
      sink.Message(*path, status.message);
      opened = false;
    }
  }
  if (!opened) return kExitLoadOrWriteFailed;
  input.format = SetComparisonFormat(options.format, input.reference, input.candidate);
  const bool reference_ok =
      CheckSetForComparison(input.reference, input.format, ROLE_REFERENCE, sink);
  const bool candidate_ok =
      CheckSetForComparison(input.candidate, input.format, ROLE_CANDIDATE, sink);
  if (!reference_ok || !candidate_ok) return kExitLoadOrWriteFailed;
  input.exclude_self = options.exclude_self;
  input.threads = options.threads;
  input.memory_bytes = memory_bytes;

  // The checks of a comparison of two library files, on the libraries one file each would be.
  CompareJobInput shapes;
  shapes.reference = input.reference.Shape();
  shapes.candidate = input.candidate.Shape();
  shapes.format = input.format;
  shapes.exclude_self = options.exclude_self;
  // Check() reads only the counts; the engine is not run.
  const CompareJob job(engine, shapes);
  const CompareReadiness ready = job.Check();
  if (ready.refusal == CompareRefusal::kNotIdentical) {
    sink.Message("",
                 "--exclude-self refused: the libraries are not potentially identical "
                 "(reference: " +
                     Shape(shapes.reference) + "; candidate: " + Shape(shapes.candidate) +
                     "), and leaving out the diagonal of two different libraries would drop "
                     "real matches");
    return kExitRefused;
  }
  if (ready.refusal != CompareRefusal::kNone) {
    sink.Message(CulpritFile(options, ready.culprit), ready.text);
    return kExitRefused;
  }
  // The shape says nothing of the contents: the shards of both sides tell, one at a time.
  if (options.exclude_self) {
    std::uint64_t reference_hash = 0;
    std::uint64_t candidate_hash = 0;
    if (!LibrarySetContentHash(input.reference, input.format, ROLE_REFERENCE, sink, &reference_hash)
             .ok() ||
        !LibrarySetContentHash(input.candidate, input.format, ROLE_CANDIDATE, sink, &candidate_hash)
             .ok()) {
      return kExitLoadOrWriteFailed;
    }
    if (reference_hash != candidate_hash) {
      sink.Message("", DifferentContentsRefusal(shapes.reference));
      return kExitRefused;
    }
  }
  prepared->potentially_identical = ready.potentially_identical;
  if (ready.potentially_identical && !options.exclude_self) {
    sink.Message("",
                 "note: the reference library and candidate library are potentially "
                 "identical (same compound count and entries per compound); each compound's "
                 "match with itself is counted. Add --exclude-self for a self-comparison.");
  }
  int exit_code = 0;
  if (!OutputsUsable(options, sink, &exit_code, &prepared->outputs_on_stdout)) return exit_code;
  // Nor may an output replace a shard of either set.
  for (const std::string* output :
       {&options.export_path, &options.matches_path, &options.plot_path}) {
    for (const LibrarySet* set : {&input.reference, &input.candidate}) {
      for (const ShardInfo& shard : set->shards) {
        if (!output->empty() && SameFile(*output, shard.path)) {
          sink.Message(*output, "is a shard of " + set->path + "; choose another output file");
          return kExitRefused;
        }
      }
    }
  }
  const Status planned = MakeSetComparePlan(input, prepared->plan);
  if (!planned.ok()) {
    sink.Message("", "tavrin compare: the comparison " + planned.message);
    return kExitRefused;
  }
  if (!options.matches_path.empty()) {
    prepared->names = SetMatchNames::Check(input.reference, input.candidate, sink);
  }
  return 0;
}

int FinishSetCompare(const CompareOptions& options, const PreparedSetCompare& prepared,
                     const SetRunOutcome& outcome, const EngineSelection& selection,
                     const std::string& engine_detail, MessageSink& sink,
                     const std::atomic<bool>& cancel) {
  const std::string kept = options.checkpoint_dir.empty()
                               ? ""
                               : " (finished blocks are kept in " + options.checkpoint_dir +
                                     "; the same command continues from them)";
  switch (outcome.status.kind) {
    case ErrorKind::kNone:
      break;
    case ErrorKind::kCancelled:
      sink.Message("", "comparison cancelled; no output written" + kept);
      return kExitCancelled;
    case ErrorKind::kInternal: {
      std::string line =
          outcome.engine_code != CompareCode::kOk
              ? "Error Occurs. Error code: " + std::to_string(CodeNumber(outcome.engine_code))
              : "the comparison failed";
      if (!outcome.status.message.empty()) line += " (" + outcome.status.message + ")";
      sink.Message(CulpritFile(options, outcome.culprit), line + kept);
      return kExitCompareFailed;
    }
    case ErrorKind::kInvalidArgument:
      return kExitRefused;  // the checkpoint folder was refused; the sink heard why
    default:
      // A shard did not load, or an output or the checkpoint could not be written: the sink
      // heard which file and why.
      return kExitLoadOrWriteFailed;
  }
  if (cancel.load()) return kExitCancelled;

  const auto reference_count = static_cast<std::int32_t>(prepared.input.reference.count);
  const auto candidate_count = static_cast<std::int32_t>(prepared.input.candidate.count);
  const HistTotals totals = TotalHistogram(outcome.hist);
  if (!options.export_path.empty()) {
    if (totals.max < 1) {
      sink.Message(options.export_path, "not written: the histogram counted no compound");
    } else if (!WriteHistogramExport(OutputPath(options.export_path), outcome.hist, reference_count,
                                     candidate_count, sink)) {
      return kExitLoadOrWriteFailed;
    }
  }
  if (!options.plot_path.empty() &&
      !WritePlotFile(options, outcome.hist, reference_count, candidate_count, sink)) {
    return kExitLoadOrWriteFailed;
  }
  const std::int64_t throughput =
      ThroughputKiloTcPerSec(reference_count, candidate_count, outcome.elapsed_ms);
  const std::string status_line = StatusLine(outcome.elapsed_ms, throughput);
  std::FILE* report = prepared.outputs_on_stdout ? stderr : stdout;
  if (options.json) {
    PrintSetJson(prepared, outcome, status_line, throughput, selection, report);
  } else {
    PrintText(status_line, outcome.hist, candidate_count, selection.engine->Name(), engine_detail,
              report);
  }
  return 0;
}

int RunSetCompareCommand(const CompareOptions& options, const EngineSelection& selection,
                         MessageSink& sink, const std::atomic<bool>& cancel) {
  const std::uint64_t memory = MemoryBudget(options, 1, sink);
  if (memory == 0) return kExitRefused;
  PreparedSetCompare prepared;
  const int refused = PrepareSetCompare(options, *selection.engine, memory, sink, &prepared);
  if (refused != 0) return refused;
  if (cancel.load()) return kExitCancelled;

  std::atomic<std::int32_t> progress{0};
  SetRunOptions run;
  run.matches_path = options.matches_path.empty() ? "" : OutputPath(options.matches_path);
  run.checkpoint_dir = options.checkpoint_dir;
  run.names = prepared.names.get();
  run.cancel = &cancel;
  run.progress = &progress;
  const auto batches = static_cast<std::int32_t>(
      (prepared.input.candidate.count + kCandidateBatch - 1) / kCandidateBatch);
  ProgressBar bar("Comparing", progress, batches, "");
  const SetRunOutcome outcome =
      RunSetCompare(*selection.engine, prepared.input, prepared.plan, run, sink);
  bar.Stop();
  return FinishSetCompare(options, prepared, outcome, selection, selection.engine->Detail(), sink,
                          cancel);
}

}  // namespace tavrin::cli
