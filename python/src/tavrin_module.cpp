// tavrin._tavrin: the Python shell over the core. It loads, builds and indexes libraries and
// runs the same CompareJob as the command line; long calls release the GIL and can be
// cancelled from another thread (the Python layer turns Ctrl-C into a cancel).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "chem/molecule_indexer.h"
#include "compare/compare_inputs.h"
#include "compare/compare_job.h"
#include "compare/engine_select.h"
#include "compare/file_compare.h"
#include "compare/refusal_text.h"
#include "compare/report.h"
#include "indexing/fps_file.h"
#include "indexing/library_save.h"
#include "jobs/index_job.h"
#include "library/library_builder.h"
#include "library/library_file.h"
#include "library/loader.h"
#include "library/names_sidecar.h"
#include "platform/environment.h"
#include "platform/messages.h"
#include "search/search_job.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace tavrin::python {

namespace {

// The CUDA device, queried once per process, at the first comparison.
const DeviceInfo& ProcessDevice() {
  static const DeviceInfo device = QueryCudaDevice();
  return device;
}

// "FILE: text" as the command line prints it.
std::string Line(const UserMessage& m) {
  std::string text = m.text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return m.file.empty() ? text : m.file + ": " + text;
}

std::vector<std::string> Lines(const CollectingSink& sink) {
  std::vector<std::string> out;
  for (const UserMessage& m : sink.Messages()) {
    out.push_back(Line(m));
    // The reason on a line of its own, as the command line prints it.
    if (!m.reason.empty()) out.push_back(Line({m.file, m.reason}));
  }
  return out;
}

// What an engine made of a library to use it as the reference (the bit-sliced copy), kept
// for the library's next search or comparison on the same engine and kernel: making it costs
// as much as a small search.
struct PreparedCache {
  std::mutex mutex;
  std::string made_by;  // engine and kernel
  std::shared_ptr<const PreparedReference> prepared;
};

// A loaded library as Python holds it: the arrays are shared with every comparison that uses
// them, and numpy views keep this object alive.
struct Library {
  FingerprintLibrary lib;
  LibraryRole role = ROLE_REFERENCE;
  std::string path;  // "" when built in memory
  bool has_names = false;
  CompoundNames names;
  RecordedFingerprint fingerprint;  // what the names file records, when it goes with the library
  std::shared_ptr<PreparedCache> prepared = std::make_shared<PreparedCache>();

