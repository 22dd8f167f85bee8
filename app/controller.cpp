#include "app/controller.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "app/export.h"
#include "app/panel.h"
#include "app/tooltip.h"
#include "compare/compare_checks.h"
#include "compare/compare_job.h"
#include "compare/report.h"
#include "platform/texts.h"

namespace tavrin {

namespace {

// The two strips a timer tick repaints in the status view: the job line and the progress bar.
Rect JobLineStrip(int width) {
  return {15, 195, width, 215};
}
Rect ProgressStrip(int width) {
  return {0, 225, width, 240};
}

// Hands each message to a function: a box now, or one posted to the window by a worker.
class CallbackSink : public MessageSink {
 public:
  using MessageSink::Message;
  explicit CallbackSink(std::function<void(const UserMessage&)> on_message)
      : m_on_message(std::move(on_message)) {}
  void Message(const UserMessage& message) override { m_on_message(message); }

 private:
  std::function<void(const UserMessage&)> m_on_message;
};

// The folder of a chosen path, where the next dialog of its kind opens.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

std::string BoxDetail(const UserMessage& message) {
  if (message.reason.empty()) return message.file;
  if (message.file.empty()) return message.reason;
  return message.file + ": " + message.reason;
}

TavrinController::TavrinController(CTavrinDlg& dlg, UiServices& ui, CoreServices core)
    : m_dlg(dlg), m_ui(ui), m_core(std::move(core)) {}

TavrinController::~TavrinController() {
  m_cancel = true;
  WaitForJobs();
}

void TavrinController::OnInitDialog() {
  // The device is queried once; the band and the engine choice share the answer.
  const DeviceInfo device = m_core.query_device ? m_core.query_device() : DeviceInfo{};
  m_dlg.m_nDeviceCount = device.Ready()                            ? device.count
                         : device.state == CudaDeviceState::kError ? -1
                                                                   : 0;
  std::memset(m_dlg.m_szDeviceName, 0, sizeof m_dlg.m_szDeviceName);
  if (device.Ready())
    device.name.copy(m_dlg.m_szDeviceName,
                     std::min(device.name.size(), sizeof m_dlg.m_szDeviceName - 1));
  m_dlg.m_nGlobalMem = device.Ready() ? device.global_mem : 0;
  m_dlg.m_nClockRate = device.Ready() ? device.clock_rate_khz : 0;
  m_dlg.m_nMultiProcessors = device.Ready() ? device.multi_processors : 0;
  m_dlg.m_strHostEngine.clear();
  if (m_core.make_engine) {
    EngineSelection selection = m_core.make_engine(device);
    m_engine = std::move(selection.engine);
    if (!m_engine) m_dlg.m_strHostEngine = "No engine to compare with: " + selection.error;
  }
  if (m_engine && m_engine->Name() != "cuda") {
    m_dlg.m_strHostEngine = "Comparing on the CPU: host engine, " + m_engine->Detail();
  }
}

// Nothing new starts once the window is closing.
bool TavrinController::OnUpdateIndex() const {
  return !m_dlg.m_bIndexing && !m_dlg.m_bStopping;
}

bool TavrinController::OnUpdateLoad() const {
  return !m_dlg.m_bLoading && !m_dlg.m_bStopping;
}

bool TavrinController::OnUpdateCompare() const {
  return !m_dlg.m_bComparing && m_engine && !m_dlg.m_bStopping;
}

bool TavrinController::OnUpdateExport() const {
  return m_dlg.m_nHistMax >= 1 && m_dlg.m_nHistTotal >= 1;
}

bool TavrinController::IsItemEnabled(int id) const {
  switch (id) {
    case ID_SPARSE_INDEX_REFERENCE:
    case ID_SPARSE_INDEX_CANDIDATE:
    case ID_COMPRESSED_INDEX_REFERENCE:
    case ID_COMPRESSED_INDEX_CANDIDATE:
      return OnUpdateIndex();
    case ID_SPARSE_LOAD_REFERENCE:
    case ID_SPARSE_LOAD_CANDIDATE:
    case ID_COMPRESSED_LOAD_REFERENCE:
    case ID_COMPRESSED_LOAD_CANDIDATE:
      return OnUpdateLoad();
    case ID_SPARSE_COMPARE:
    case ID_COMPRESSED_COMPARE:
      return OnUpdateCompare();
    case ID_EXPORT:
      return OnUpdateExport();
    default:
      return true;
  }
}

bool TavrinController::IsItemChecked(int id) const {
  if (id == ID_SHOW_STATUS) return m_dlg.m_bStatusChecked;
  if (id == ID_SHOW_HISTOGRAM) return m_dlg.m_bHistogramChecked;
  return false;
}

void TavrinController::OnCommand(int id) {
  if (!IsItemEnabled(id)) return;
  switch (id) {
    case ID_SPARSE_INDEX_REFERENCE:
      return IndexCommand(false, true);
    case ID_SPARSE_INDEX_CANDIDATE:
      return IndexCommand(false, false);
    case ID_COMPRESSED_INDEX_REFERENCE:
      return IndexCommand(true, true);
    case ID_COMPRESSED_INDEX_CANDIDATE:
      return IndexCommand(true, false);
    case ID_SPARSE_LOAD_REFERENCE:
      return LoadCommand(SPA_MAGIC, ROLE_REFERENCE, id);
    case ID_SPARSE_LOAD_CANDIDATE:
      return LoadCommand(SPA_MAGIC, ROLE_CANDIDATE, id);
    case ID_COMPRESSED_LOAD_REFERENCE:
      return LoadCommand(IFP_MAGIC, ROLE_REFERENCE, id);
    case ID_COMPRESSED_LOAD_CANDIDATE:
      return LoadCommand(IFP_MAGIC, ROLE_CANDIDATE, id);
    case ID_SPARSE_COMPARE:
      return CompareDatabase(SPA_MAGIC);
    case ID_COMPRESSED_COMPARE:
      return CompareDatabase(IFP_MAGIC);
    case ID_SHOW_STATUS:
      return OnShowStatus();
    case ID_SHOW_HISTOGRAM:
      return OnShowHistogram();
    case ID_EXPORT:
      return OnExport();
    case ID_ABOUT:
      ++m_modal_depth;
      m_ui.ShowAbout();
      return EndModal();
    default:
      return;
  }
}

void TavrinController::RepaintAll() {
  // A full repaint wipes the tooltip band.
  m_dlg.m_strTooltip.clear();
  m_ui.Invalidate(std::nullopt, true);
  m_ui.UpdateWindow();
}

void TavrinController::RepaintJobArea() {
  m_ui.Invalidate(m_dlg.m_nView == VIEW_HISTOGRAM ? HistogramJobStrip(kClientWidth)
                                                  : JobBand(kClientWidth, kClientHeight),
                  true);
  m_ui.UpdateWindow();
}

void TavrinController::SettleJobState() {
  // The panel shows the job still running when the other kind ends.
  m_dlg.m_nJobState =
      m_dlg.m_bComparing ? JOB_COMPARING : (m_dlg.m_bIndexing ? JOB_INDEXING : JOB_IDLE);
}

bool TavrinController::AnyJob() const {
  return m_dlg.m_bIndexing || m_dlg.m_bComparing || m_dlg.m_bLoading;
}

void TavrinController::StartWorker(std::function<void()> body) {
  ReapFinishedWorkers();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([body = std::move(body), done] {
    body();
    done->store(true);
  });
  m_workers.push_back({std::move(thread), done});
}

void TavrinController::ReapFinishedWorkers() {
  for (auto it = m_workers.begin(); it != m_workers.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = m_workers.erase(it);
    } else {
      ++it;
    }
  }
}

bool TavrinController::JobsRunning() const {
  for (const auto& worker : m_workers) {
    if (!worker.done->load()) return true;
  }
  return false;
}

void TavrinController::WaitForJobs() {
  for (auto& worker : m_workers) worker.thread.join();
  m_workers.clear();
}

// --- Modal windows and message boxes ------------------------------------------------------

std::optional<std::string> TavrinController::AskForFile(const FileDialogRequest& request,
                                                        FileFamily family) {
  ++m_modal_depth;
  std::optional<std::string> path = m_ui.FileDialog(request, m_folders[family]);
  EndModal();
  if (path) m_folders[family] = FolderOf(*path);
  return path;
}

bool TavrinController::Ask(const std::string& question) {
  ++m_modal_depth;
  const bool yes = m_ui.AskYesNo(question);
  EndModal();
  return yes;
}

void TavrinController::EndModal() {
  --m_modal_depth;
  // Boxes that came meanwhile are shown once the command that opened this window is done.
  if (m_modal_depth == 0 && !m_boxes.empty()) m_ui.PostToWindow([this] { ShowQueuedBoxes(); });
}

void TavrinController::ShowBox(const std::string& text, const std::string& detail) {
  m_boxes.push_back({text, detail});
  ShowQueuedBoxes();
}

void TavrinController::ShowQueuedBoxes() {
  // A box's own event loop runs posted work, which may ask for more boxes: they queue up
  // behind it instead of opening on top.
  while (m_modal_depth == 0 && !m_boxes.empty()) {
    const PendingBox box = std::move(m_boxes.front());
    m_boxes.pop_front();
    ++m_modal_depth;
    m_ui.MessageBox(box.text, box.detail);
    --m_modal_depth;
  }
  CloseIfStopped();
}

// --- Index commands -----------------------------------------------------------------------

void TavrinController::IndexCommand(bool compressed, bool reference) {
  if (!OnUpdateIndex()) return;
  const auto input = AskForFile({false, "txt", "*.txt", kUnityFilter}, FileFamily::kUnityText);
  if (!input) return;
  m_dlg.m_strInputPath = *input;
  const auto output =
      AskForFile(compressed ? FileDialogRequest{true, "ifp", "*.ifp", kCompressedFilter}
                            : FileDialogRequest{true, "spa", "*.spa", kSparseFilter},
                 FileFamily::kLibrary);
  if (!output) return;
  m_dlg.m_strOutputPath = *output;

  m_dlg.m_bIndexing = true;
  m_dlg.m_nJobState = JOB_INDEXING;
  // Until the reader's first block the bar starts empty, not at the last job's value.
  m_dlg.m_nIndexProgress = 0;
  m_dlg.m_nIndexWriteProgress = 0;
  RepaintAll();
  m_dlg.m_bIndexAsReference = reference;

  // The worker gets its own copy of the job: a later command may rewrite the record's paths.
  IndexRequest request;
  request.input = m_dlg.m_strInputPath;
  request.output = m_dlg.m_strOutputPath;
  request.format = compressed ? IFP_MAGIC : SPA_MAGIC;
  request.role = reference ? ROLE_REFERENCE : ROLE_CANDIDATE;
  // An input without a fingerprint gives a library of 0 compounds and says why.
  request.refuse_empty = false;
  request.cancel = &m_cancel;
  request.progress = &m_dlg.m_nIndexProgress;
  request.write_progress = &m_dlg.m_nIndexWriteProgress;
  StartWorker([this, index = m_core.index, request] {
    m_ui.SetTimer(kIndexTimerId, kTimerPeriodMs);
    CallbackSink sink([this](const UserMessage& message) {
      m_ui.PostToWindow([this, message] { ShowBox(message.text, BoxDetail(message)); });
    });
    const bool stopped = index && index(request, sink).status.kind == ErrorKind::kCancelled;
    m_ui.PostToWindow([this, stopped] { OnIndexFinished(stopped); });
    m_ui.KillTimer(kIndexTimerId);
  });
}

void TavrinController::OnIndexFinished(bool stopped) {
  // Whatever the indexer's outcome: it has told the user about failures itself. A stopped
  // job finished nothing; the window is closing then.
  if (!stopped) m_dlg.m_strStatus = kIndexFinishedText;
  m_dlg.m_bIndexing = false;
  SettleJobState();
  RepaintAll();
  CloseIfStopped();
}

// --- Load commands ------------------------------------------------------------------------

void TavrinController::LoadCommand(std::uint32_t magic, LibraryRole role, int command_id) {
  if (!OnUpdateLoad()) return;
  FileDialogRequest request;
  if (magic == SPA_MAGIC) {
    request = {false, "spa", "*.spa",
               command_id == ID_SPARSE_LOAD_CANDIDATE ? kSparseCandidateFilter : kSparseFilter};
  } else {
    request = {false, "ifp", "*.ifp", kCompressedFilter};
  }
  const auto path = AskForFile(request, FileFamily::kLibrary);
  if (!path || !m_core.load) return;

  // The loader works on a copy of the record: it fails and clears exactly as it would in
  // place, and the window takes the result over when the load ends. A running comparison
  // holds its own references to the arrays, so replacing them never pulls memory from under
  // it.
  const FingerprintLibrary& lib = role == ROLE_REFERENCE ? m_dlg.m_RefLib : m_dlg.m_CandLib;
  auto loading = std::make_shared<FingerprintLibrary>(lib);
  m_dlg.m_bLoading = true;
  m_ui.SetBusy(true);
  RepaintJobArea();
  StartWorker([this, loading, load = m_core.load, path = *path, magic, role] {
    CollectingSink messages;
    const LoadOutcome outcome = load(path, magic, role, *loading, messages);
    m_ui.PostToWindow([this, loading, role, outcome, list = messages.Messages()] {
      OnLoadFinished(role, *loading, outcome, list);
    });
  });
}

void TavrinController::OnLoadFinished(LibraryRole role, const FingerprintLibrary& loaded,
                                      LoadOutcome outcome,
                                      const std::vector<UserMessage>& messages) {
  (role == ROLE_REFERENCE ? m_dlg.m_RefLib : m_dlg.m_CandLib) = loaded;
  m_dlg.m_bLoading = false;
  m_ui.SetBusy(false);
  // In the loader's order: its messages, then the repaint.
  for (const UserMessage& message : messages) ShowBox(message.text, BoxDetail(message));
  // A file that could not be opened changed nothing but the job line.
  if (RepaintAfter(outcome)) {
    RepaintAll();
  } else {
    RepaintJobArea();
  }
  CloseIfStopped();
}

// --- Compare commands ---------------------------------------------------------------------

void TavrinController::CompareDatabase(std::uint32_t magic) {
  // The pipeline never runs twice at once, whatever order the jobs started in.
  if (!OnUpdateCompare()) return;
  // The job holds its own references to both libraries: a Load during the job replaces the
  // window's records, never the arrays the engine reads.
  CompareJobInput input;
  input.reference = m_dlg.m_RefLib;
  input.candidate = m_dlg.m_CandLib;
  input.format = magic;
  const CompareReadiness ready = CompareJob(*m_engine, input).Check();
  if (ready.refusal != CompareRefusal::kNone) {
    ShowBox(ready.text, "");
    return;
  }
  const bool self = ready.potentially_identical && Ask(kSelfComparisonQuestion);
  input.exclude_self = self;
  // Same shape is all the question looks at; a Yes on different fingerprints would drop
  // real matches.
  if (self) {
    const CompareReadiness checked = CompareJob(*m_engine, input).Check();
    if (checked.refusal != CompareRefusal::kNone) {
      ShowBox(checked.text, "");
      return;
    }
  }

  const FingerprintLibrary& ref = input.reference;
  const FingerprintLibrary& cand = input.candidate;
  m_dlg.m_bComparing = true;
  m_dlg.m_nJobState = JOB_COMPARING;
  m_dlg.m_CompareJob = {ref.nCount, ref.nPaddedCount, cand.nCount, cand.nPaddedCount};
  RepaintAll();
  m_dlg.m_bSelfComparison = self ? 1 : 0;

  auto job = std::make_shared<CompareJob>(*m_engine, std::move(input));
  const CompareJobInfo info = m_dlg.m_CompareJob;
  StartWorker([this, job, info] {
    CompareControl control;
    control.cancel = &m_cancel;
    control.progress = &m_dlg.m_nProgress;
    control.tick = [this] { return m_ui.TickCount(); };
    control.on_start = [this](std::uint32_t start) {
      m_ui.SetTimer(kCompareTimerId, kTimerPeriodMs);
      m_dlg.m_dwStartTick = start;
    };
    auto outcome = std::make_shared<CompareOutcome>(job->Run(control));
    m_dlg.m_dwEndTick = outcome->end_tick;
    m_dlg.m_nJobResult = CodeNumber(outcome->result.code);
    m_ui.PostToWindow([this, outcome, info] { OnCompareFinished(*outcome, info); });
    m_ui.KillTimer(kCompareTimerId);
  });
}

void TavrinController::OnCompareFinished(const CompareOutcome& outcome, const CompareJobInfo& job) {
  if (outcome.Done()) {
    m_dlg.m_Hist = outcome.result.hist;
    const HistTotals totals = TotalHistogram(m_dlg.m_Hist);
    m_dlg.m_nHistTotal = totals.total;
    m_dlg.m_nHistMax = totals.max;
    OnShowHistogram();
    // From the record's time stamps, which the completion reads when it runs.
    const std::uint32_t elapsed = m_dlg.m_dwEndTick.load() - m_dlg.m_dwStartTick.load();
    m_dlg.m_strStatus =
        StatusLine(elapsed, ThroughputKiloTcPerSec(job.ref_count, job.cand_count, elapsed));
    // E.g. a kernel that failed its start-up check and was replaced: the results are right,
    // but the user should hear why the run was slower than usual.
    for (const std::string& note : outcome.result.notes) ShowBox(note, {});
  } else if (outcome.status.kind != ErrorKind::kCancelled) {
    ShowBox(outcome.status.message, outcome.result.message);
  }
  m_dlg.m_bComparing = false;
  SettleJobState();
  RepaintAll();
  CloseIfStopped();
}

// --- Views, export, timer, tooltip, paint, close ------------------------------------------

void TavrinController::OnShowStatus() {
  ShowView(VIEW_STATUS);
}

void TavrinController::OnShowHistogram() {
  ShowView(VIEW_HISTOGRAM);
}

void TavrinController::ShowView(std::int32_t view) {
  const bool histogram = view == VIEW_HISTOGRAM;
  m_ui.CheckMenuItem(histogram ? ID_SHOW_HISTOGRAM : ID_SHOW_STATUS, true);
  m_ui.CheckMenuItem(histogram ? ID_SHOW_STATUS : ID_SHOW_HISTOGRAM, false);
  m_dlg.m_bHistogramChecked = histogram;
  m_dlg.m_bStatusChecked = !histogram;
  m_dlg.m_nView = view;
  RepaintAll();
}

void TavrinController::OnExport() {
  if (!OnUpdateExport()) return;
  const auto path = AskForFile(ExportDialogRequest(), FileFamily::kExport);
  if (!path) return;
  CallbackSink sink(
      [this](const UserMessage& message) { ShowBox(message.text, BoxDetail(message)); });
  ExportHistogram(m_dlg, *path, sink);
}

void TavrinController::OnTimer(int /*id*/, int width) {
  if (m_dlg.m_nView == VIEW_HISTOGRAM) {
    // The histogram view shows the work under way in its top strip.
    m_ui.Invalidate(HistogramJobStrip(width), true);
  } else {
    m_ui.Invalidate(JobLineStrip(width), true);
    // The bar only grows during a job: its strip needs no erasing.
    m_ui.Invalidate(ProgressStrip(width), false);
  }
  m_ui.UpdateWindow();
}

void TavrinController::OnMouseMove(int x, int y, int width, int height) {
  std::string text = TooltipText(m_dlg, height, x, y);
  if (text.empty()) return;
  m_dlg.m_strTooltip = std::move(text);
  m_ui.Invalidate(TooltipBand(width), true);
  m_ui.UpdateWindow();
}

void TavrinController::OnPaint(Canvas& canvas, int width, int height) {
  PaintPanel(m_dlg, canvas, width, height, m_ui.TickCount());
}

bool TavrinController::OnClose() {
  if (m_dlg.m_bStopping) {
    // Asked already: the window closes by itself once the jobs have ended.
    if (AnyJob()) return false;
    WaitForJobs();
    return true;
  }
  if (!JobsRunning()) return true;
  if (!Ask(kCloseDuringJobQuestion)) return false;
  if (!AnyJob()) {
    // Every job ended while the question was up.
    WaitForJobs();
    return true;
  }
  m_cancel = true;
  m_dlg.m_bStopping = true;
  RepaintAll();
  return false;
}

void TavrinController::CloseIfStopped() {
  if (!m_dlg.m_bStopping || m_close_requested || AnyJob()) return;
  if (m_modal_depth > 0 || !m_boxes.empty()) return;
  m_close_requested = true;
  m_ui.CloseWindow();
}

}  // namespace tavrin
