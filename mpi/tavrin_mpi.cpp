// tavrin-mpi compare REFERENCE CANDIDATE [the options of tavrin compare]
// tavrin-mpi search REFERENCE CANDIDATE [the options of tavrin search]
//
// The comparison of tavrin compare on many processes (mpirun, srun): the same checks, the same
// outputs to the byte. Every rank opens the inputs and holds the reference (or its chunks);
// the candidate blocks are handed out one group at a time as ranks ask for them, since pruning
// makes their costs uneven. Rank 0 hands them out from its main thread, computes on a thread of
// its own like any other rank, and folds the results in block order into the histogram, the
// matches file and the checkpoint; only rank 0 writes files or prints.
//
// A rank that fails reports to rank 0, which stops handing out work and ends every rank with
// the failure's exit code. A rank that dies makes the launcher stop the job; rank 0 then leaves
// no output behind, and with --checkpoint the same command continues.
//
// The search is laid out further down, before Main.
#include <mpi.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "compare/compare_options.h"
#include "compare/engine_select.h"
#include "compare/file_compare.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/exit_codes.h"
#include "platform/output_plan.h"
#include "platform/parallel.h"
#include "platform/stop_signals.h"
#include "search/search_job.h"
#include "search/search_options.h"
#include "sets/checkpoint.h"
#include "sets/library_set.h"
#include "sets/set_compare.h"

namespace tavrin::mpi {

namespace {

enum Tag : int {
  kTagReady = 1,   // worker -> 0: ready for work
  kTagAssign = 2,  // 0 -> worker: int64 {first block, last block}, {-1, -1} = stop
  kTagHead = 3,    // worker -> 0: int64 {block, first, count, error kind, engine code, culprit,
                   //              message bytes}
  kTagText = 4,    // worker -> 0: the error message
  kTagTc = 5,      // worker -> 0: count floats
  kTagIndex = 6,   // worker -> 0: count int32
};

// Ctrl-C, SIGTERM and SIGHUP stop the comparison as they stop `tavrin compare` (a second signal
// ends the process at once); set in Main.
const StopOnSignals* g_stop = nullptr;

const std::atomic<bool>& Cancel() {
  return g_stop->Flag();
}

// SIGTERM: the launcher is ending the job (a rank died, or it was cancelled).
bool LauncherStopping() {
  return g_stop->Signal() == SIGTERM;
}

// Quiet on ranks other than 0, which would repeat rank 0's notes and refusals.
class NullSink : public MessageSink {
 public:
  using MessageSink::Message;
  void Message(const UserMessage&) override {}
};

struct Rank {
  int rank = 0;
  int size = 1;
  int local_size = 1;
};

// The testing aid for a rank that dies: TAVRIN_MPI_TEST_KILL=RANK:GROUPS makes that rank kill
// itself (SIGKILL, no clean-up) when it is handed its GROUPS-th group of blocks.
struct KillAfter {
  int rank = -1;
  long groups = 0;
};

KillAfter ReadKillAfter() {
  KillAfter kill;
  const std::string value = EnvironmentValue("TAVRIN_MPI_TEST_KILL");
  const std::size_t colon = value.find(':');
  if (colon != std::string::npos) {
    kill.rank = std::atoi(value.substr(0, colon).c_str());
    kill.groups = std::atol(value.substr(colon + 1).c_str());
  }
  return kill;
}

void SendOutcome(const GroupOutcome& outcome) {
  if (!outcome.status.ok()) {
    const std::string& text = outcome.status.message;
    const std::int64_t head[7] = {-1,
                                  0,
                                  0,
                                  static_cast<std::int64_t>(outcome.status.kind),
                                  CodeNumber(outcome.engine_code),
                                  static_cast<std::int64_t>(outcome.culprit),
                                  static_cast<std::int64_t>(text.size())};
    MPI_Send(head, 7, MPI_INT64_T, 0, kTagHead, MPI_COMM_WORLD);
    MPI_Send(text.data(), static_cast<int>(text.size()), MPI_CHAR, 0, kTagText, MPI_COMM_WORLD);
    return;
  }
  for (const BlockResult& r : outcome.results) {
    const auto n = static_cast<std::int64_t>(r.best_tc.size());
    const std::int64_t head[7] = {static_cast<std::int64_t>(r.block), r.first, n, 0, 0, 0, 0};
    MPI_Send(head, 7, MPI_INT64_T, 0, kTagHead, MPI_COMM_WORLD);
    MPI_Send(r.best_tc.data(), static_cast<int>(n), MPI_FLOAT, 0, kTagTc, MPI_COMM_WORLD);
    MPI_Send(r.best_index.data(), static_cast<int>(n), MPI_INT32_T, 0, kTagIndex, MPI_COMM_WORLD);
  }
}

// Waits for `request` without spinning: a blocking MPI call polls at full speed, and a rank
// that waits (for its next block, or for the others to finish) would take a core from the
// ranks computing on the same machine.
void WaitPolitely(MPI_Request& request) {
  int done = 0;
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    MPI_Test(&request, &done, MPI_STATUS_IGNORE);
    if (done) return;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
  }
}

// Ranks other than 0: ask, compute, send, until told to stop.
void WorkerLoop(SetWorker& worker, const Rank& me) {
  const KillAfter kill = ReadKillAfter();
  long received = 0;
  std::atomic<std::int32_t> progress{0};
  for (;;) {
    const int ready = 0;
    MPI_Send(&ready, 1, MPI_INT, 0, kTagReady, MPI_COMM_WORLD);
    std::int64_t range[2];
    MPI_Request request;
    MPI_Irecv(range, 2, MPI_INT64_T, 0, kTagAssign, MPI_COMM_WORLD, &request);
    WaitPolitely(request);
    if (range[0] < 0) return;
    if (me.rank == kill.rank && ++received >= kill.groups) ::raise(SIGKILL);
    const BlockRange group{static_cast<std::size_t>(range[0]), static_cast<std::size_t>(range[1])};
    SendOutcome(worker.Compute(group, &Cancel(), &progress));
  }
}

// Rank 0's share of the work and the folding of every rank's results.
class Coordinator {
 public:
  Coordinator(const Rank& me, std::vector<BlockRange> groups, SetWorker& worker,
              ResultAssembler& assembler)
      : m_me(me),
        m_groups(groups.begin(), groups.end()),
        m_worker(worker),
        m_assembler(assembler) {}