  std::string Format() const {
    return lib.nFormat == static_cast<std::int32_t>(IFP_MAGIC) ? "ifp" : "spa";
  }
  std::string Role() const { return role == ROLE_REFERENCE ? "reference" : "candidate"; }
};

std::uint32_t MagicOf(const std::string& format) {
  if (format == "ifp") return IFP_MAGIC;
  if (format == "spa") return SPA_MAGIC;
  throw nb::value_error(("format must be 'spa' or 'ifp', not '" + format + "'").c_str());
}

LibraryRole RoleOf(const std::string& role) {
  if (role == "reference") return ROLE_REFERENCE;
  if (role == "candidate") return ROLE_CANDIDATE;
  throw nb::value_error(("role must be 'reference' or 'candidate', not '" + role + "'").c_str());
}

// Loads like the command line: the format and role the caller names, else the header's.
// Returns the library, or None with the loader's messages.
std::pair<std::shared_ptr<Library>, std::vector<std::string>> Load(
    const std::string& path, const std::optional<std::string>& format,
    const std::optional<std::string>& role) {
  CollectingSink sink;
  LibraryHeader header;
  const bool has_header = ReadLibraryHeader(path, header);
  auto out = std::make_shared<Library>();
  out->path = path;
  const std::uint32_t magic = format ? MagicOf(*format) : ComparisonFormat("", path, path);
  out->role = role ? RoleOf(*role)
                   : (has_header && header.bReference == 0 ? ROLE_CANDIDATE : ROLE_REFERENCE);
  LoadOutcome outcome;
  {
    nb::gil_scoped_release release;
    outcome = LoadFingerprintLibrary(path, magic, out->role, out->lib, sink);
  }
  if (outcome != LoadOutcome::kLoaded) return {nullptr, Lines(sink)};
  // The names go with the bytes that were loaded, whatever happens to the file since.
  const FileDigest loaded = LoadedLibraryDigest(out->lib, out->role);
  NamesLoad names = LoadNamesSidecar(path, out->lib.nCount, &loaded);
  if (names.present && !names.status.ok()) {
    sink.Message(NamesSidecarPath(path), names.status.message);
  } else if (names.present) {
    out->has_names = true;
    out->names = std::move(names.names);
    out->fingerprint = std::move(names.fingerprint);
  }
  return {out, Lines(sink)};
}

std::shared_ptr<Library> FromBuild(LibraryBuildResult built, LibraryRole role,
                                   std::optional<std::vector<std::string>> names) {
  if (!built.status.ok()) {
    if (built.status.kind == ErrorKind::kOutOfMemory) throw std::bad_alloc();
    throw nb::value_error(built.status.message.c_str());
  }
  auto out = std::make_shared<Library>();
  out->lib = std::move(built.library);
  out->role = role;
  out->has_names = true;
  out->names.records.assign(built.order.begin(), built.order.end());
  out->names.names.resize(built.order.size());
  if (names) {
    if (names->size() != built.order.size()) {
      throw nb::value_error(("names has " + std::to_string(names->size()) + " entries for " +
                             std::to_string(built.order.size()) + " fingerprints")
                                .c_str());
    }
    for (std::size_t j = 0; j < built.order.size(); ++j) {
      out->names.names[j] = (*names)[built.order[j]];
    }
  }
  return out;
}

LibraryBuildOptions ByMagnitude() {
  LibraryBuildOptions options;
  options.order = CompoundOrder::kByMagnitude;
  return options;
}

using WordsArray = nb::ndarray<const std::uint32_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using BitsArray = nb::ndarray<const std::uint8_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using OffsetsArray = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using PositionsArray = nb::ndarray<const std::int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

std::shared_ptr<Library> FromWords(WordsArray words, const std::string& format,
                                   const std::string& role,
                                   std::optional<std::vector<std::string>> names) {
  if (words.shape(1) != FP_WORDS) {
    throw nb::value_error("packed words must have 31 columns (992 bits)");
  }
  const std::span<const std::uint32_t> span(words.data(), words.size());
  const LibraryRole r = RoleOf(role);
  const std::uint32_t magic = MagicOf(format);
  LibraryBuildResult built;
  {
    nb::gil_scoped_release release;
    built = BuildLibraryFromWords(span, magic, r, ByMagnitude());
  }
  return FromBuild(std::move(built), r, std::move(names));
}

std::shared_ptr<Library> FromBits(BitsArray bits, const std::string& format,
                                  const std::string& role,
                                  std::optional<std::vector<std::string>> names) {
  if (bits.shape(1) != FP_BITS) throw nb::value_error("bit arrays must have 992 columns");
  const std::span<const std::uint8_t> span(bits.data(), bits.size());
  const LibraryRole r = RoleOf(role);
  const std::uint32_t magic = MagicOf(format);
  LibraryBuildResult built;
  {
    nb::gil_scoped_release release;
    built = BuildLibraryFromBits(span, magic, r, ByMagnitude());
  }
  return FromBuild(std::move(built), r, std::move(names));
}

std::shared_ptr<Library> FromPositions(OffsetsArray offsets, PositionsArray positions,
                                       const std::string& format, const std::string& role,
                                       std::optional<std::vector<std::string>> names) {
  const std::span<const std::int64_t> o(offsets.data(), offsets.size());
  const std::span<const std::int32_t> p(positions.data(), positions.size());
  const LibraryRole r = RoleOf(role);
  const std::uint32_t magic = MagicOf(format);
  LibraryBuildResult built;
  {
    nb::gil_scoped_release release;
    built = BuildLibraryFromPositions(o, p, magic, r, ByMagnitude());
  }
  return FromBuild(std::move(built), r, std::move(names));
}

// The same compounds laid out for the other role (a library built or loaded as a candidate
// used as the reference, or the other way round).
std::shared_ptr<Library> InRole(const std::shared_ptr<Library>& in, LibraryRole role) {
  if (in->role == role) return in;
  LibraryBuildResult built = TransposeLibrary(in->lib, in->role);
  if (!built.status.ok()) {
    if (built.status.kind == ErrorKind::kOutOfMemory) throw std::bad_alloc();
    throw nb::value_error(built.status.message.c_str());
  }
  auto out = std::make_shared<Library>(*in);
  out->lib = std::move(built.library);
  out->role = role;
  out->prepared = std::make_shared<PreparedCache>();  // other arrays: nothing of the original's
  return out;
}

// `reference` prepared by `engine`, made now or kept from an earlier call; null when the engine
// prepares nothing ahead.
std::shared_ptr<const PreparedReference> PreparedBy(ComparisonEngine& engine, Library& reference,
                                                    int threads) {
  const std::string made_by = engine.Name() + "/" + engine.Kernel();
  PreparedCache& cache = *reference.prepared;
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (cache.prepared == nullptr || cache.made_by != made_by) {
    cache.prepared = engine.Prepare(reference.lib, threads);
    cache.made_by = made_by;
  }
  return cache.prepared;
}

// The first part of a task's answer: "refused" with the message when no engine was had or a
// check before the job refused it (true: `out` is then the whole answer); else the engine's
// name, kernel and threads, taken after the job ("auto" chooses per comparison).
bool Refused(nb::dict& out, const EngineSelection& selection, const std::string& command,
             const std::string& refusal, const CompareReadiness& ready) {
  if (!selection.engine) {
    out["state"] = "refused";
    out["message"] = command + ": " + selection.error;
    return true;
  }
  out["engine"] = selection.engine->Name();
  out["kernel"] = selection.engine->Kernel();
  out["threads"] = selection.engine->Threads();
  if (refusal.empty()) return false;
  out["state"] = "refused";
  out["message"] = refusal;
  out["culprit"] = ready.culprit == Culprit::kReference   ? "reference"
                   : ready.culprit == Culprit::kCandidate ? "candidate"
                                                          : "";
  return true;
}

// One comparison, run by a Python thread while the caller's thread watches for Ctrl-C.
class CompareTask {
 public:
  CompareTask(std::shared_ptr<Library> reference, std::shared_ptr<Library> candidate,
              bool exclude_self, const std::string& engine, int threads)
      : m_reference(InRole(reference, ROLE_REFERENCE)),
        m_candidate(InRole(candidate, ROLE_CANDIDATE)),
        m_exclude_self(exclude_self),
        m_engine(engine),
        m_threads(threads) {}

