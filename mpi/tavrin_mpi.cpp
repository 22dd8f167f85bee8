// tavrin-mpi compare REFERENCE CANDIDATE [the options of tavrin compare]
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
#include "sets/checkpoint.h"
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

  CLI::App app{"tavrin-mpi: the comparison of tavrin compare on many processes"};
  app.set_version_flag("--version", "tavrin-mpi 0.8");
  app.require_subcommand(1);
  FileCompareRequest options;
  CLI::App* cmd = app.add_subcommand(
      "compare", "tavrin compare on every rank of the job: same options, same outputs");
  AddCompareOptions(cmd, options);
  int code = 0;
  try {
    app.parse(argc, argv);
    code = RunCompare(options, me);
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
