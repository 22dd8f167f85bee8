// tavrin export --fps LIBRARY OUT
//
// Writes a library file (or a library set) as FPS: ids from its names file, in input order,
// with the FPS header it was made from; a library indexed from FPS comes back as it was read.
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "compare/compare_options.h"
#include "indexing/fps_file.h"
#include "library/library_file.h"
#include "library/loader.h"
#include "library/names_sidecar.h"
#include "platform/console.h"
#include "platform/exit_codes.h"
#include "platform/stop_signals.h"
#include "sets/library_set.h"

namespace tavrin::cli {

namespace {

struct ExportOptions {
  bool fps = false;
  std::string library;
  std::string output;  // "-" = standard output
  bool force = false;
};

// A library with what its names files say, loaded as its header (or manifest) claims.
struct Exported {
  bool loaded = false;
  FingerprintLibrary lib;
  LibraryRole role = ROLE_CANDIDATE;
  bool named = false;
  CompoundNames names;
  RecordedFingerprint fingerprint;
  std::vector<std::string> names_files;  // the names files read, which no output may replace
};

// Appends the names of one library file of `count` compounds (`known`: the digest of the bytes
// loaded, when they were), or says why there are none.
bool TakeNames(const std::string& path, std::int32_t count, const FileDigest* known, Exported& out,
               MessageSink& sink) {
  NamesLoad load = LoadNamesSidecar(path, count, known);
  out.names_files.push_back(NamesSidecarPath(path));
  if (!load.present) return false;
  if (!load.status.ok()) {
    sink.Message(NamesSidecarPath(path), load.status.message + "; the ids are library positions");
    return false;
  }
  out.names.records.insert(out.names.records.end(), load.names.records.begin(),
                           load.names.records.end());
  out.names.names.insert(out.names.names.end(), std::make_move_iterator(load.names.names.begin()),
                         std::make_move_iterator(load.names.names.end()));
  if (out.fingerprint.kind.empty()) out.fingerprint = load.fingerprint;
  return true;
}

Exported LoadForExport(const std::string& path, MessageSink& sink) {
  Exported out;
  if (IsLibrarySetManifest(path)) {
    LibrarySet set;
    if (Status opened = OpenLibrarySet(path, set); !opened.ok()) {
      sink.Message(path, opened.message);
      return out;
    }
    out.role = set.role;
    if (!LoadLibrarySetShards(set, 0, set.shards.size(), set.format, set.role, out.lib, sink)
             .ok()) {
      return out;
    }
    out.loaded = true;
    // Every shard has its own names; the set has names when every shard has them.
    out.named = !set.shards.empty();
    for (const ShardInfo& shard : set.shards) {
      if (!TakeNames(shard.path, shard.count, nullptr, out, sink)) {
        out.named = false;
        break;
      }
    }
    return out;
  }
  LibraryHeader header;
  const bool whole = ReadLibraryHeader(path, header);
  const std::uint32_t magic = whole && header.nMagic == IFP_MAGIC ? IFP_MAGIC : SPA_MAGIC;
  out.role = whole && header.bReference == 1 ? ROLE_REFERENCE : ROLE_CANDIDATE;
  out.loaded = LoadFingerprintLibrary(path, magic, out.role, out.lib, sink) == LoadOutcome::kLoaded;
  if (out.loaded) {
    const FileDigest digest = LoadedLibraryDigest(out.lib, out.role);
    out.named = TakeNames(path, out.lib.nCount, &digest, out, sink);
  }
  return out;
}

int RunExport(const ExportOptions& options) {
  ConsoleSink sink;
  const StopOnSignals stop;
  Exported exported = LoadForExport(options.library, sink);
  if (!exported.loaded) return kExitNotDone;
  if (!exported.named) {
    exported.names = {};
    exported.fingerprint = {};
    sink.Message(options.library,
                 "no names file goes with it: the FPS ids are the library positions, in library "
                 "order");
  }
  FpsExportRequest request;
  request.lib = &exported.lib;
  request.role = exported.role;
  request.names = exported.named ? &exported.names : nullptr;
  request.fingerprint = exported.fingerprint;
  request.output = options.output;
  request.inputs = exported.names_files;
  request.inputs.push_back(options.library);
  request.force = options.force;
  request.cancel = &stop.Flag();
  const FpsExportOutcome outcome = ExportFps(request, sink);
  if (outcome.status.kind == ErrorKind::kCancelled || stop.Stopped()) {
    sink.Message(options.output, "export stopped; the file was left as it was");
    return stop.ExitCode() != 0 ? stop.ExitCode() : kExitCancelled;
  }
  if (!outcome.status.ok()) return ExitCodeFor(outcome.status.kind);
  std::FILE* report = outcome.on_standard_output ? stderr : stdout;
  std::fprintf(report, "%s: %d fingerprints of %s as FPS%s\n", options.output.c_str(),
               exported.lib.nCount, options.library.c_str(),
               exported.named ? ", ids from its names" : "");
  return kExitDone;
}

}  // namespace

void RegisterExportCommand(CLI::App& app) {
  auto options = std::make_shared<ExportOptions>();
  CLI::App* sub = app.add_subcommand(
      "export", "Write a library file or set as FPS, the field's fingerprint exchange format");
  sub->add_flag("--fps", options->fps,
                "FPS: hex fingerprints and ids from the library's names file, in input order")
      ->required();
  sub->add_option("LIBRARY", options->library, "library file (.spa or .ifp) or set manifest")
      ->required();
  sub->add_option("OUT", options->output, "the FPS file to write, - for standard output")
      ->required()
      ->check(OutputFileName());
  sub->add_flag("--force", options->force, "replace OUT even when it is not an FPS file");
  sub->callback([options] { SetExitCode(RunExport(*options)); });
}

}  // namespace tavrin::cli