  // Runs until every group is done or the run failed; the outcome's status says which.
  SetRunOutcome Run(std::atomic<std::int32_t>& blocks_done) {
    std::thread local([this] { LocalWork(); });
    int stopped_workers = 0;
    while (stopped_workers < m_me.size - 1 || !m_local_done.load()) {
      if (LauncherStopping()) break;
      bool busy = DrainLocal();
      int flag = 0;
      MPI_Status status;
      MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &flag, &status);
      if (flag) {
        busy = true;
        if (status.MPI_TAG == kTagReady) {
          int ready = 0;
          MPI_Recv(&ready, 1, MPI_INT, status.MPI_SOURCE, kTagReady, MPI_COMM_WORLD,
                   MPI_STATUS_IGNORE);
          const std::optional<BlockRange> group = Next();
          const std::int64_t range[2] = {group ? static_cast<std::int64_t>(group->first) : -1,
                                         group ? static_cast<std::int64_t>(group->last) : -1};
          if (!group) ++stopped_workers;
          MPI_Send(range, 2, MPI_INT64_T, status.MPI_SOURCE, kTagAssign, MPI_COMM_WORLD);
        } else if (status.MPI_TAG == kTagHead) {
          ReceiveResult(status.MPI_SOURCE);
        }
      }
      if (Cancel().load())
        Fail(Status::Error(ErrorKind::kCancelled, "the comparison was cancelled"));
      blocks_done.store(static_cast<std::int32_t>(m_assembler.BlocksDone()));
      if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (LauncherStopping()) {
      // The launcher is ending every rank: leave no output behind, and go.
      m_assembler.Abort();
      Fail(Status::Error(ErrorKind::kCancelled, "stopped"));
      local.detach();
      return Outcome();
    }
    local.join();
    DrainLocal();
    return Outcome();
  }