  std::int32_t Batches() const {
    return (m_candidate->lib.nPaddedCount + kCandidateBatch - 1) / kCandidateBatch;
  }
  std::int32_t Progress() const { return m_progress.load(); }
  void Cancel() { m_cancel.store(true); }

  nb::dict Run() {
    nb::dict out;
    EngineSelection selection;
    CompareOutcome outcome;
    CompareReadiness ready;
    std::string refusal;
    {
      nb::gil_scoped_release release;
      selection = SelectEngine(EngineOptionsFor(m_engine, m_threads, ReadEnvironmentSettings()),
                               ProcessDevice());
      if (selection.engine) {
        const std::uint32_t format = static_cast<std::uint32_t>(m_reference->lib.nFormat);
        CompareJobInput input;
        input.reference = m_reference->lib;
        input.candidate = m_candidate->lib;
        input.format = format;
        input.exclude_self = m_exclude_self;
        input.threads = m_threads;
        ready = CompareJob(*selection.engine, input).Check();
        if (ready.refusal != CompareRefusal::kNone) {
          refusal = RefusalText(ready, m_reference->lib, m_candidate->lib);
        } else {
          input.prepared = PreparedBy(*selection.engine, *m_reference, m_threads);
          const CompareJob job(*selection.engine, std::move(input));
          CompareControl control;
          control.cancel = &m_cancel;
          control.progress = &m_progress;
          outcome = job.Run(control);
        }
      }
    }
    if (Refused(out, selection, "tavrin compare", refusal, ready)) return out;
    out["potentially_identical"] = ready.potentially_identical;
    const CompareResult& result = outcome.result;
    if (result.code == CompareCode::kCancelled || m_cancel.load()) {
      out["state"] = "cancelled";
      out["message"] = "comparison cancelled";
      return out;
    }
    if (!outcome.Done()) {
      out["state"] = "failed";
      out["message"] = outcome.FailureLine();
      return out;
    }
    out["state"] = "done";
    out["histogram"] = Array<std::int32_t>(result.hist.data(), result.hist.size());
    out["best_tc"] = Array<float>(result.best_tc.data(), result.best_tc.size());
    out["best_index"] = Array<std::int32_t>(result.best_index.data(), result.best_index.size());
    out["elapsed_ms"] = outcome.elapsed_ms;
    out["throughput_ktc_s"] = outcome.throughput;
    out["status_line"] = outcome.status_line;
    return out;
  }

