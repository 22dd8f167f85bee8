#include "compare/file_compare.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "compare/compare_inputs.h"
#include "compare/compare_job.h"
#include "compare/matches_file.h"
#include "compare/refusal_text.h"
#include "compare/report.h"
#include "library/library_builder.h"
#include "library/names_sidecar.h"
#include "platform/file_io.h"
#include "platform/output_plan.h"
#include "platform/told.h"
#include "sets/checkpoint.h"
#include "sets/library_set.h"
#include "sets/set_names.h"

namespace tavrin {

namespace {

Status Cancelled() {
  return Status::Error(ErrorKind::kCancelled, "the comparison was cancelled");
}

std::string BaseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

std::string Shape(const FingerprintLibrary& lib) {
  return std::to_string(lib.nCount) + " compounds of " + std::to_string(lib.nDim) + " entries";
}

// Why a library that loaded makes no comparison (the check's own text says "load").
std::string NothingToCompare(const FingerprintLibrary& lib, const char* role) {
  if (lib.nCount == 0) return std::string("the ") + role + " library holds no compounds";
  return std::string("the ") + role + " library's " + std::to_string(lib.nCount) +
         " compounds have no set bit (its rows hold 0 positions)";
}

std::shared_ptr<void> ShowProgress(const FileCompareControl& control,
                                   const std::atomic<std::int32_t>& progress, std::int32_t total) {
  return control.show_progress ? control.show_progress(progress, total) : nullptr;
}

// Prints the report on standard output, or on stderr when an output went there.
void PrintReport(const FileCompareRequest& request, const CompareReport& report,
                 bool outputs_on_stdout) {
  std::FILE* stream = outputs_on_stdout ? stderr : stdout;
  if (request.json) {
    std::fprintf(stream, "%s\n", CompareReportJson(report).c_str());
  } else {
    std::fputs(CompareReportText(report).c_str(), stream);
  }
}

void DescribeEngine(const EngineSelection& selection, const std::string& detail,
                    CompareReport& report) {
  report.engine = selection.engine->Name();
  report.engine_detail = detail;
  // The engine's own, after the comparison: "auto" chooses per comparison.
  report.kernel = selection.engine->Kernel();
  report.threads = selection.engine->Threads();
  report.pruning = selection.pruning;
  if (selection.choice) {
    report.choice = selection.choice->Last();
    report.device_comparisons = selection.choice->DeviceComparisons();
    report.host_comparisons = selection.choice->HostComparisons();
  }
}

// Both libraries' names for --matches, checked against the very bytes that were loaded: a
// library indexed again since it was loaded has other names, so then there are none, with a
// note.
struct MatchNames {
  bool present = false;
  CompoundNames candidate;
  CompoundNames reference;
};

// The digest of the file `lib` was loaded from: a library turned to serve the other role is
// turned back to the layout of its file.
FileDigest FileDigestOf(const FingerprintLibrary& lib, LibraryRole role, LibraryRole file_role) {
  if (role == file_role) return LoadedLibraryDigest(lib, role);
  const LibraryBuildResult turned = TransposeLibrary(lib, role);
  if (!turned.status.ok()) return FileDigest{turned.status, 0, 0};
  return LoadedLibraryDigest(turned.library, file_role);
}

MatchNames LoadMatchNames(const FileCompareRequest& request, const FingerprintLibrary& reference,
                          const FingerprintLibrary& candidate, const LoadedPair& roles,
                          MessageSink& sink) {
  MatchNames out;
  const FileDigest reference_digest =
      FileDigestOf(reference, ROLE_REFERENCE, roles.reference_file_role);
  const FileDigest candidate_digest =
      FileDigestOf(candidate, ROLE_CANDIDATE, roles.candidate_file_role);
  NamesLoad ref = LoadNamesSidecar(request.reference_path, reference.nCount, &reference_digest);
  NamesLoad cand = LoadNamesSidecar(request.candidate_path, candidate.nCount, &candidate_digest);
  for (const auto* load : {&ref, &cand}) {
    if (load->present && !load->status.ok()) {
      const std::string& library = load == &ref ? request.reference_path : request.candidate_path;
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

Status WriteMatches(const std::string& path, const CompareResult& result, const MatchNames& names,
                    const std::atomic<bool>* cancel, MessageSink& sink) {
  MatchesFileWriter writer;
  if (names.present) writer.SetNames(&names.candidate, &names.reference);
  const bool ok =
      writer.Open(OutputPath(path)) && writer.Append(0, result.best_tc, result.best_index);
  // Stopped while writing: leave no partial or new file behind.
  if (Stopped(cancel)) return Cancelled();
  if (ok && writer.Commit()) return Status::Ok();
  return Told(sink, ErrorKind::kIo, path, "cannot write the matches: " + writer.Error());
}

// Both library files loaded whole and compared at once.
Status RunOneFileCompare(const FileCompareRequest& request, const EngineSelection& selection,
                         MessageSink& sink, const FileCompareControl& control) {
  // Whatever --format says: no one format fits both.
  if (const std::string mismatch = FormatMismatch(request.reference_path, request.candidate_path);
      !mismatch.empty()) {
    return Told(sink, ErrorKind::kRefused, "", mismatch);
  }
  const std::uint32_t magic =
      ComparisonFormat(request.format, request.reference_path, request.candidate_path);
  // A library indexed once serves either role on the command line.
  LoadedPair inputs = LoadComparisonInputs(request.reference_path, request.candidate_path, magic,
                                           sink, /*any_role=*/true);
  if (!inputs.loaded) return Status::Error(ErrorKind::kBadInput, "a library did not load");
  if (Stopped(control.cancel)) return Cancelled();
  CompareJobInput input;
  input.reference = std::move(inputs.reference);
  input.candidate = std::move(inputs.candidate);
  input.format = magic;
  input.exclude_self = request.exclude_self;
  input.threads = request.threads;
  const CompareJob job(*selection.engine, std::move(input));
  const FingerprintLibrary& reference = job.Input().reference;
  const FingerprintLibrary& candidate = job.Input().candidate;

  const CompareReadiness ready = job.Check();
  if (ready.refusal == CompareRefusal::kNotLoaded) {
    // Both loaded: one holds nothing to compare, which is what the user should hear.
    const bool reference_blamed = ready.culprit == Culprit::kReference;
    return Told(sink, ErrorKind::kRefused, CulpritFile(request, ready.culprit),
                NothingToCompare(reference_blamed ? reference : candidate,
                                 reference_blamed ? "reference" : "candidate"));
  }
  if (ready.refusal != CompareRefusal::kNone) {
    const bool pair = ready.refusal == CompareRefusal::kNotIdentical ||
                      ready.refusal == CompareRefusal::kDifferentContents;
    return Told(sink, ErrorKind::kRefused,
                pair ? std::string() : CulpritFile(request, ready.culprit),
                RefusalText(ready, reference, candidate));
  }
  if (ready.potentially_identical && !request.exclude_self) {
    sink.Message("", PotentiallyIdenticalNote());
  }
  if (const std::string note =
          DifferentFingerprintsNoteForFiles(request.reference_path, request.candidate_path);
      !note.empty()) {
    sink.Message("", note);
  }
  const Result<bool> outputs =
      CheckCompareOutputs(request.outputs, {request.reference_path, request.candidate_path}, sink);
  if (!outputs.ok()) return outputs.status();
  // Names are taken before the comparison, while the files are those that were loaded.
  MatchNames names;
  if (!request.outputs.matches_path.empty()) {
    names = LoadMatchNames(request, reference, candidate, inputs, sink);
  }

  std::atomic<std::int32_t> progress{0};
  CompareControl compare;
  compare.cancel = control.cancel;
  compare.progress = &progress;
  CompareOutcome outcome;
  {
    const std::int32_t batches = (candidate.nPaddedCount + kCandidateBatch - 1) / kCandidateBatch;
    const std::shared_ptr<void> shown = ShowProgress(control, progress, batches);
    outcome = job.Run(compare);
  }
  const CompareResult& result = outcome.result;
  for (const std::string& note : result.notes) sink.Message("", "tavrin compare: " + note);
  if (result.code == CompareCode::kCancelled || Stopped(control.cancel)) {
    sink.Message("", "comparison cancelled; no output written");
    return Cancelled();
  }
  if (!outcome.Done()) {
    return Told(sink, outcome.status.kind, CulpritFile(request, outcome.culprit),
                outcome.FailureLine());
  }
  if (!request.outputs.matches_path.empty()) {
    const Status written =
        WriteMatches(request.outputs.matches_path, result, names, control.cancel, sink);
    if (!written.ok()) return written;
  }
  HistogramOutput histogram;
  histogram.hist = result.hist;
  histogram.reference_count = reference.nCount;
  histogram.candidate_count = candidate.nCount;
  histogram.exclude_self = request.exclude_self;
  histogram.reference_name = BaseName(request.reference_path);
  histogram.candidate_name = BaseName(request.candidate_path);
  const Status written = WriteHistogramOutputs(request.outputs, histogram, control.cancel, sink);
  if (!written.ok()) return written;

  CompareReport report;
  report.hist = result.hist;
  report.reference_count = reference.nCount;
  report.candidate_count = candidate.nCount;
  report.potentially_identical = outcome.readiness.potentially_identical;
  report.exclude_self = request.exclude_self;
  report.elapsed_ms = outcome.elapsed_ms;
  report.throughput = outcome.throughput;
  report.status_line = outcome.status_line;
  DescribeEngine(selection, selection.engine->Detail(), report);
  PrintReport(request, report, outputs.value());
  return Status::Ok();
}

Status RunSetCompareFiles(const FileCompareRequest& request, const EngineSelection& selection,
                          MessageSink& sink, const FileCompareControl& control) {
  const Result<std::uint64_t> memory = MemoryBudget(request, 1, sink);
  if (!memory.ok()) return memory.status();
  PreparedSetCompare prepared;
  if (Status ready = PrepareSetCompare(request, *selection.engine, memory.value(), sink, prepared);
      !ready.ok()) {
    return ready;
  }
  if (Stopped(control.cancel)) return Cancelled();

  std::atomic<std::int32_t> progress{0};
  SetRunOptions run;
  run.matches_path =
      request.outputs.matches_path.empty() ? "" : OutputPath(request.outputs.matches_path);
  run.checkpoint_dir = request.checkpoint_dir;
  run.names = prepared.names.get();
  run.cancel = control.cancel;
  run.progress = &progress;
  SetRunOutcome outcome;
  {
    const auto batches = static_cast<std::int32_t>(
        (prepared.input.candidate.count + kCandidateBatch - 1) / kCandidateBatch);
    const std::shared_ptr<void> shown = ShowProgress(control, progress, batches);
    outcome = RunSetCompare(*selection.engine, prepared.input, prepared.plan, run, sink);
  }
  return FinishSetCompare(request, prepared, outcome, selection, selection.engine->Detail(), sink,
                          control.cancel);
}

}  // namespace

const std::string& CulpritFile(const FileCompareRequest& request, Culprit culprit) {
  static const std::string kNoFile;
  switch (culprit) {
    case Culprit::kReference:
      return request.reference_path;
    case Culprit::kCandidate:
      return request.candidate_path;
    default:
      return kNoFile;
  }
}

Result<std::uint64_t> ParseMemorySize(const std::string& text) {
  const Status not_a_size =
      Status::Error(ErrorKind::kInvalidArgument, "not a size (e.g. 512M, 2G or 1.5T)");
  std::size_t end = 0;
  while (end < text.size() &&
         (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.')) {
    ++end;
  }
  if (end == 0 ||
      std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), '.') > 1) {
    return not_a_size;
  }
  const double number = std::strtod(text.substr(0, end).c_str(), nullptr);
  std::string unit = text.substr(end);
  for (char& ch : unit) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (unit.size() > 1 && (unit.ends_with("IB") || unit.ends_with("B"))) {
    unit.resize(unit.size() - (unit.ends_with("IB") ? 2 : 1));
  }
  double scale = 1;
  if (unit == "K") {
    scale = 1024.0;
  } else if (unit == "M") {
    scale = 1024.0 * 1024;
  } else if (unit == "G") {
    scale = 1024.0 * 1024 * 1024;
  } else if (unit == "T") {
    scale = 1024.0 * 1024 * 1024 * 1024;
  } else if (!unit.empty() && unit != "B") {
    return not_a_size;
  }
  const double value = std::floor(number * scale);
  if (!(value >= 1) || value > 1.8e19) return not_a_size;
  return static_cast<std::uint64_t>(value);
}

std::uint64_t DefaultMemoryBytes(int processes) {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t physical =
      pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                            : std::uint64_t{4} << 30;
  return physical / 4 * 3 / static_cast<std::uint64_t>(std::max(processes, 1));
}

Result<std::uint64_t> MemoryBudget(const FileCompareRequest& request, int processes,
                                   MessageSink& sink) {
  if (request.memory.empty()) return DefaultMemoryBytes(processes);
  const Result<std::uint64_t> bytes = ParseMemorySize(request.memory);
  if (!bytes.ok()) {
    return Told(sink, ErrorKind::kInvalidArgument, "",
                "--memory " + request.memory + ": " + bytes.status().message);
  }
  return bytes;
}

bool UsesSetPath(const FileCompareRequest& request) {
  return !request.memory.empty() || !request.checkpoint_dir.empty() ||
         IsLibrarySetManifest(request.reference_path) ||
         IsLibrarySetManifest(request.candidate_path);
}

Status PrepareSetCompare(const FileCompareRequest& request, ComparisonEngine& engine,
                         std::uint64_t memory_bytes, MessageSink& sink,
                         PreparedSetCompare& prepared) {
  SetCompareInput& input = prepared.input;
  bool opened = true;
  for (const auto& [path, set] : {std::pair{&request.reference_path, &input.reference},
                                  std::pair{&request.candidate_path, &input.candidate}}) {
    const Status status = OpenLibrarySet(*path, *set);
    if (!status.ok()) {
      sink.Message(*path, status.message);
      opened = false;
    }
  }
  if (!opened) return Status::Error(ErrorKind::kBadInput, "an input did not open as a set");
  input.format = SetComparisonFormat(request.format, input.reference, input.candidate);
  // Each in the role it was indexed in: a library indexed once serves either role.
  const bool reference_ok =
      CheckSetForComparison(input.reference, input.format, input.reference.role, sink);
  const bool candidate_ok =
      CheckSetForComparison(input.candidate, input.format, input.candidate.role, sink);
  if (!reference_ok || !candidate_ok) {
    return Status::Error(ErrorKind::kBadInput, "a library did not load");
  }
  input.exclude_self = request.exclude_self;
  input.threads = request.threads;
  input.memory_bytes = memory_bytes;

  // The checks of a comparison of two library files, on the libraries one file each would be.
  CompareJobInput shapes;
  shapes.reference = input.reference.Shape();
  shapes.candidate = input.candidate.Shape();
  shapes.format = input.format;
  shapes.exclude_self = request.exclude_self;
  // Check() reads only the counts; the engine is not run.
  const CompareJob job(engine, shapes);
  const CompareReadiness ready = job.Check();
  if (ready.refusal == CompareRefusal::kNotIdentical) {
    return Told(sink, ErrorKind::kRefused, "",
                "--exclude-self refused: the libraries are not potentially identical "
                "(reference: " +
                    Shape(shapes.reference) + "; candidate: " + Shape(shapes.candidate) +
                    "), and leaving out the diagonal of two different libraries would drop "
                    "real matches");
  }
  if (ready.refusal != CompareRefusal::kNone) {
    return Told(sink, ErrorKind::kRefused, CulpritFile(request, ready.culprit), ready.text);
  }
  // The shape says nothing of the contents: the shards of both sides tell, one at a time.
  if (request.exclude_self) {
    std::uint64_t reference_hash = 0;
    std::uint64_t candidate_hash = 0;
    for (const auto& [set, role, hash] :
         {std::tuple{&input.reference, input.reference.role, &reference_hash},
          std::tuple{&input.candidate, input.candidate.role, &candidate_hash}}) {
      if (Status hashed = LibrarySetContentHash(*set, input.format, role, sink, hash);
          !hashed.ok()) {
        return hashed;
      }
    }
    if (reference_hash != candidate_hash) {
      return Told(sink, ErrorKind::kRefused, "", DifferentContentsRefusal(shapes.reference));
    }
  }
  prepared.potentially_identical = ready.potentially_identical;
  if (ready.potentially_identical && !request.exclude_self) {
    sink.Message("", PotentiallyIdenticalNote());
  }
  if (const std::string note =
          DifferentFingerprintsNoteForFiles(request.reference_path, request.candidate_path);
      !note.empty()) {
    sink.Message("", note);
  }
  const Result<bool> outputs =
      CheckCompareOutputs(request.outputs, {request.reference_path, request.candidate_path}, sink);
  if (!outputs.ok()) return outputs.status();
  prepared.outputs_on_stdout = outputs.value();
  // Nor may an output replace a shard of either set, or a shard's names file.
  for (const std::string* output :
       {&request.outputs.export_path, &request.outputs.matches_path, &request.outputs.plot_path}) {
    if (output->empty()) continue;
    for (const LibrarySet* set : {&input.reference, &input.candidate}) {
      for (const ShardInfo& shard : set->shards) {
        if (SameFile(*output, shard.path)) {
          return Told(sink, ErrorKind::kRefused, *output,
                      "is a shard of " + set->path + "; choose another output file");
        }
        if (SameFile(*output, NamesSidecarPath(shard.path))) {
          return Told(
              sink, ErrorKind::kRefused, *output,
              "is the names file of a shard of " + set->path + "; choose another output file");
        }
      }
    }
  }
  if (const Status planned = MakeSetComparePlan(input, prepared.plan); !planned.ok()) {
    return Told(sink, ErrorKind::kRefused, "", "tavrin compare: the comparison " + planned.message);
  }
  if (!request.outputs.matches_path.empty()) {
    prepared.names = SetMatchNames::Check(input.reference, input.candidate, sink);
  }
  return Status::Ok();
}

Result<std::unique_ptr<Checkpoint>> OpenCheckpoint(const FileCompareRequest& request,
                                                   const PreparedSetCompare& prepared,
                                                   MessageSink& sink) {
  if (request.checkpoint_dir.empty()) return std::unique_ptr<Checkpoint>();
  Result<std::unique_ptr<Checkpoint>> opened =
      OpenPlanCheckpoint(request.checkpoint_dir, prepared.input, prepared.plan);
  if (!opened.ok()) {
    return Told(sink, opened.status().kind, request.checkpoint_dir, opened.status().message);
  }
  return std::move(opened.value());
}

Status FinishSetCompare(const FileCompareRequest& request, const PreparedSetCompare& prepared,
                        const SetRunOutcome& outcome, const EngineSelection& selection,
                        const std::string& detail, MessageSink& sink,
                        const std::atomic<bool>* cancel) {
  const std::string kept = request.checkpoint_dir.empty()
                               ? ""
                               : " (finished blocks are kept in " + request.checkpoint_dir +
                                     "; the same command continues from them)";
  switch (outcome.status.kind) {
    case ErrorKind::kNone:
      break;
    case ErrorKind::kCancelled:
      sink.Message("", "comparison cancelled; no output written" + kept);
      return outcome.status;
    case ErrorKind::kInternal:
    case ErrorKind::kEngineFailed: {
      std::string line =
          outcome.engine_code != CompareCode::kOk
              ? "Error Occurs. Error code: " + std::to_string(CodeNumber(outcome.engine_code))
              : "the comparison failed";
      if (!outcome.status.message.empty()) line += " (" + outcome.status.message + ")";
      return Told(sink, ErrorKind::kEngineFailed, CulpritFile(request, outcome.culprit),
                  line + kept);
    }
    default:
      // A shard did not load, the checkpoint folder was refused, or an output or the checkpoint
      // could not be written: the sink heard which file and why.
      return outcome.status;
  }
  if (Stopped(cancel)) return Cancelled();

  HistogramOutput histogram;
  histogram.hist = outcome.hist;
  histogram.reference_count = prepared.input.reference.count;
  histogram.candidate_count = prepared.input.candidate.count;
  histogram.exclude_self = prepared.input.exclude_self;
  histogram.reference_name = BaseName(request.reference_path);
  histogram.candidate_name = BaseName(request.candidate_path);
  if (Status written = WriteHistogramOutputs(request.outputs, histogram, cancel, sink);
      !written.ok()) {
    return written;
  }
  CompareReport report;
  report.hist = outcome.hist;
  report.reference_count = prepared.input.reference.count;
  report.candidate_count = prepared.input.candidate.count;
  report.potentially_identical = prepared.potentially_identical;
  report.exclude_self = prepared.input.exclude_self;
  report.elapsed_ms = outcome.elapsed_ms;
  report.throughput =
      ThroughputKiloTcPerSec(static_cast<std::int32_t>(report.reference_count),
                             static_cast<std::int32_t>(report.candidate_count), outcome.elapsed_ms);
  report.status_line = StatusLine(outcome.elapsed_ms, report.throughput);
  DescribeEngine(selection, detail, report);
  report.set = CompareReport::SetFields{prepared.input.reference.shards.size(), outcome.blocks,
                                        outcome.blocks_resumed, outcome.chunks, outcome.skipped};
  PrintReport(request, report, prepared.outputs_on_stdout);
  return Status::Ok();
}

Status RunFileCompare(const FileCompareRequest& request, const EngineSelection& selection,
                      MessageSink& sink, const FileCompareControl& control) {
  return UsesSetPath(request) ? RunSetCompareFiles(request, selection, sink, control)
                              : RunOneFileCompare(request, selection, sink, control);
}

std::string CompareErrorCode(const Status& status) {
  switch (status.kind) {
    case ErrorKind::kNone:
      return "";
    case ErrorKind::kInvalidArgument:
    case ErrorKind::kRefused:
    case ErrorKind::kUnavailable:
      return "refused";
    case ErrorKind::kBadInput:
    case ErrorKind::kOutOfMemory:
    case ErrorKind::kTooLarge:
      return "load_failed";
    case ErrorKind::kIo:
    case ErrorKind::kKept:
      return "write_failed";
    case ErrorKind::kCancelled:
      return "cancelled";
    case ErrorKind::kEngineFailed:
    case ErrorKind::kInternal:
      return "compare_failed";
  }
  return "failed";
}

}  // namespace tavrin