 private:
  std::optional<BlockRange> Next() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_failed || m_groups.empty()) return std::nullopt;
    const BlockRange group = m_groups.front();
    m_groups.pop_front();
    return group;
  }

  void Fail(Status status, CompareCode engine_code = CompareCode::kOk,
            Culprit culprit = Culprit::kNone) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_failed) return;
    m_failed = true;
    m_outcome.status = std::move(status);
    m_outcome.engine_code = engine_code;
    m_outcome.culprit = culprit;
  }

  void LocalWork() {
    std::atomic<std::int32_t> progress{0};
    while (const std::optional<BlockRange> group = Next()) {
      GroupOutcome outcome = m_worker.Compute(*group, &Cancel(), &progress);
      std::lock_guard<std::mutex> lock(m_local_mutex);
      m_local_results.push_back(std::move(outcome));
    }
    m_local_done.store(true);
  }

  bool DrainLocal() {
    std::deque<GroupOutcome> results;
    {
      std::lock_guard<std::mutex> lock(m_local_mutex);
      results.swap(m_local_results);
    }
    for (GroupOutcome& outcome : results) {
      if (!outcome.status.ok()) {
        Fail(outcome.status, outcome.engine_code, outcome.culprit);
        continue;
      }
      for (BlockResult& r : outcome.results) Accept(std::move(r));
    }
    return !results.empty();
  }

  void Accept(BlockResult result) {
    if (Failed()) return;
    const Status status = m_assembler.Accept(std::move(result));
    if (!status.ok()) Fail(status);
  }

  bool Failed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failed;
  }

  void ReceiveResult(int source) {
    std::int64_t head[7];
    MPI_Recv(head, 7, MPI_INT64_T, source, kTagHead, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    if (head[0] < 0) {
      std::string text(static_cast<std::size_t>(head[6]), '\0');
      MPI_Recv(text.data(), static_cast<int>(text.size()), MPI_CHAR, source, kTagText,
               MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      Fail(Status::Error(static_cast<ErrorKind>(head[3]),
                         "rank " + std::to_string(source) + ": " + text),
           static_cast<CompareCode>(head[4]), static_cast<Culprit>(head[5]));
      return;
    }
    BlockResult r;
    r.block = static_cast<std::size_t>(head[0]);
    r.first = head[1];
    r.best_tc.resize(static_cast<std::size_t>(head[2]));
    r.best_index.resize(r.best_tc.size());
    MPI_Recv(r.best_tc.data(), static_cast<int>(head[2]), MPI_FLOAT, source, kTagTc, MPI_COMM_WORLD,
             MPI_STATUS_IGNORE);
    MPI_Recv(r.best_index.data(), static_cast<int>(head[2]), MPI_INT32_T, source, kTagIndex,
             MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    Accept(std::move(r));
  }

  SetRunOutcome Outcome() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_outcome;
  }

  const Rank& m_me;
  std::deque<BlockRange> m_groups;
  SetWorker& m_worker;
  ResultAssembler& m_assembler;
  std::mutex m_mutex;  // m_groups, m_failed, m_outcome
  bool m_failed = false;
  SetRunOutcome m_outcome;
  std::mutex m_local_mutex;
  std::deque<GroupOutcome> m_local_results;
  std::atomic<bool> m_local_done{false};
};

// Every rank returns the same exit code, so the launcher reports it.
int Agree(int code) {
  MPI_Request request;
  MPI_Ibcast(&code, 1, MPI_INT, 0, MPI_COMM_WORLD, &request);
  WaitPolitely(request);
  return code;
}

// The exit code of a job that ended with `status`: 128 + the signal when one stopped it.
int ExitCodeOf(const Status& status) {
  if (status.kind == ErrorKind::kCancelled && g_stop->ExitCode() != 0) return g_stop->ExitCode();
  return ExitCodeFor(status.kind);
}

int RunCompare(const FileCompareRequest& given, const Rank& me) {
  ConsoleSink console;
  NullSink quiet;
  MessageSink& sink = me.rank == 0 ? static_cast<MessageSink&>(console) : quiet;

  FileCompareRequest request = given;
  // The cores of a machine are shared by the ranks on it.
  if (request.threads == 0) request.threads = std::max(1, HardwareThreads() / me.local_size);
  EngineSelection selection =
      SelectEngine(EngineOptionsFor(request.engine, request.threads, ReadEnvironmentSettings()),
                   QueryCudaDevice());
  if (Agree(selection.engine ? 0 : ExitCodeFor(ErrorKind::kUnavailable)) != 0) {
    if (me.rank == 0) sink.Message("", "tavrin-mpi compare: " + selection.error);
    return ExitCodeFor(ErrorKind::kUnavailable);
  }
  const Result<std::uint64_t> memory = MemoryBudget(request, me.local_size, sink);
  const int budget_code = memory.ok() ? 0 : ExitCodeFor(memory.status().kind);
  if (Agree(budget_code) != 0) return budget_code;

  // Only rank 0 looks at the outputs; the others would only probe the same folders.
  FileCompareRequest checked = request;
  if (me.rank != 0) {
    checked.outputs = CompareOutputs{};
    checked.checkpoint_dir.clear();
  }
  PreparedSetCompare prepared;
  const Status ready = PrepareSetCompare(checked, *selection.engine, memory.value(),
                                         me.rank == 0 ? sink : quiet, prepared);
  const int refused = Agree(ExitCodeFor(ready.kind));
  if (refused != 0) return refused;

  // Every rank starts asking for work at once, so the first blocks spread over all of them.
  MPI_Barrier(MPI_COMM_WORLD);
  // Worker ranks: their own messages (a shard that does not load there) name the file too.
  if (me.rank != 0) {
    SetWorker worker(*selection.engine, prepared.input, prepared.plan, console);
    WorkerLoop(worker, me);
    return Agree(0);
  }

  const auto start = std::chrono::steady_clock::now();
  SetRunOutcome outcome;
  outcome.blocks = prepared.plan.blocks.size();
  outcome.chunks = prepared.plan.chunks.size();
  Result<std::unique_ptr<Checkpoint>> checkpoint = OpenCheckpoint(request, prepared, sink);
  Status status = checkpoint.status();
  std::vector<bool> done(prepared.plan.blocks.size(), false);
  Checkpoint* kept = checkpoint.ok() ? checkpoint.value().get() : nullptr;
  if (kept != nullptr) {
    done = kept->DoneBlocks();
    outcome.blocks_resumed = kept->DoneCount();
  }
  ResultAssembler assembler(prepared.plan, kept, sink);
  if (status.ok()) {
    status = assembler.OpenMatches(
        request.outputs.matches_path.empty() ? "" : OutputPath(request.outputs.matches_path),
        prepared.names.get());
  }
  std::vector<BlockRange> groups;
  if (status.ok()) groups = GroupBlocks(prepared.plan, done);

  SetWorker worker(*selection.engine, prepared.input, prepared.plan, sink);
  Coordinator coordinator(me, status.ok() ? groups : std::vector<BlockRange>{}, worker, assembler);
  std::atomic<std::int32_t> blocks_done{0};
  ProgressBar bar("Comparing", blocks_done, static_cast<std::int32_t>(prepared.plan.blocks.size()),
                  "");
  SetRunOutcome run = coordinator.Run(blocks_done);
  bar.Stop();
  if (LauncherStopping()) {
    sink.Message(
        "",
        "tavrin-mpi: the job was stopped (a rank was lost, or it was cancelled); "
        "no output was written" +
            std::string(request.checkpoint_dir.empty()
                            ? ""
                            : "; the same command continues from " + request.checkpoint_dir));
    std::fflush(stderr);
    ::_exit(g_stop->ExitCode());
  }
  if (!status.ok()) {
    run.status = status;
  } else if (run.status.ok()) {
    run.status = assembler.Finish();
  } else {
    assembler.Abort();
  }
  outcome.status = run.status;
  outcome.engine_code = run.engine_code;
  outcome.culprit = run.culprit;
  outcome.hist = assembler.Hist();
  outcome.skipped = worker.Skipped();
  outcome.elapsed_ms =
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
  const std::string detail = selection.engine->Detail() + ", " + std::to_string(me.size) +
                             (me.size == 1 ? " rank" : " ranks");
  const Status finished =
      FinishSetCompare(request, prepared, outcome, selection, detail, sink, &Cancel());
  return Agree(ExitCodeOf(finished));
}

// ---- tavrin-mpi search ----------------------------------------------------------------------
//
// Rank 0 runs the search job of `tavrin search` itself (checks, loading, the TSV and its order,
// the report), so its output is that command's to the byte; only the engine it is given is
// different: it cuts each block of candidates into pieces, hands them to the ranks in turn and
// passes their neighbours on in candidate order. Every other rank holds both libraries whole
// and searches the pieces it is sent.

enum SearchTag : int {
  kTagTask = 11,      // 0 -> worker: int64 {candidate first, count, reference first, reference
                      //  count, k, has threshold, threshold bits, exclude self}; count < 0 = stop
  kTagRowsHead = 12,  // worker -> 0: int64 {CompareCode, pairs, message bytes}
  kTagRowsText = 13,
  kTagRowsOffsets = 14,
  kTagRowsReference = 15,
  kTagRowsTc = 16,
};

// Candidates per piece: a few blocks of the engine's own, so a piece keeps every core of its
// rank busy, and enough pieces that the ranks share a block of candidates.
constexpr std::int64_t kSearchPiece = 2048;

struct SearchTask {
  std::int64_t candidate_first = 0;
  std::int64_t count = 0;
  std::int64_t reference_first = 0;
  std::int64_t reference_count = 0;
  SearchQuery query;
  bool exclude_self = false;
};

// A piece's neighbours as one block, or why there are none.
struct PieceRows {
  CompareResult result;
  NeighbourBlock rows;
};

// The engine's blocks of one piece joined into one.
PieceRows SearchPiece(ComparisonEngine& engine, const CompareRequest& request,
                      const SearchQuery& query) {
  PieceRows out;
  out.rows.first = request.candidate_offset;
  out.rows.offsets.assign(1, 0);
  out.result = engine.SearchBlock(request, query, [&out](NeighbourBlock&& block) {
    const std::uint64_t base = out.rows.reference.size();
    for (std::size_t r = 1; r < block.offsets.size(); ++r) {
      out.rows.offsets.push_back(base + block.offsets[r]);
    }
    out.rows.reference.insert(out.rows.reference.end(), block.reference.begin(),
                              block.reference.end());
    out.rows.tc.insert(out.rows.tc.end(), block.tc.begin(), block.tc.end());
    return true;
  });
  return out;
}

// Compounds [first, first + count) of `lib` (laid out for `role`) as a library of their own, in
// fresh arrays with the alignment the kernels load them with.
FingerprintLibrary SliceOf(const FingerprintLibrary& lib, LibraryRole role, std::int64_t first,
                           std::int64_t count) {
  FingerprintLibrary out;
  SetLibraryShape(out, role, static_cast<std::int32_t>(count), lib.nDim);
  out.nFormat = lib.nFormat;
  out.pMagArray = AllocateZeroedInt32(static_cast<std::size_t>(out.nPaddedCount));
  out.pMatrix = AllocateZeroedInt32(out.MatrixEntries());
  if (!out.pMagArray || !out.pMatrix) throw std::bad_alloc();
  std::copy_n(lib.pMagArray.get() + first, count, out.pMagArray.get());
  if (role == ROLE_CANDIDATE) {
    std::copy_n(lib.pMatrix.get() + first * lib.nPaddedDim, count * lib.nPaddedDim,
                out.pMatrix.get());
    return out;
  }
  for (std::int32_t w = 0; w < lib.nPaddedDim; ++w) {
    std::copy_n(lib.pMatrix.get() + static_cast<std::int64_t>(w) * lib.nPaddedCount + first, count,
                out.pMatrix.get() + static_cast<std::int64_t>(w) * out.nPaddedCount);
  }
  return out;
}

void SendPiece(const PieceRows& piece) {
  const std::string& text = piece.result.message;
  const std::int64_t head[3] = {CodeNumber(piece.result.code),
                                static_cast<std::int64_t>(piece.rows.reference.size()),
                                static_cast<std::int64_t>(text.size())};
  MPI_Send(head, 3, MPI_INT64_T, 0, kTagRowsHead, MPI_COMM_WORLD);
  if (piece.result.code != CompareCode::kOk) {
    MPI_Send(text.data(), static_cast<int>(text.size()), MPI_CHAR, 0, kTagRowsText, MPI_COMM_WORLD);
    return;
  }
  MPI_Send(piece.rows.offsets.data(), static_cast<int>(piece.rows.offsets.size()), MPI_UINT64_T, 0,
           kTagRowsOffsets, MPI_COMM_WORLD);
  MPI_Send(piece.rows.reference.data(), static_cast<int>(head[1]), MPI_INT32_T, 0,
           kTagRowsReference, MPI_COMM_WORLD);
  MPI_Send(piece.rows.tc.data(), static_cast<int>(head[1]), MPI_FLOAT, 0, kTagRowsTc,
           MPI_COMM_WORLD);
}

PieceRows ReceivePiece(int source, const SearchTask& task) {
  PieceRows piece;
  std::int64_t head[3];
  MPI_Recv(head, 3, MPI_INT64_T, source, kTagRowsHead, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  piece.result.code = static_cast<CompareCode>(head[0]);
  if (piece.result.code != CompareCode::kOk) {
    std::string text(static_cast<std::size_t>(head[2]), '\0');
    MPI_Recv(text.data(), static_cast<int>(text.size()), MPI_CHAR, source, kTagRowsText,
             MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    piece.result.message = "rank " + std::to_string(source) + ": " + text;
    return piece;
  }
  piece.rows.first = task.candidate_first;
  piece.rows.offsets.resize(static_cast<std::size_t>(task.count) + 1);
  piece.rows.reference.resize(static_cast<std::size_t>(head[1]));
  piece.rows.tc.resize(static_cast<std::size_t>(head[1]));
  MPI_Recv(piece.rows.offsets.data(), static_cast<int>(piece.rows.offsets.size()), MPI_UINT64_T,
           source, kTagRowsOffsets, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  MPI_Recv(piece.rows.reference.data(), static_cast<int>(head[1]), MPI_INT32_T, source,
           kTagRowsReference, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  MPI_Recv(piece.rows.tc.data(), static_cast<int>(head[1]), MPI_FLOAT, source, kTagRowsTc,
           MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  return piece;
}

void SendTask(int rank, const SearchTask& task) {
  std::int32_t bits = 0;
  std::memcpy(&bits, &task.query.threshold, sizeof bits);
  const std::int64_t message[8] = {task.candidate_first,
                                   task.count,
                                   task.reference_first,
                                   task.reference_count,
                                   task.query.k,
                                   task.query.has_threshold ? 1 : 0,
                                   bits,
                                   task.exclude_self ? 1 : 0};
  MPI_Send(message, 8, MPI_INT64_T, rank, kTagTask, MPI_COMM_WORLD);
}

// The search engine rank 0's search job runs on: the pieces of every block, in turn, to rank
// 0 (the host engine in this process) and the others; their rows go on in candidate order.
class RanksSearchEngine final : public ComparisonEngine {
 public:
  RanksSearchEngine(std::unique_ptr<ComparisonEngine> host, const Rank& me)
      : m_host(std::move(host)), m_me(me) {}

  std::string Name() const override { return m_host->Name(); }
  std::string Detail() const override {
    return m_host->Detail() + ", " + std::to_string(m_me.size) +
           (m_me.size == 1 ? " rank" : " ranks");
  }
  std::string Kernel() const override { return m_host->Kernel(); }
  int Threads() const override { return m_host->Threads(); }
  bool SupportsSearch() const override { return m_host->SupportsSearch(); }
  std::shared_ptr<const PreparedReference> Prepare(const FingerprintLibrary& reference,
                                                   int threads) override {
    return m_host->Prepare(reference, threads);
  }

 protected:
  CompareResult CompareChecked(const CompareRequest& request) override {
    return m_host->CompareBlock(request);
  }

  CompareResult SearchChecked(const CompareRequest& request, const SearchQuery& query,
                              const NeighbourSink& sink) override {
    std::vector<std::pair<int, SearchTask>> pieces;
    for (std::int64_t first = 0; first < request.candidate.nCount; first += kSearchPiece) {
      SearchTask task;
      task.candidate_first = request.candidate_offset + first;
      task.count = std::min<std::int64_t>(kSearchPiece, request.candidate.nCount - first);
      task.reference_first = request.reference_offset;
      task.reference_count = request.reference.nCount;
      task.query = query;
      task.exclude_self = request.exclude_self;
      // Turns carry on from block to block, so small blocks (one shard each) spread too.
      const int rank = static_cast<int>(m_turn++ % static_cast<std::uint64_t>(m_me.size));
      if (rank != 0) SendTask(rank, task);
      pieces.emplace_back(rank, task);
    }
    CompareResult out;
    out.code = CompareCode::kOk;
    // Every piece sent out is taken back, whatever happens, so no rank is left waiting.
    for (const auto& [rank, task] : pieces) {
      const bool stopped = out.code != CompareCode::kOk;
      PieceRows piece;
      if (rank != 0) {
        piece = ReceivePiece(rank, task);
      } else if (stopped) {
        continue;
      } else {
        CompareRequest part = request;
        part.candidate_offset = task.candidate_first;
        part.progress = nullptr;
        try {
          part.candidate = SliceOf(request.candidate, ROLE_CANDIDATE,
                                   task.candidate_first - request.candidate_offset, task.count);
          piece = SearchPiece(*m_host, part, query);
        } catch (const std::bad_alloc&) {
          piece.result.code = CompareCode::kOutOfMemory;
          piece.result.message = "out of memory for a piece of candidates";
        }
      }
      if (stopped) continue;
      if (piece.result.code != CompareCode::kOk) {
        out.code = piece.result.code;
        out.message = piece.result.message;
        continue;
      }
      for (std::string& note : piece.result.notes) out.notes.push_back(std::move(note));
      if (!sink(std::move(piece.rows))) {
        out.code = CompareCode::kSinkStopped;
        continue;
      }
      if (request.progress != nullptr) {
        request.progress->store(static_cast<std::int32_t>(
            (task.candidate_first + task.count + kCandidateBatch - 1) / kCandidateBatch));
      }
      if (request.cancel != nullptr && request.cancel->load()) out.code = CompareCode::kCancelled;
    }
    return out;
  }

 private:
  std::unique_ptr<ComparisonEngine> m_host;
  const Rank& m_me;
  std::uint64_t m_turn = 0;
};

// One piece on a rank other than 0, from its whole copies of both libraries.
PieceRows SearchOnWorker(ComparisonEngine& engine, const FingerprintLibrary& reference,
                         const FingerprintLibrary& candidate,
                         const std::shared_ptr<const PreparedReference>& prepared,
                         const SearchTask& task, int threads) {
  try {
    CompareRequest part;
    // Rank 0 takes a reference too large for its memory budget in chunks.
    const bool whole = task.reference_first == 0 && task.reference_count == reference.nCount;
    part.reference =
        whole ? reference
              : SliceOf(reference, ROLE_REFERENCE, task.reference_first, task.reference_count);
    part.prepared = whole ? prepared : nullptr;
    part.candidate = SliceOf(candidate, ROLE_CANDIDATE, task.candidate_first, task.count);
    part.reference_offset = task.reference_first;
    part.candidate_offset = task.candidate_first;
    part.exclude_self = task.exclude_self;
    part.threads = threads;
    part.cancel = &Cancel();
    return SearchPiece(engine, part, task.query);
  } catch (const std::bad_alloc&) {
    PieceRows piece;
    piece.result.code = CompareCode::kOutOfMemory;
    piece.result.message =
        "out of memory for a piece of " + std::to_string(task.count) + " candidates";
    return piece;
  }
}

// Ranks other than 0: both libraries whole, then the pieces they are sent, until told to stop.
void SearchWorker(const SearchRequest& request, ComparisonEngine& engine, MessageSink& sink) {
  FingerprintLibrary reference;
  FingerprintLibrary candidate;
  LibrarySet reference_set;
  LibrarySet candidate_set;
  Status loaded = OpenLibrarySet(request.reference_path, reference_set);
  if (loaded.ok()) loaded = OpenLibrarySet(request.candidate_path, candidate_set);
  const std::uint32_t format =
      loaded.ok() ? SetComparisonFormat(request.format, reference_set, candidate_set) : 0;
  if (loaded.ok()) {
    loaded = LoadLibrarySetShardsAs(reference_set, 0, reference_set.shards.size(), format,
                                    ROLE_REFERENCE, reference, sink, request.threads);
  }
  if (loaded.ok()) {
    loaded = LoadLibrarySetShardsAs(candidate_set, 0, candidate_set.shards.size(), format,
                                    ROLE_CANDIDATE, candidate, sink, request.threads);
  }
  std::shared_ptr<const PreparedReference> prepared;
  if (loaded.ok()) prepared = engine.Prepare(reference, request.threads);
  for (;;) {
    std::int64_t message[8];
    MPI_Request pending;
    MPI_Irecv(message, 8, MPI_INT64_T, 0, kTagTask, MPI_COMM_WORLD, &pending);
    WaitPolitely(pending);
    if (message[1] < 0) return;
    SearchTask task;
    task.candidate_first = message[0];
    task.count = message[1];
    task.reference_first = message[2];
    task.reference_count = message[3];
    task.query.k = static_cast<std::int32_t>(message[4]);
    task.query.has_threshold = message[5] != 0;
    const auto bits = static_cast<std::int32_t>(message[6]);
    std::memcpy(&task.query.threshold, &bits, sizeof bits);
    task.exclude_self = message[7] != 0;
    PieceRows piece;
    if (!loaded.ok()) {
      piece.result.code = CompareCode::kBadLibrary;
      piece.result.message = "the libraries did not load here: " + loaded.message;
    } else {
      piece = SearchOnWorker(engine, reference, candidate, prepared, task, request.threads);
    }
    SendPiece(piece);
  }
}

int RunSearch(const SearchRequest& given, const Rank& me) {
  ConsoleSink console;
  NullSink quiet;
  SearchRequest request = given;
  // The cores of a machine are shared by the ranks on it.
  if (request.threads == 0) request.threads = std::max(1, HardwareThreads() / me.local_size);
  EngineSelection selection =
      SelectEngine(EngineOptionsFor(request.engine, request.threads, ReadEnvironmentSettings()),
                   QueryCudaDevice());
  const bool searches = selection.engine && selection.engine->SupportsSearch();
  if (Agree(searches ? 0 : ExitCodeFor(ErrorKind::kUnavailable)) != 0) {
    if (me.rank == 0) {
      const Status refused = selection.engine
                                 ? CheckSearchEngine(selection, "tavrin-mpi search", console)
                                 : Status::Error(ErrorKind::kUnavailable, selection.error);
      if (!selection.engine) console.Message("", "tavrin-mpi search: " + selection.error);
      return ExitCodeFor(refused.kind);
    }
    return ExitCodeFor(ErrorKind::kUnavailable);
  }
  if (me.rank != 0) {
    SearchWorker(request, *selection.engine, quiet);
    return Agree(0);
  }
  EngineSelection ranks = std::move(selection);
  ranks.engine = std::make_unique<RanksSearchEngine>(std::move(ranks.engine), me);
  FileCompareControl control;
  control.cancel = &Cancel();
  control.show_progress = [](const std::atomic<std::int32_t>& progress, std::int32_t total) {
    return std::make_shared<ProgressBar>("Searching", progress, total, "");
  };
  const Status status = RunFileSearch(request, ranks, console, control);
  // Every piece was taken back; the workers wait for their stop.
  const std::int64_t stop[8] = {0, -1, 0, 0, 0, 0, 0, 0};
  for (int rank = 1; rank < me.size; ++rank) {
    MPI_Send(stop, 8, MPI_INT64_T, rank, kTagTask, MPI_COMM_WORLD);
  }
  return Agree(ExitCodeOf(status));
}

}  // namespace

int Main(int argc, char** argv) {
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  Rank me;
  MPI_Comm_rank(MPI_COMM_WORLD, &me.rank);
  MPI_Comm_size(MPI_COMM_WORLD, &me.size);
  MPI_Comm local;
  MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &local);
  MPI_Comm_size(local, &me.local_size);
  MPI_Comm_free(&local);

  const StopOnSignals stop;
  g_stop = &stop;

  CLI::App app{"tavrin-mpi: tavrin compare and tavrin search on many processes"};
  app.set_version_flag("--version", "tavrin-mpi 0.8");
  app.require_subcommand(1);
  FileCompareRequest options;
  CLI::App* cmd = app.add_subcommand(
      "compare", "tavrin compare on every rank of the job: same options, same outputs");
  AddCompareOptions(cmd, options);
  SearchRequest search;
  CLI::App* search_cmd = app.add_subcommand(
      "search", "tavrin search on every rank of the job: same options, the same TSV");
  AddSearchOptions(search_cmd, search);
  int code = 0;
  try {
    app.parse(argc, argv);
    code = search_cmd->parsed() ? RunSearch(search, me) : RunCompare(options, me);
  } catch (const CLI::ParseError& e) {
    // Every rank parses the same arguments; one says what is wrong.
    code = me.rank == 0 ? app.exit(e) : e.get_exit_code();
  }
  MPI_Finalize();
  g_stop = nullptr;
  return code;
}

}  // namespace tavrin::mpi

int main(int argc, char** argv) {
  return tavrin::mpi::Main(argc, argv);
}