 private:
  // A numpy array that owns a copy of the values.
  template <class T>
  static nb::ndarray<nb::numpy, T, nb::ndim<1>> Array(const T* data, std::size_t n) {
    auto* copy = new std::vector<T>(data, data + n);
    nb::capsule owner(copy, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    return nb::ndarray<nb::numpy, T, nb::ndim<1>>(copy->data(), {n}, owner);
  }

  std::shared_ptr<Library> m_reference;
  std::shared_ptr<Library> m_candidate;
  bool m_exclude_self;
  std::string m_engine;
  int m_threads;
  std::atomic<bool> m_cancel{false};
  std::atomic<std::int32_t> m_progress{0};
};

// The engine of a search or a clustering as the command line picks it: one that runs no
// searches is refused, the CUDA engine before any device is looked for; the sink hears why.
EngineSelection SearchEngine(const std::string& engine, int threads, const std::string& command,
                             MessageSink& sink) {
  const EngineSelectOptions options = EngineOptionsFor(engine, threads, ReadEnvironmentSettings());
  if (options.engine == "cuda") {
    CheckSearchEngine(EngineSelection{}, command, sink);
    return {};
  }
  EngineSelection selection = SelectEngine(options, ProcessDevice());
  if (!selection.engine) {
    sink.Message("", command + ": " + selection.error);
  } else if (!CheckSearchEngine(selection, command, sink).ok()) {
    selection.engine.reset();
  }
  return selection;
}

// A threshold given as text, read as the command line reads --threshold (straight to the
// nearest float, not through a double first).
float ThresholdOf(const std::string& text) {
  return std::strtof(text.c_str(), nullptr);
}

// A numpy array that takes over `values` (no copy).
template <class T>
nb::ndarray<nb::numpy, T, nb::ndim<1>> Owned(std::vector<T>&& values) {
  auto* held = new std::vector<T>(std::move(values));
  nb::capsule owner(held, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  return nb::ndarray<nb::numpy, T, nb::ndim<1>>(held->data(), {held->size()}, owner);
}

// One search (the k nearest references of each candidate, those at or above a threshold, or
// both), run like CompareTask. The whole result is held, in compressed rows by candidate
// library position; the Python layer puts the rows in input order.
class SearchTask {
 public:
  SearchTask(std::shared_ptr<Library> reference, std::shared_ptr<Library> candidate, std::int32_t k,
             const std::optional<std::string>& threshold, bool exclude_self,
             const std::string& engine, int threads)
      : m_reference(InRole(reference, ROLE_REFERENCE)),
        m_candidate(InRole(candidate, ROLE_CANDIDATE)),
        m_exclude_self(exclude_self),
        m_engine(engine),
        m_threads(threads) {
    m_query.k = k;
    m_query.has_threshold = threshold.has_value();
    m_query.threshold = threshold ? ThresholdOf(*threshold) : 0.0f;
  }

  std::int32_t Batches() const {
    return (m_candidate->lib.nCount + kCandidateBatch - 1) / kCandidateBatch;
  }
  std::int32_t Progress() const { return m_progress.load(); }
  void Cancel() { m_cancel.store(true); }

  nb::dict Run() {
    EngineSelection selection;
    CollectingSink refused_engine;
    CompareReadiness ready;
    CompareResult result;
    std::string refusal;
    bool out_of_memory = false;
    std::vector<std::uint64_t> offsets{0};
    std::vector<std::int32_t> reference;
    std::vector<float> tc;
    const auto start = std::chrono::steady_clock::now();
    {
      nb::gil_scoped_release release;
      selection = SearchEngine(m_engine, m_threads, "tavrin search", refused_engine);
      if (selection.engine) {
        CompareJobInput input;
        input.reference = m_reference->lib;
        input.candidate = m_candidate->lib;
        input.format = static_cast<std::uint32_t>(m_reference->lib.nFormat);
        input.exclude_self = m_exclude_self;
        input.threads = m_threads;
        ready = CompareJob(*selection.engine, input).Check();
        if (ready.refusal != CompareRefusal::kNone) {
          refusal = RefusalText(ready, m_reference->lib, m_candidate->lib);
        } else {
          CompareRequest request;
          request.reference = m_reference->lib;
          request.candidate = m_candidate->lib;
          request.exclude_self = m_exclude_self;
          request.threads = m_threads;
          request.progress = &m_progress;
          request.cancel = &m_cancel;
          request.prepared = PreparedBy(*selection.engine, *m_reference, m_threads);
          // Blocks come in candidate order, one call at a time.
          const NeighbourSink keep = [&](NeighbourBlock&& block) {
            try {
              const std::uint64_t base = reference.size();
              for (std::size_t r = 1; r < block.offsets.size(); ++r) {
                offsets.push_back(base + block.offsets[r]);
              }
              reference.insert(reference.end(), block.reference.begin(), block.reference.end());
              tc.insert(tc.end(), block.tc.begin(), block.tc.end());
              return true;
            } catch (const std::bad_alloc&) {
              out_of_memory = true;
              return false;
            }
          };
          result = selection.engine->SearchBlock(request, m_query, keep);
        }
      }
    }
    nb::dict out;
    if (!selection.engine) {
      out["state"] = "refused";
      out["message"] = Lines(refused_engine).front();
      return out;
    }
    if (Refused(out, selection, "tavrin search", refusal, ready)) return out;
    if (out_of_memory) throw std::bad_alloc();
    if (result.code == CompareCode::kCancelled || m_cancel.load()) {
      out["state"] = "cancelled";
      out["message"] = "search cancelled";
      return out;
    }
    if (result.code != CompareCode::kOk) {
      // An engine that runs no searches refuses them; anything else is a failure.
      out["state"] = result.code == CompareCode::kBadRequest ? "refused" : "failed";
      out["message"] = "tavrin search: " + result.message + " (code " +
                       std::to_string(CodeNumber(result.code)) + ")";
      return out;
    }
    out["state"] = "done";
    out["notes"] = result.notes;
    out["offsets"] = Owned(std::move(offsets));
    out["reference"] = Owned(std::move(reference));
    out["tc"] = Owned(std::move(tc));
    out["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    return out;
  }

 private:
  std::shared_ptr<Library> m_reference;
  std::shared_ptr<Library> m_candidate;
  SearchQuery m_query;
  bool m_exclude_self;
  std::string m_engine;
  int m_threads;
  std::atomic<bool> m_cancel{false};
  std::atomic<std::int32_t> m_progress{0};
};

// One Taylor-Butina clustering of a library at a threshold, run like CompareTask: the same
// neighbour lists and clusters as `tavrin cluster`, by library position.
class ClusterTask {
 public:
  ClusterTask(std::shared_ptr<Library> library, const std::string& threshold,
              const std::string& engine, int threads)
      : m_library(std::move(library)),
        m_threshold(ThresholdOf(threshold)),
        m_engine(engine),
        m_threads(threads) {}

  std::int32_t Batches() const {
    return (m_library->lib.nCount + kCandidateBatch - 1) / kCandidateBatch;
  }
  std::int32_t Progress() const { return m_progress.load(); }
  void Cancel() { m_cancel.store(true); }

  nb::dict Run() {
    CollectingSink sink;
    EngineSelection selection;
    Status status = Status::Ok();
    NeighbourLists lists;
    Clusters clusters;
    const auto start = std::chrono::steady_clock::now();
    {
      nb::gil_scoped_release release;
      selection = SearchEngine(m_engine, m_threads, "tavrin cluster", sink);
      if (selection.engine) {
        // The command line's default budget, less the library's two layouts.
        const Result<std::uint64_t> budget = MemoryBudget(FileCompareRequest{}, 1, sink);
        const std::uint64_t library_bytes = static_cast<std::uint64_t>(m_library->lib.nCount) *
                                            static_cast<std::uint64_t>(m_library->lib.nDim + 17) *
                                            4 * 2;
        const std::uint64_t memory =
            budget.ok() && budget.value() > library_bytes ? budget.value() - library_bytes : 0;
        status = SelfNeighbours(*selection.engine, m_library->lib, m_library->role, m_threshold,
                                m_threads, memory, &m_cancel, &m_progress, lists, sink);
        if (status.ok()) {
          std::vector<std::uint64_t> records(m_library->names.records);
          if (!m_library->has_names) {
            records.resize(static_cast<std::size_t>(m_library->lib.nCount));
            std::iota(records.begin(), records.end(), std::uint64_t{0});
          }
          clusters = ButinaClusters(lists, records);
        }
      }
    }
    nb::dict out;
    if (!selection.engine) {
      out["state"] = "refused";
      out["message"] = Lines(sink).front();
      return out;
    }
    out["engine"] = selection.engine->Name();
    out["kernel"] = selection.engine->Kernel();
    out["threads"] = selection.engine->Threads();
    if (status.kind == ErrorKind::kCancelled || m_cancel.load()) {
      out["state"] = "cancelled";
      out["message"] = "clustering cancelled";
      return out;
    }
    if (!status.ok()) {
      if (status.kind == ErrorKind::kOutOfMemory) throw std::bad_alloc();
      const std::vector<std::string> lines = Lines(sink);
      std::string message;
      for (const std::string& line : lines) message += (message.empty() ? "" : "\n") + line;
      out["state"] = status.kind == ErrorKind::kInternal ? "failed" : "refused";
      out["message"] = message.empty() ? status.message : message;
      return out;
    }
    out["state"] = "done";
    out["cluster"] = Owned(std::move(clusters.cluster));
    out["centroid"] = Owned(std::move(clusters.centroid));
    out["neighbours"] = Owned(std::move(clusters.neighbours));
    out["clusters"] = clusters.count;
    out["pairs"] = static_cast<std::uint64_t>(lists.reference.size());
    out["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    return out;
  }

 private:
  std::shared_ptr<Library> m_library;
  float m_threshold;
  std::string m_engine;
  int m_threads;
  std::atomic<bool> m_cancel{false};
  std::atomic<std::int32_t> m_progress{0};
};

// One indexing job (Unity text, SMILES or SD), run like CompareTask: the index job every front
// end runs, with the command line's checks of the output.
class IndexTask {
 public:
  IndexTask(std::string input, std::string output, const std::string& format,
            const std::string& role, const std::string& input_format,
            const std::string& fingerprint, int threads, bool force, bool strict,
            std::int64_t shard_size) {
    m_request.input = std::move(input);
    m_request.output = std::move(output);
    m_request.format = MagicOf(format);
    m_request.role = RoleOf(role);
    const std::optional<IndexInputKind> kind = IndexInputKindNamed(input_format);
    if (!kind) throw nb::value_error("input_format must be 'unity', 'smiles', 'sdf' or 'fps'");
    m_request.kind = *kind;
    const bool molecules = *kind == IndexInputKind::kSmiles || *kind == IndexInputKind::kSdf;
    if (!fingerprint.empty()) {
      const std::optional<FingerprintKind> named = FingerprintKindNamed(fingerprint);
      if (!named) {
        throw nb::value_error(("fingerprint must be one of " + FingerprintKindNames(", ") +
                               ", not '" + fingerprint + "'")
                                  .c_str());
      }
      if (!molecules) {
        throw nb::value_error(
            "fingerprint is for molecule input (smiles, sdf); the input holds its fingerprints "
            "already");
      }
      m_request.fingerprint = *named;
    }
    m_request.threads = threads;
    m_request.force = force;
    m_request.strict = strict;
    m_request.shard_size = shard_size;
    m_request.kernel = ReadEnvironmentSettings().index_kernel;
    m_request.cancel = &m_cancel;
    m_request.progress = &m_progress;
    if (molecules) m_request.molecules = &m_molecules;
  }
  std::int32_t Progress() const { return m_progress.load(); }
  std::uint64_t MoleculesDone() const { return m_molecules.done.load(); }
  std::uint64_t MoleculesTotal() const { return m_molecules.total.load(); }
  std::string ProgressText() const {
    return MoleculeProgressText(m_molecules, SteadyMilliseconds());
  }
  void Cancel() { m_cancel.store(true); }

  nb::dict Run() {
    CollectingSink sink;
    IndexOutcome outcome;
    {
      nb::gil_scoped_release release;
      outcome = RunIndexJob(m_request, sink);
    }
    nb::dict out;
    out["ok"] = outcome.status.ok();
    out["cancelled"] = outcome.status.kind == ErrorKind::kCancelled;
    out["is_set"] = outcome.is_set;
    out["count"] = outcome.count;
    out["dimension"] = outcome.dim;
    out["input_records"] = outcome.input_records;
    out["unreadable"] = outcome.unreadable;
    out["messages"] = Lines(sink);
    return out;
  }

 private:
  IndexRequest m_request;
  std::atomic<bool> m_cancel{false};
  std::atomic<std::int32_t> m_progress{0};
  MoleculeProgress m_molecules;
};

// A library as FPS: its text when `output` is None, else written to the file with the checks
// of every output (the library file and its names file are inputs). {"ok", "text", "messages"}.
nb::dict ToFps(const Library& l, const std::optional<std::string>& output, bool force) {
  CollectingSink sink;
  nb::dict out;
  const CompoundNames* names = l.has_names ? &l.names : nullptr;
  const RecordedFingerprint fingerprint = l.has_names ? l.fingerprint : RecordedFingerprint{};
  if (!output) {
    MemoryByteSink bytes;
    Status written;
    {
      nb::gil_scoped_release release;
      written = WriteFps(l.lib, l.role, names, fingerprint, bytes);
    }
    out["ok"] = written.ok();
    out["text"] = bytes.Bytes();
    out["messages"] = std::vector<std::string>{};
    return out;
  }
  FpsExportRequest request;
  request.lib = &l.lib;
  request.role = l.role;
  request.names = names;
  request.fingerprint = fingerprint;
  request.output = *output;
  if (!l.path.empty()) request.inputs = {l.path, NamesSidecarPath(l.path)};
  request.force = force;
  FpsExportOutcome outcome;
  {
    nb::gil_scoped_release release;
    outcome = ExportFps(request, sink);
  }
  out["ok"] = outcome.status.ok();
  out["text"] = nb::none();
  out["messages"] = Lines(sink);
  return out;
}

// Library.save: the library file and, with names, its names file, with the checks of every
// output (the file it was loaded from and its names file are inputs). {"ok", "messages"}.
nb::dict SaveLibraryFile(const Library& l, const std::string& output, bool force) {
  CollectingSink sink;
  LibrarySaveRequest request;
  request.lib = &l.lib;
  request.role = l.role;
  request.names = l.has_names ? &l.names : nullptr;
  request.fingerprint = l.has_names ? l.fingerprint : RecordedFingerprint{};
  request.output = output;
  if (!l.path.empty()) request.inputs = {l.path, NamesSidecarPath(l.path)};
  request.force = force;
  Status saved;
  {
    nb::gil_scoped_release release;
    saved = SaveLibrary(request, sink);
  }
  nb::dict out;
  out["ok"] = saved.ok();
  out["messages"] = Lines(sink);
  return out;
}

nb::ndarray<nb::numpy, const std::int32_t, nb::ndim<1>> Magnitudes(nb::handle self,
                                                                   const Library& l) {
  return {l.lib.pMagArray.get(), {static_cast<std::size_t>(l.lib.nCount)}, self};
}

nb::ndarray<nb::numpy, const std::int32_t, nb::ndim<2>> Matrix(nb::handle self, const Library& l) {
  const bool reference = l.role == ROLE_REFERENCE;
  const std::size_t rows = reference ? l.lib.nPaddedDim : l.lib.nCount;
  const std::size_t cols = reference ? l.lib.nPaddedCount : l.lib.nPaddedDim;
  return {l.lib.pMatrix.get(), {rows, cols}, self};
}

nb::ndarray<nb::numpy, const std::uint32_t, nb::ndim<2>> Words(const Library& l) {
  auto* words = new std::vector<std::uint32_t>(LibraryWords(l.lib, l.role));
  nb::capsule owner(words,
                    [](void* p) noexcept { delete static_cast<std::vector<std::uint32_t>*>(p); });
  return {words->data(), {static_cast<std::size_t>(l.lib.nCount), std::size_t{FP_WORDS}}, owner};
}

// Names as Python strings. Names files hold the bytes of the input (a vendor's Latin-1 file,
// say): bytes that are not UTF-8 become U+FFFD instead of failing the whole call.
nb::list NamesOf(const Library& l) {
  nb::list out;
  for (const std::string& name : l.names.names) {
    PyObject* text =
        PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace");
    if (text == nullptr) throw nb::python_error();
    out.append(nb::steal(text));
  }
  return out;
}

nb::object FingerprintOfSmiles(const std::string& smiles, const std::string& kind) {
  const std::optional<FingerprintKind> named = FingerprintKindNamed(kind);
  if (!named) {
    throw nb::value_error(
        ("kind must be one of " + FingerprintKindNames(", ") + ", not '" + kind + "'").c_str());
  }
  MoleculeFingerprint fp;
  {
    nb::gil_scoped_release release;
    fp = FingerprintSmiles(smiles, *named);
  }
  if (!fp.ok) throw nb::value_error(fp.reason.c_str());
  auto* words = new std::vector<std::uint32_t>(fp.fp.m_words, fp.fp.m_words + FP_WORDS);
  nb::capsule owner(words,
                    [](void* p) noexcept { delete static_cast<std::vector<std::uint32_t>*>(p); });
  return nb::cast(nb::ndarray<nb::numpy, std::uint32_t, nb::ndim<1>>(
      words->data(), {std::size_t{FP_WORDS}}, owner));
}

}  // namespace

}  // namespace tavrin::python

NB_MODULE(_tavrin, m) {
  using namespace tavrin;
  using namespace tavrin::python;
  m.doc() = "The native core of tavrin; use the tavrin package, not this module.";
  m.attr("FP_BITS") = FP_BITS;
  m.attr("FP_WORDS") = FP_WORDS;
  {
    const BinEdges& edges = HistogramBinEdges();
    m.attr("BIN_EDGES") = nb::tuple(nb::cast(std::vector<double>(edges.begin(), edges.end())));
  }

  nb::class_<Library>(m, "NativeLibrary")
      .def_prop_ro("count", [](const Library& l) { return l.lib.nCount; })
      .def_prop_ro("format", &Library::Format)
      .def_prop_ro("role", &Library::Role)
      .def_prop_ro("dimension", [](const Library& l) { return l.lib.nDim; })
      .def_prop_ro("padded_count", [](const Library& l) { return l.lib.nPaddedCount; })
      .def_prop_ro("padded_dimension", [](const Library& l) { return l.lib.nPaddedDim; })
      .def_prop_ro("path", [](const Library& l) { return l.path; })
      .def_prop_ro("has_names", [](const Library& l) { return l.has_names; })
      .def_prop_ro("names", &NamesOf)
      .def_prop_ro("records", [](const Library& l) { return l.names.records; })
      .def_prop_ro("fingerprint_kind",
                   [](const Library& l) -> std::optional<std::string> {
                     if (!l.has_names || l.fingerprint.kind.empty()) return std::nullopt;
                     return l.fingerprint.kind;
                   })
      .def("magnitudes",
           [](nb::handle self) { return Magnitudes(self, nb::cast<const Library&>(self)); })
      .def("matrix", [](nb::handle self) { return Matrix(self, nb::cast<const Library&>(self)); })
      .def("words", &Words);

  m.def("load", &Load, "path"_a, "format"_a.none(), "role"_a.none());
  m.def("from_words", &FromWords, "words"_a, "format"_a, "role"_a, "names"_a.none());
  m.def("from_bits", &FromBits, "bits"_a, "format"_a, "role"_a, "names"_a.none());
  m.def("from_positions", &FromPositions, "offsets"_a, "positions"_a, "format"_a, "role"_a,
        "names"_a.none());
  m.def("fingerprint_smiles", &FingerprintOfSmiles, "smiles"_a, "kind"_a);
  m.def("fingerprint_kinds", [] {
    std::vector<std::string> names;
    for (const FingerprintKind kind : kFingerprintKinds)
      names.emplace_back(FingerprintKindName(kind));
    return names;
  });
  m.def("input_kind_for_name",
        [](const std::string& path) { return IndexInputKindName(IndexInputKindForName(path)); });
  m.def("to_fps", &ToFps, "library"_a, "output"_a.none(), "force"_a);
  m.def("save_library", &SaveLibraryFile, "library"_a, "output"_a, "force"_a);
  m.def("different_fingerprints_note", [](const Library& reference, const Library& candidate) {
    return DifferentFingerprintsNote(reference.fingerprint, candidate.fingerprint);
  });
  m.def("rdkit_version", &RdkitVersion);
  m.def("comparison_format",
        [](const std::string& format, const std::string& reference, const std::string& candidate) {
          return ComparisonFormat(format, reference, candidate) == IFP_MAGIC ? "ifp" : "spa";
        });
  m.def("potentially_identical_note", &PotentiallyIdenticalNote);
  m.def("molecule_input_available", &MoleculeInputAvailable);

  nb::class_<CompareTask>(m, "CompareTask")
      .def(nb::init<std::shared_ptr<Library>, std::shared_ptr<Library>, bool, const std::string&,
                    int>(),
           "reference"_a, "candidate"_a, "exclude_self"_a, "engine"_a, "threads"_a)
      .def_prop_ro("batches", &CompareTask::Batches)
      .def_prop_ro("progress", &CompareTask::Progress)
      .def("cancel", &CompareTask::Cancel)
      .def("run", &CompareTask::Run);

  nb::class_<SearchTask>(m, "SearchTask")
      .def(nb::init<std::shared_ptr<Library>, std::shared_ptr<Library>, std::int32_t,
                    const std::optional<std::string>&, bool, const std::string&, int>(),
           "reference"_a, "candidate"_a, "k"_a, "threshold"_a.none(), "exclude_self"_a, "engine"_a,
           "threads"_a)
      .def_prop_ro("batches", &SearchTask::Batches)
      .def_prop_ro("progress", &SearchTask::Progress)
      .def("cancel", &SearchTask::Cancel)
      .def("run", &SearchTask::Run);

  nb::class_<ClusterTask>(m, "ClusterTask")
      .def(nb::init<std::shared_ptr<Library>, const std::string&, const std::string&, int>(),
           "library"_a, "threshold"_a, "engine"_a, "threads"_a)
      .def_prop_ro("batches", &ClusterTask::Batches)
      .def_prop_ro("progress", &ClusterTask::Progress)
      .def("cancel", &ClusterTask::Cancel)
      .def("run", &ClusterTask::Run);

  nb::class_<IndexTask>(m, "IndexTask")
      .def(nb::init<std::string, std::string, const std::string&, const std::string&,
                    const std::string&, const std::string&, int, bool, bool, std::int64_t>(),
           "input"_a, "output"_a, "format"_a, "role"_a, "input_format"_a, "fingerprint"_a,
           "threads"_a, "force"_a, "strict"_a, "shard_size"_a)
      .def_prop_ro("progress", &IndexTask::Progress)
      .def_prop_ro("molecules_done", &IndexTask::MoleculesDone)
      .def_prop_ro("molecules_total", &IndexTask::MoleculesTotal)
      .def_prop_ro("progress_text", &IndexTask::ProgressText)
      .def("cancel", &IndexTask::Cancel)
      .def("run", &IndexTask::Run);
}
