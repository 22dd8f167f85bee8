#include "app/controller.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "compare/compare_checks.h"
#include "fakes.h"
#include "library/library_format.h"
#include "tests/support/library_record.h"

namespace tavrin {
namespace {

using testing::FakeEngine;
using testing::FakeUi;
using testing::Gate;

const std::vector<int> kAllItems = {ID_SPARSE_INDEX_REFERENCE,
                                    ID_SPARSE_INDEX_CANDIDATE,
                                    ID_SPARSE_LOAD_REFERENCE,
                                    ID_SPARSE_LOAD_CANDIDATE,
                                    ID_SPARSE_COMPARE,
                                    ID_COMPRESSED_INDEX_REFERENCE,
                                    ID_COMPRESSED_INDEX_CANDIDATE,
                                    ID_COMPRESSED_LOAD_REFERENCE,
                                    ID_COMPRESSED_LOAD_CANDIDATE,
                                    ID_COMPRESSED_COMPARE,
                                    ID_SHOW_STATUS,
                                    ID_SHOW_HISTOGRAM,
                                    ID_EXPORT,
                                    ID_ABOUT};
const std::set<int> kIndexItems = {ID_SPARSE_INDEX_REFERENCE, ID_SPARSE_INDEX_CANDIDATE,
                                   ID_COMPRESSED_INDEX_REFERENCE, ID_COMPRESSED_INDEX_CANDIDATE};
const std::set<int> kCompareItems = {ID_SPARSE_COMPARE, ID_COMPRESSED_COMPARE};

FingerprintLibrary Lib(int count, int dim, std::uint32_t format, LibraryRole role) {
  return ZeroedLibrary(format, role, count, dim);
}

struct IndexCall {
  bool reference = false;
  std::string input;
  std::string output;
  bool compressed = false;
  bool refuse_empty = true;
};

// The controller over a fake window and a fake core whose indexer and engine can be held at
// a gate, so that jobs overlap exactly as a test needs.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(1); }

  void Make(int device_count, bool with_engine = true) {
    m_controller.reset();
    CoreServices core;
    core.index = [this](const IndexRequest& request, MessageSink& sink) {
      {
        std::lock_guard lock(m_index_mutex);
        m_index_calls.push_back({request.role == ROLE_REFERENCE, request.input, request.output,
                                 request.format == IFP_MAGIC, request.refuse_empty});
      }
      *request.progress = 37;
      for (const UserMessage& message : m_index_messages) sink.Message(message);
      IndexOutcome result;
      // A gated indexer stops when told to, as the real one does between blocks.
      if (m_index_gate) {
        m_index_gate->Arrive();
        if (!m_index_gate->Wait(request.cancel)) {
          result.status = Status::Error(ErrorKind::kCancelled, "stopped");
          return result;
        }
      }
      if (!m_index_messages.empty()) result.status = Status::Error(ErrorKind::kIo, "failed");
      return result;
    };
    core.load = [this](const std::string& path, std::uint32_t magic, LibraryRole role,
                       FingerprintLibrary& lib, MessageSink& sink) {
      m_loads.push_back({path, magic, role});
      if (m_load_gate) {
        m_load_gate->Arrive();
        m_load_gate->Wait(nullptr);
      }
      if (m_load_outcome == LoadOutcome::kOpenFailed) {
        sink.Message(path, "cannot open indexed fingerprint");
        return m_load_outcome;
      }
      for (const std::string& text : m_load_messages) sink.Message(path, text);
      lib = m_next_library;
      return m_load_outcome;
    };
    core.query_device = [device_count] {
      DeviceInfo device;
      device.state = device_count >= 1   ? CudaDeviceState::kReady
                     : device_count == 0 ? CudaDeviceState::kNoDevice
                                         : CudaDeviceState::kError;
      if (device_count >= 1) {
        device.count = device_count;
        device.name = "Fake GPU";
        device.global_mem = std::size_t{512} << 20;
        device.clock_rate_khz = 1500000;
        device.multi_processors = 4;
      }
      return device;
    };
    core.make_engine = [this, with_engine](const DeviceInfo&) {
      EngineSelection selection;
      if (!with_engine) {
        selection.error = "none built";
        return selection;
      }
      auto engine = std::make_unique<FakeEngine>();
      m_engine = engine.get();
      selection.engine = std::move(engine);
      return selection;
    };
    m_controller = std::make_unique<TavrinController>(m_dlg, m_ui, std::move(core));
    m_controller->OnInitDialog();
  }

  void LoadLibraries(int ref_count, int cand_count, std::uint32_t format = SPA_MAGIC,
                     int dim = 31) {
    m_dlg.m_RefLib = Lib(ref_count, dim, format, ROLE_REFERENCE);
    m_dlg.m_CandLib = Lib(cand_count, dim, format, ROLE_CANDIDATE);
  }

  // Starts a sparse compare job (answering No to a self-comparison question).
  void StartCompare() {
    m_ui.replies.push_back(false);
    m_controller->OnCommand(ID_SPARSE_COMPARE);
    m_ui.replies.clear();
  }
  void StartIndex(int id = ID_SPARSE_INDEX_REFERENCE) {
    m_ui.answers.push_back("in.txt");
    m_ui.answers.push_back("out.spa");
    m_controller->OnCommand(id);
  }
  // Lets every worker finish and runs what they posted to the window.
  void Finish() {
    m_controller->WaitForJobs();
    m_ui.RunPosted();
  }
  std::set<int> Enabled() const {
    std::set<int> enabled;
    for (int id : kAllItems) {
      if (m_controller->IsItemEnabled(id)) enabled.insert(id);
    }
    return enabled;
  }

  struct LoadCall {
    std::string path;
    std::uint32_t magic;
    LibraryRole role;
  };

  CTavrinDlg m_dlg;
  FakeUi m_ui;
  std::unique_ptr<TavrinController> m_controller;
  FakeEngine* m_engine = nullptr;
  std::mutex m_index_mutex;
  std::vector<IndexCall> m_index_calls;
  std::vector<UserMessage> m_index_messages;
  Gate* m_index_gate = nullptr;
  std::vector<LoadCall> m_loads;
  Gate* m_load_gate = nullptr;
  std::vector<std::string> m_load_messages;
  LoadOutcome m_load_outcome = LoadOutcome::kLoaded;
  FingerprintLibrary m_next_library;
};

// --- Enabling rules, per state -----------------------------------------------------------

struct EnablingCase {
  std::string name;
  int device_count = 1;
  bool with_engine = true;
  bool indexing = false;
  bool comparing = false;
  bool histogram = false;
  std::set<int> greyed;
};

class EnablingTest : public ControllerTest, public ::testing::WithParamInterface<EnablingCase> {};

TEST_P(EnablingTest, GreysExactlyTheItemsOfItsState) {
  const EnablingCase& c = GetParam();
  Make(c.device_count, c.with_engine);
  Gate index_gate;
  Gate compare_gate;
  if (c.histogram) {
    LoadLibraries(100, 50);
    m_engine->result.code = CompareCode::kOk;
    m_engine->result.hist[10] = 50;
    StartCompare();
    Finish();
  }
  if (c.indexing) {
    m_index_gate = &index_gate;
    StartIndex();
  }
  if (c.comparing) {
    LoadLibraries(100, 50);
    m_engine->gate = &compare_gate;
    StartCompare();
  }
  std::set<int> expected(kAllItems.begin(), kAllItems.end());
  for (int id : c.greyed) expected.erase(id);
  EXPECT_EQ(Enabled(), expected);
  index_gate.Open();
  compare_gate.Open();
  Finish();
}

std::set<int> Union(std::set<int> a, const std::set<int>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    States, EnablingTest,
    ::testing::Values(
        EnablingCase{"FreshWithDeviceGreysOnlyExport", 1, true, false, false, false, {ID_EXPORT}},
        EnablingCase{
            "NoDeviceStillComparesOnTheHostEngine", 0, true, false, false, false, {ID_EXPORT}},
        EnablingCase{"NoEngineAtAllGreysCompare", 0, false, false, false, false,
                     Union(kCompareItems, {ID_EXPORT})},
        EnablingCase{"IndexingGreysTheFourIndexItems", 1, true, true, false, false,
                     Union(kIndexItems, {ID_EXPORT})},
        EnablingCase{"ComparingGreysBothCompareItems", 1, true, false, true, false,
                     Union(kCompareItems, {ID_EXPORT})},
        EnablingCase{"BothJobsGreyIndexAndCompare", 1, true, true, true, false,
                     Union(Union(kIndexItems, kCompareItems), {ID_EXPORT})},
        EnablingCase{"AHistogramEnablesExport", 1, true, false, false, true, {}},
        EnablingCase{"ExportStaysEnabledDuringAJob", 1, true, true, true, true,
                     Union(kIndexItems, kCompareItems)}),
    [](const ::testing::TestParamInfo<EnablingCase>& param_info) { return param_info.param.name; });

// --- Device query and engine --------------------------------------------------------------

TEST_F(ControllerTest, DeviceFoundAtStartFillsTheDeviceMembers) {
  EXPECT_EQ(m_dlg.m_nDeviceCount, 1);
  EXPECT_STREQ(m_dlg.m_szDeviceName, "Fake GPU");
  EXPECT_EQ(m_dlg.m_nGlobalMem, std::size_t{512} << 20);
  EXPECT_EQ(m_dlg.m_nClockRate, 1500000);
  EXPECT_EQ(m_dlg.m_nMultiProcessors, 4);
}

TEST_F(ControllerTest, HostEngineIsNamedUnderTheDeviceBand) {
  Make(0);
  EXPECT_EQ(m_dlg.m_nDeviceCount, 0);
  EXPECT_EQ(m_dlg.m_strHostEngine, "Comparing on the CPU: host engine, scalar, 1 thread");
}

TEST_F(ControllerTest, NoEngineSaysWhy) {
  Make(-1, false);
  EXPECT_EQ(m_dlg.m_nDeviceCount, -1);
  EXPECT_EQ(m_dlg.m_strHostEngine, "No engine to compare with: none built");
}

// --- Index commands -----------------------------------------------------------------------

struct IndexCase {
  std::string name;
  int id;
  bool compressed;
  bool reference;
  FileDialogRequest save;
};

class IndexCommandTest : public ControllerTest, public ::testing::WithParamInterface<IndexCase> {};

TEST_P(IndexCommandTest, AsksForBothFilesAndRunsTheIndexerOnAWorker) {
  const IndexCase& c = GetParam();
  m_ui.answers.push_back("/data/unity.txt");
  m_ui.answers.push_back("/data/lib.out");
  m_controller->OnCommand(c.id);

  ASSERT_EQ(m_ui.dialogs.size(), 2u);
  EXPECT_EQ(m_ui.dialogs[0],
            (FileDialogRequest{false, "txt", "*.txt",
                               "Unity Fingerprint Files (*.txt)|*.txt|All Files (*.*)|*.*||"}));
  EXPECT_EQ(m_ui.dialogs[1], c.save);
  EXPECT_EQ(m_dlg.m_strInputPath, "/data/unity.txt");
  EXPECT_EQ(m_dlg.m_strOutputPath, "/data/lib.out");
  EXPECT_EQ(m_dlg.m_bIndexAsReference, c.reference);
  EXPECT_TRUE(m_ui.FullRepaintSince(0)) << "the panel shows the job before the worker runs";
  m_controller->WaitForJobs();
  EXPECT_EQ(m_dlg.m_nJobState.load(), JOB_INDEXING) << "idle only once the window hears of it";
  m_ui.RunPosted();

  ASSERT_EQ(m_index_calls.size(), 1u);
  EXPECT_EQ(m_index_calls[0].compressed, c.compressed);
  EXPECT_EQ(m_index_calls[0].reference, c.reference);
  EXPECT_EQ(m_index_calls[0].input, "/data/unity.txt");
  EXPECT_EQ(m_index_calls[0].output, "/data/lib.out");
  // The window writes a library of 0 compounds for an input without fingerprints.
  EXPECT_FALSE(m_index_calls[0].refuse_empty);
  EXPECT_EQ(m_ui.TimerEvents(), (std::vector<std::string>{"set 101 50", "kill 101"}));
  EXPECT_EQ(m_dlg.m_nJobState.load(), JOB_IDLE);
  EXPECT_EQ(m_dlg.m_strStatus, "Unity Fingerprint Conversion is finished.");
}

const FileDialogRequest kSparseSave{
    true, "spa", "*.spa", "Indexed Sparse Array Files (*.spa)|*.spa|All Files (*.*)|*.*||"};
const FileDialogRequest kCompressedSave{
    true, "ifp", "*.ifp",
    "Indexed Compressed Fingerprint Files (*.ifp)|*.ifp|All Files (*.*)|*.*||"};

INSTANTIATE_TEST_SUITE_P(
    Commands, IndexCommandTest,
    ::testing::Values(
        IndexCase{"SparseReference", ID_SPARSE_INDEX_REFERENCE, false, true, kSparseSave},
        IndexCase{"SparseCandidate", ID_SPARSE_INDEX_CANDIDATE, false, false, kSparseSave},
        IndexCase{"CompressedReference", ID_COMPRESSED_INDEX_REFERENCE, true, true,
                  kCompressedSave},
        IndexCase{"CompressedCandidate", ID_COMPRESSED_INDEX_CANDIDATE, true, false,
                  kCompressedSave}),
    [](const ::testing::TestParamInfo<IndexCase>& param_info) { return param_info.param.name; });

TEST_F(ControllerTest, CancellingTheFirstIndexDialogChangesNothing) {
  m_dlg.m_strInputPath = "before";
  m_controller->OnCommand(ID_SPARSE_INDEX_REFERENCE);
  EXPECT_EQ(m_ui.dialogs.size(), 1u);
  EXPECT_EQ(m_dlg.m_strInputPath, "before");
  EXPECT_EQ(m_dlg.m_nJobState.load(), JOB_IDLE);
  EXPECT_TRUE(m_ui.invalidations.empty());
}

TEST_F(ControllerTest, CancellingTheSecondIndexDialogKeepsOnlyTheInputPath) {
  m_ui.answers.push_back("/data/unity.txt");
  m_controller->OnCommand(ID_COMPRESSED_INDEX_CANDIDATE);
  Finish();
  EXPECT_EQ(m_ui.dialogs.size(), 2u);
  EXPECT_EQ(m_dlg.m_strInputPath, "/data/unity.txt");
  EXPECT_EQ(m_dlg.m_strOutputPath, "");
  EXPECT_EQ(m_dlg.m_nJobState.load(), JOB_IDLE);
  EXPECT_TRUE(m_index_calls.empty());
}

TEST_F(ControllerTest, FailedIndexingShowsOneBoxWithTheReasonAndStillEndsFinished) {
  m_index_messages = {{"out.spa", "cannot open output file.", "No such file or directory"}};
  StartIndex();
  Finish();
  ASSERT_EQ(m_ui.boxes.size(), 1u);
  EXPECT_EQ(m_ui.boxes[0].text, "cannot open output file.");
  EXPECT_EQ(m_ui.boxes[0].detail, "out.spa: No such file or directory");
  EXPECT_EQ(m_dlg.m_strStatus, "Unity Fingerprint Conversion is finished.");
  EXPECT_EQ(m_dlg.m_nJobState.load(), JOB_IDLE);
}

struct DetailCase {
  std::string name;
  UserMessage message;
  std::string detail;
};

class BoxDetailTest : public ::testing::TestWithParam<DetailCase> {};

TEST_P(BoxDetailTest, NamesTheFileThenTheReason) {
  EXPECT_EQ(BoxDetail(GetParam().message), GetParam().detail);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, BoxDetailTest,
    ::testing::Values(
        DetailCase{"FileOnly", {"lib.spa", "cannot open indexed fingerprint", ""}, "lib.spa"},
        DetailCase{
            "FileAndReason", {"in.txt", "t", "Permission denied"}, "in.txt: Permission denied"},
        DetailCase{"ReasonOnly", {"", "t", "device lost"}, "device lost"},
        DetailCase{"Neither", {"", "t", ""}, ""}),
    [](const ::testing::TestParamInfo<DetailCase>& param_info) { return param_info.param.name; });

// A real box runs the window's event loop while it is up: what workers post meanwhile runs
// inside it. Their boxes must wait for it, not open on top of it.
TEST_F(ControllerTest, BoxesThatComeWhileOneIsUpFollowItInOrder) {
  m_ui.modal_loops = true;
  m_index_messages = {{"a.txt", "first", ""}, {"a.txt", "second", ""}, {"a.txt", "third", ""}};
  StartIndex();
  m_controller->WaitForJobs();
  m_ui.RunPosted();
  ASSERT_EQ(m_ui.boxes.size(), 3u);
  EXPECT_EQ(m_ui.boxes[0].text, "first");
  EXPECT_EQ(m_ui.boxes[1].text, "second");
  EXPECT_EQ(m_ui.boxes[2].text, "third");
  EXPECT_EQ(m_ui.max_modal_depth, 1) << "a box opened over another";
  EXPECT_EQ(m_dlg.m_nJobState.load(), JOB_IDLE);
}

TEST_F(ControllerTest, ABoxThatComesDuringAFileDialogWaitsUntilTheCommandIsDone) {
  m_ui.modal_loops = true;
  m_index_messages = {{"a.txt", "from the job", ""}};
  Gate gate;
  m_index_gate = &gate;
  StartIndex(ID_SPARSE_INDEX_REFERENCE);
  gate.AwaitArrival();  // its message is posted now
  // A load's file dialog runs the loop: the job's box must not open over it.
  m_ui.answers.push_back("/data/lib.spa");
  m_next_library = Lib(3, 31, SPA_MAGIC, ROLE_REFERENCE);
  m_controller->OnCommand(ID_SPARSE_LOAD_REFERENCE);
  EXPECT_EQ(m_ui.max_modal_depth, 1);
  gate.Open();
  Finish();
  ASSERT_EQ(m_ui.boxes.size(), 1u);
  EXPECT_EQ(m_ui.boxes[0].text, "from the job");
  EXPECT_EQ(m_ui.max_modal_depth, 1);
}

TEST_F(ControllerTest, IndexProgressStartsFromZeroNotFromTheLastJob) {
  m_dlg.m_nIndexProgress = 101;
  std::vector<int> seen_at_repaint;
  m_ui.on_update = [&] { seen_at_repaint.push_back(m_dlg.m_nIndexProgress.load()); };
  StartIndex();
  m_ui.on_update = nullptr;
  Finish();
  ASSERT_FALSE(seen_at_repaint.empty());
  EXPECT_EQ(seen_at_repaint.front(), 0);
}

// --- Load commands ------------------------------------------------------------------------

struct LoadCase {
  std::string name;
  int id;
  std::uint32_t magic;
  LibraryRole role;
  FileDialogRequest open;
};

class LoadCommandTest : public ControllerTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadCommandTest, AsksForTheFileAndLoadsItIntoItsRole) {
  const LoadCase& c = GetParam();
  m_next_library = Lib(20, 31, c.magic, c.role);
  m_ui.answers.push_back("/data/lib");
  m_controller->OnCommand(c.id);
  Finish();
  ASSERT_EQ(m_ui.dialogs.size(), 1u);
  EXPECT_EQ(m_ui.dialogs[0], c.open);
  ASSERT_EQ(m_loads.size(), 1u);
  EXPECT_EQ(m_loads[0].path, "/data/lib");
  EXPECT_EQ(m_loads[0].magic, c.magic);
  EXPECT_EQ(m_loads[0].role, c.role);
  const FingerprintLibrary& loaded = c.role == ROLE_REFERENCE ? m_dlg.m_RefLib : m_dlg.m_CandLib;
  const FingerprintLibrary& other = c.role == ROLE_REFERENCE ? m_dlg.m_CandLib : m_dlg.m_RefLib;
  EXPECT_EQ(loaded.nCount, 20);
  EXPECT_EQ(other.nCount, 0);
  EXPECT_TRUE(m_ui.FullRepaintSince(0));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, LoadCommandTest,
    ::testing::Values(
        LoadCase{"SparseReference",
                 ID_SPARSE_LOAD_REFERENCE,
                 SPA_MAGIC,
                 ROLE_REFERENCE,
                 {false, "spa", "*.spa",
                  "Indexed Sparse Array Files (*.spa)|*.spa|All Files (*.*)|*.*||"}},
        LoadCase{
            "SparseCandidate",
            ID_SPARSE_LOAD_CANDIDATE,
            SPA_MAGIC,
            ROLE_CANDIDATE,
            {false, "spa", "*.spa", "Indexed Sparse Array (*.spa)|*.spa|All Files (*.*)|*.*||"}},
        LoadCase{"CompressedReference",
                 ID_COMPRESSED_LOAD_REFERENCE,
                 IFP_MAGIC,
                 ROLE_REFERENCE,
                 {false, "ifp", "*.ifp",
                  "Indexed Compressed Fingerprint Files (*.ifp)|*.ifp|All Files (*.*)|*.*||"}},
        LoadCase{"CompressedCandidate",
                 ID_COMPRESSED_LOAD_CANDIDATE,
                 IFP_MAGIC,
                 ROLE_CANDIDATE,
                 {false, "ifp", "*.ifp",
                  "Indexed Compressed Fingerprint Files (*.ifp)|*.ifp|All Files (*.*)|*.*||"}}),
    [](const ::testing::TestParamInfo<LoadCase>& param_info) { return param_info.param.name; });

TEST_F(ControllerTest, CancelledLoadDoesNothing) {
  m_controller->OnCommand(ID_SPARSE_LOAD_REFERENCE);
  Finish();
  EXPECT_TRUE(m_loads.empty());
  EXPECT_TRUE(m_ui.boxes.empty());
  EXPECT_TRUE(m_ui.invalidations.empty());
  EXPECT_TRUE(m_ui.busy_changes.empty());
}

TEST_F(ControllerTest, UnopenableLibraryShowsTheMessageAndRepaintsOnlyTheJobLine) {
  m_dlg.m_CandLib = Lib(9, 31, SPA_MAGIC, ROLE_CANDIDATE);
  m_load_outcome = LoadOutcome::kOpenFailed;
  m_ui.answers.push_back("/gone.spa");
  m_controller->OnCommand(ID_SPARSE_LOAD_CANDIDATE);
  Finish();
  ASSERT_EQ(m_ui.boxes.size(), 1u);
  EXPECT_EQ(m_ui.boxes[0].text, "cannot open indexed fingerprint");
  EXPECT_EQ(m_ui.boxes[0].detail, "/gone.spa");
  EXPECT_EQ(m_dlg.m_CandLib.nCount, 9);
  EXPECT_FALSE(m_ui.FullRepaintSince(0)) << "the library band shows nothing new";
  ASSERT_FALSE(m_ui.invalidations.empty());
  EXPECT_EQ(m_ui.invalidations.back().rect, (Rect{0, 170, kClientWidth, kClientHeight - 10}));
}

// The loader runs on a worker: the window goes on painting, with a busy pointer and a
// "Loading..." job line, and greys the Load items until the load ends.
TEST_F(ControllerTest, LoadRunsOnAWorkerAndGreysTheLoadItemsUntilItEnds) {
  Gate gate;
  m_load_gate = &gate;
  m_next_library = Lib(20, 31, IFP_MAGIC, ROLE_REFERENCE);
  m_ui.answers.push_back("/data/big.ifp");
  m_controller->OnCommand(ID_COMPRESSED_LOAD_REFERENCE);
  gate.AwaitArrival();
  EXPECT_TRUE(m_dlg.m_bLoading);
  EXPECT_EQ(m_ui.busy_changes, std::vector<bool>{true});
  for (int id : {ID_SPARSE_LOAD_REFERENCE, ID_SPARSE_LOAD_CANDIDATE, ID_COMPRESSED_LOAD_REFERENCE,
                 ID_COMPRESSED_LOAD_CANDIDATE}) {
    EXPECT_FALSE(m_controller->IsItemEnabled(id)) << id;
  }
  EXPECT_TRUE(m_controller->IsItemEnabled(ID_SPARSE_INDEX_REFERENCE));
  m_controller->OnCommand(ID_SPARSE_LOAD_CANDIDATE);  // greyed: no dialog
  EXPECT_EQ(m_ui.dialogs.size(), 1u);
  EXPECT_EQ(m_dlg.m_RefLib.nCount, 0) << "the record changes when the load ends";

  gate.Open();
  Finish();
  EXPECT_EQ(m_dlg.m_RefLib.nCount, 20);
  EXPECT_FALSE(m_dlg.m_bLoading);
  EXPECT_EQ(m_ui.busy_changes, (std::vector<bool>{true, false}));
  EXPECT_TRUE(m_controller->IsItemEnabled(ID_SPARSE_LOAD_CANDIDATE));
  EXPECT_TRUE(m_ui.FullRepaintSince(0));
}

// The loader's messages keep its order of checks, each in a box of its own, and come before
// the repaint that shows the cleared library.
TEST_F(ControllerTest, RejectedLoadShowsItsMessagesInOrderThenRepaints) {
  m_dlg.m_RefLib = Lib(5, 31, SPA_MAGIC, ROLE_REFERENCE);
  m_load_messages = {"File format does not comply with the standard of the program!",
                     "File size is not correct. Please check the file format!"};
  m_load_outcome = LoadOutcome::kRejected;
  m_next_library = FingerprintLibrary{};
  std::vector<std::string> order;
  m_ui.on_update = [&] { order.push_back("repaint after " + std::to_string(m_ui.boxes.size())); };
  m_ui.answers.push_back("/data/other.ifp");
  m_controller->OnCommand(ID_SPARSE_LOAD_REFERENCE);
  Finish();
  ASSERT_EQ(m_ui.boxes.size(), 2u);
  EXPECT_EQ(m_ui.boxes[0].text, m_load_messages[0]);
  EXPECT_EQ(m_ui.boxes[1].text, m_load_messages[1]);
  EXPECT_EQ(m_ui.boxes[1].detail, "/data/other.ifp");
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.back(), "repaint after 2");
  EXPECT_EQ(m_dlg.m_RefLib.nCount, 0);
}

// --- File dialogs ------------------------------------------------------------------------

// Unity text files, library files (index outputs and loads) and exports each keep their own
// last folder, for this run only.
TEST_F(ControllerTest, FileDialogsOpenInTheLastFolderOfTheirKind) {
  m_ui.answers = {"/unity/in.txt", "/libs/out.spa"};
  m_controller->OnCommand(ID_SPARSE_INDEX_REFERENCE);
  Finish();
  m_ui.answers = {"/elsewhere/ref.ifp"};
  m_next_library = Lib(3, 31, IFP_MAGIC, ROLE_REFERENCE);
  m_controller->OnCommand(ID_COMPRESSED_LOAD_REFERENCE);
  Finish();
  m_dlg.m_nHistMax = m_dlg.m_nHistTotal = 1;
  m_ui.answers = {"/results/hist.txt"};
  m_controller->OnCommand(ID_EXPORT);
  m_ui.answers = {std::nullopt};
  m_controller->OnCommand(ID_COMPRESSED_INDEX_CANDIDATE);
  m_controller->OnCommand(ID_SPARSE_LOAD_CANDIDATE);
  m_controller->OnCommand(ID_EXPORT);
  Finish();

  EXPECT_EQ(m_ui.dialog_folders,
            (std::vector<std::string>{"", "", "/libs", "", "/unity", "/elsewhere", "/results"}));
}

TEST_F(ControllerTest, ExportAsksForATextFileAndACancelWritesNothing) {
  m_dlg.m_nHistMax = m_dlg.m_nHistTotal = 1;
  m_controller->OnCommand(ID_EXPORT);
  ASSERT_EQ(m_ui.dialogs.size(), 1u);
  EXPECT_EQ(m_ui.dialogs[0], (FileDialogRequest{true, "txt", "*.txt",
                                                "Text Files (*.txt)|*.txt|All Files (*.*)|*.*||"}));
  EXPECT_TRUE(m_ui.boxes.empty());
}

TEST_F(ControllerTest, AFailedExportShowsOneBoxNamingTheFile) {
  m_dlg.m_nHistMax = m_dlg.m_nHistTotal = 1;
  m_ui.answers = {"/no such folder/hist.txt"};
  m_controller->OnCommand(ID_EXPORT);
  ASSERT_EQ(m_ui.boxes.size(), 1u);
  EXPECT_EQ(m_ui.boxes[0].detail.rfind("/no such folder/hist.txt", 0), 0u) << m_ui.boxes[0].detail;
}

// --- Compare commands ---------------------------------------------------------------------

struct RefusalCase {
  std::string name;
  FingerprintLibrary ref;
  FingerprintLibrary cand;
  int id;
  std::string text;
};

class CompareRefusalTest : public ControllerTest,
                           public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CompareRefusalTest, RefusesWithItsMessageAndStartsNoJob) {
  const RefusalCase& c = GetParam();
  m_dlg.m_RefLib = c.ref;
  m_dlg.m_CandLib = c.cand;
  m_controller->OnCommand(c.id);
  ASSERT_EQ(m_ui.boxes.size(), 1u);
  EXPECT_EQ(m_ui.boxes[0].text, c.text);
  EXPECT_TRUE(m_ui.questions.empty());
  EXPECT_EQ(m_dlg.m_nJobState.load(), JOB_IDLE);
  EXPECT_TRUE(m_ui.invalidations.empty());
  Finish();
  EXPECT_TRUE(m_engine->Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, CompareRefusalTest,
    ::testing::Values(
        RefusalCase{"NothingLoaded", {}, {}, ID_SPARSE_COMPARE, kNotLoadedText},
        RefusalCase{"EmptyLibraryThatDidLoad", Lib(0, 0, SPA_MAGIC, ROLE_REFERENCE),
                    Lib(5, 31, SPA_MAGIC, ROLE_CANDIDATE), ID_SPARSE_COMPARE, kNotLoadedText},
        RefusalCase{"SparseReferenceWithCompressedCandidate", Lib(5, 31, SPA_MAGIC, ROLE_REFERENCE),
                    Lib(5, 31, IFP_MAGIC, ROLE_CANDIDATE), ID_SPARSE_COMPARE, kNotSparseText},
        RefusalCase{"SameMixUnderTheCompressedMenu", Lib(5, 31, SPA_MAGIC, ROLE_REFERENCE),
                    Lib(5, 31, IFP_MAGIC, ROLE_CANDIDATE), ID_COMPRESSED_COMPARE,
                    kNotCompressedText}),
    [](const ::testing::TestParamInfo<RefusalCase>& param_info) { return param_info.param.name; });

TEST_F(ControllerTest, AnEngineNoteIsShownInABoxAfterTheHistogram) {
  LoadLibraries(5, 4);
  m_engine->result.code = CompareCode::kOk;
  m_engine->result.hist[10] = 4;
  const std::string note =
      "the avx2 kernel gave wrong results in its start-up check; using the scalar kernel instead";
  m_engine->result.notes = {note};
  m_controller->OnCommand(ID_SPARSE_COMPARE);
  Finish();
  ASSERT_EQ(m_ui.boxes.size(), 1u);
  EXPECT_EQ(m_ui.boxes[0].text, note);
  EXPECT_EQ(m_dlg.m_nView, VIEW_HISTOGRAM);
}

struct SelfCase {
  std::string name;
  int ref_count;
  int ref_dim;
  int cand_count;
  int cand_dim;
  bool asked;
  bool reply;
  bool exclude_self;
  bool same_fingerprints = true;  // as when both were indexed from one Unity file
};

class SelfComparisonTest : public ControllerTest, public ::testing::WithParamInterface<SelfCase> {};

TEST_P(SelfComparisonTest, AsksOnlyWhenCountsAndDimensionsMatch) {
  const SelfCase& c = GetParam();
  m_dlg.m_RefLib = Lib(c.ref_count, c.ref_dim, SPA_MAGIC, ROLE_REFERENCE);
  m_dlg.m_CandLib = Lib(c.cand_count, c.cand_dim, SPA_MAGIC, ROLE_CANDIDATE);
  // What the loader stores: equal for the same fingerprints in the same order.
  m_dlg.m_RefLib.content_hash = 7;
  m_dlg.m_CandLib.content_hash = c.same_fingerprints ? 7 : 8;
  m_ui.replies.push_back(c.reply);
  m_controller->OnCommand(ID_SPARSE_COMPARE);
  Finish();
  EXPECT_EQ(m_ui.questions.size(), c.asked ? 1u : 0u);
  if (c.asked) {
    EXPECT_EQ(m_ui.questions[0], kSelfComparisonQuestion);
  }
  if (c.asked && c.reply && !c.same_fingerprints) {
    // The question looks at the shape only: a Yes on other fingerprints is told why it cannot
    // be, and nothing runs.
    ASSERT_EQ(m_ui.boxes.size(), 1u);
    EXPECT_EQ(m_ui.boxes[0].text, kDifferentContentsText);
    EXPECT_TRUE(m_engine->Requests().empty());
    EXPECT_EQ(m_dlg.m_nJobState.load(), JOB_IDLE);
    return;
  }
  for (const auto& box : m_ui.boxes) EXPECT_NE(box.text, kDifferentContentsText);
  ASSERT_EQ(m_engine->Requests().size(), 1u);
  EXPECT_EQ(m_engine->Requests()[0].exclude_self, c.exclude_self);
  EXPECT_EQ(m_dlg.m_bSelfComparison, c.exclude_self ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Identity, SelfComparisonTest,
    ::testing::Values(
        SelfCase{"SameCountAndDimYes", 300, 20, 300, 20, true, true, true},
        SelfCase{"SameCountAndDimNo", 300, 20, 300, 20, true, false, false},
        SelfCase{"SameCountOtherDim", 300, 20, 300, 21, false, true, false},
        SelfCase{"SameDimOtherCount", 300, 20, 299, 20, false, true, false},
        SelfCase{"YesOnOtherFingerprints", 300, 20, 300, 20, true, true, false, false},
        SelfCase{"NoOnOtherFingerprints", 300, 20, 300, 20, true, false, false, false}),
    [](const ::testing::TestParamInfo<SelfCase>& param_info) { return param_info.param.name; });

TEST_F(ControllerTest, SuccessfulCompareShowsTheHistogramTimeAndThroughput) {
  LoadLibraries(10000, 20000);
  m_engine->result.code = CompareCode::kOk;
  m_engine->result.hist[3] = 5;
  m_engine->result.hist[40] = 19995;
  m_ui.tick = 1000;
  m_controller->OnCommand(ID_SPARSE_COMPARE);
  m_controller->WaitForJobs();
  m_ui.tick = 13500;  // the window hears of it later; the time is the job's own
  m_dlg.m_dwEndTick = 13500;
  m_ui.RunPosted();

  const auto requests = m_engine->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].reference.nCount, 10000);
  EXPECT_EQ(requests[0].candidate.nCount, 20000);
  EXPECT_EQ(requests[0].progress, &m_dlg.m_nProgress);
  EXPECT_EQ(m_dlg.m_nHistMax, 19995);
  EXPECT_EQ(m_dlg.m_nHistTotal, 20000);
  EXPECT_EQ(m_dlg.m_Hist[40], 19995);
  EXPECT_EQ(m_dlg.m_nView, VIEW_HISTOGRAM);
  EXPECT_TRUE(m_controller->IsItemChecked(ID_SHOW_HISTOGRAM));
  EXPECT_FALSE(m_controller->IsItemChecked(ID_SHOW_STATUS));
  EXPECT_EQ(m_dlg.m_strStatus, "Calculation Time: 12.50 sec  Throughput: 16000 kilo Tc/sec");
  EXPECT_EQ(m_dlg.m_nJobState.load(), JOB_IDLE);
  EXPECT_EQ(m_dlg.m_nJobResult.load(), CodeNumber(CompareCode::kOk));
  EXPECT_EQ(m_ui.TimerEvents(), (std::vector<std::string>{"set 100 50", "kill 100"}));
  EXPECT_TRUE(m_ui.boxes.empty());
}

struct ThroughputCase {
  std::string name;
  int ref_count;
  int cand_count;
  std::uint32_t start;
  std::uint32_t end;
  std::string status;
};

class ThroughputTest : public ControllerTest,
                       public ::testing::WithParamInterface<ThroughputCase> {};

TEST_P(ThroughputTest, StatusLineUsesTheJobsCountsAndTicks) {
  const ThroughputCase& c = GetParam();
  LoadLibraries(c.ref_count, c.cand_count, SPA_MAGIC, 7);
  m_engine->result.code = CompareCode::kOk;
  m_engine->result.hist[0] = 1;
  m_ui.tick = c.start;
  StartCompare();
  m_controller->WaitForJobs();
  m_dlg.m_dwEndTick = c.end;
  m_ui.RunPosted();
  EXPECT_EQ(m_dlg.m_strStatus, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Completion, ThroughputTest,
    ::testing::Values(ThroughputCase{"ProductBeyond32Bits", 100000, 100000, 0, 20000,
                                     "Calculation Time: 20.00 sec  Throughput: 500000 kilo Tc/sec"},
                      ThroughputCase{"ZeroMillisecondsCountsAsOne", 100, 30, 5000, 5000,
                                     "Calculation Time: 0.00 sec  Throughput: 3000 kilo Tc/sec"},
                      ThroughputCase{"TickCounterWrap", 1000, 1000, 0xFFFFFF00u, 0x00000064u,
                                     "Calculation Time: 0.36 sec  Throughput: 2808 kilo Tc/sec"}),
    [](const ::testing::TestParamInfo<ThroughputCase>& param_info) {
      return param_info.param.name;
    });

TEST_F(ControllerTest, FailedCompareShowsTheCodeAndKeepsThePreviousResult) {
  LoadLibraries(100, 50);
  m_engine->result.code = CompareCode::kOk;
  m_engine->result.hist[10] = 50;
  StartCompare();
  Finish();
  m_controller->OnShowStatus();
  const std::string status = m_dlg.m_strStatus;

  m_engine->result = CompareResult{};
  m_engine->result.code = CompareCode::kAllocReferenceMatrix;
  m_engine->result.message = "device allocation failed";
  StartCompare();
  Finish();
  ASSERT_EQ(m_ui.boxes.size(), 1u);
  EXPECT_EQ(m_ui.boxes[0].text, "Error Occurs. Error code: 3");
  EXPECT_EQ(m_ui.boxes[0].detail, "device allocation failed");
  EXPECT_EQ(m_dlg.m_Hist[10], 50);
  EXPECT_EQ(m_dlg.m_nHistMax, 50);
  EXPECT_EQ(m_dlg.m_nHistTotal, 50);
  EXPECT_EQ(m_dlg.m_strStatus, status);
  EXPECT_EQ(m_dlg.m_nView, VIEW_STATUS);
  EXPECT_TRUE(m_controller->IsItemChecked(ID_SHOW_STATUS));
  EXPECT_TRUE(m_controller->IsItemEnabled(ID_EXPORT));
  EXPECT_EQ(m_dlg.m_nJobState.load(), JOB_IDLE);
}

TEST_F(ControllerTest, AllZeroHistogramLeavesExportGreyed) {
  LoadLibraries(100, 50);
  m_engine->result.code = CompareCode::kOk;
  StartCompare();
  Finish();
  EXPECT_EQ(m_dlg.m_nHistMax, 0);
  EXPECT_EQ(m_dlg.m_nView, VIEW_HISTOGRAM);
  EXPECT_FALSE(m_controller->IsItemEnabled(ID_EXPORT));
}

// --- Overlapping jobs, load during compare, close during a job ------------------------------

TEST_F(ControllerTest, SecondCompareIsRefusedWhileTheFirstRuns) {
  LoadLibraries(100, 50);
  Gate gate;
  m_engine->gate = &gate;
  StartCompare();
  gate.AwaitArrival();
  // An indexing job that starts and ends meanwhile must not reopen Compare.
  StartIndex();
  m_ui.RunPosted();
  while (!m_controller->IsItemEnabled(ID_SPARSE_INDEX_REFERENCE)) {
    m_ui.RunPosted();
    std::this_thread::yield();
  }
  EXPECT_EQ(m_dlg.m_nJobState.load(), JOB_COMPARING);
  EXPECT_FALSE(m_controller->IsItemEnabled(ID_SPARSE_COMPARE));
  StartCompare();
  gate.Open();
  Finish();
  EXPECT_EQ(m_engine->Requests().size(), 1u);
}

TEST_F(ControllerTest, PanelShowsTheJobStillRunningWhenTheOtherEnds) {
  LoadLibraries(100, 50);
  m_engine->result.code = CompareCode::kOk;
  m_engine->result.hist[0] = 50;
  Gate index_gate;
  Gate compare_gate;
  m_index_gate = &index_gate;
  m_engine->gate = &compare_gate;
  StartIndex();
  StartCompare();
  EXPECT_EQ(m_dlg.m_nJobState.load(), JOB_COMPARING) << "the later start is shown";

  compare_gate.Open();
  compare_gate.AwaitArrival();
  while (m_dlg.m_bComparing) {
    m_ui.RunPosted();
    std::this_thread::yield();
  }
  EXPECT_EQ(m_dlg.m_nJobState.load(), JOB_INDEXING);
  EXPECT_FALSE(m_controller->IsItemEnabled(ID_SPARSE_INDEX_REFERENCE));
  EXPECT_TRUE(m_controller->IsItemEnabled(ID_SPARSE_COMPARE));

  index_gate.Open();
  Finish();
  EXPECT_EQ(m_dlg.m_nJobState.load(), JOB_IDLE);
}

TEST_F(ControllerTest, LoadDuringACompareReplacesTheWindowsLibraryNotTheJobs) {
  LoadLibraries(1000, 500);
  const std::int32_t* old_matrix = nullptr;
  m_dlg.m_RefLib.pMatrix = AllocateZeroedInt32(16);
  old_matrix = m_dlg.m_RefLib.pMatrix.get();
  m_engine->result.code = CompareCode::kOk;
  m_engine->result.hist[0] = 500;
  Gate gate;
  m_engine->gate = &gate;
  m_ui.tick = 0;
  StartCompare();
  gate.AwaitArrival();

  m_next_library = Lib(7, 31, IFP_MAGIC, ROLE_REFERENCE);
  m_ui.answers.push_back("/data/new.ifp");
  m_controller->OnCommand(ID_COMPRESSED_LOAD_REFERENCE);
  m_ui.RunPostedUntil([this] { return !m_dlg.m_bLoading; });
  EXPECT_EQ(m_dlg.m_RefLib.nCount, 7);

  gate.Open();
  m_controller->WaitForJobs();
  m_dlg.m_dwEndTick = 1000;
  m_ui.RunPosted();
  const auto requests = m_engine->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].reference.nCount, 1000);
  EXPECT_EQ(requests[0].reference.pMatrix.get(), old_matrix);
  // 1000 x 500 Tc over 1000 ms: the job's counts, not the library loaded since.
  EXPECT_EQ(m_dlg.m_strStatus, "Calculation Time: 1.00 sec  Throughput: 500 kilo Tc/sec");
}

TEST_F(ControllerTest, CloseWithoutAJobClosesAtOnce) {
  EXPECT_TRUE(m_controller->OnClose());
  EXPECT_TRUE(m_ui.questions.empty());
}

TEST_F(ControllerTest, CloseDuringACompareAnsweredNoKeepsTheJob) {
  LoadLibraries(100, 50);
  Gate gate;
  m_engine->gate = &gate;
  StartCompare();
  gate.AwaitArrival();
  m_ui.replies.push_back(false);
  EXPECT_FALSE(m_controller->OnClose());
  ASSERT_EQ(m_ui.questions.size(), 1u);
  EXPECT_EQ(m_ui.questions[0], kCloseDuringJobQuestion);
  EXPECT_TRUE(m_controller->JobsRunning());
  gate.Open();
  Finish();
}

// Yes stops the jobs without blocking the window: it shows "Stopping..." and handles events
// until the jobs have ended, then closes itself.
TEST_F(ControllerTest, CloseDuringACompareAnsweredYesStopsItThenCloses) {
  LoadLibraries(100, 50);
  Gate gate;
  m_engine->gate = &gate;
  StartCompare();
  gate.AwaitArrival();
  m_ui.replies.push_back(true);
  const std::size_t before = m_ui.invalidations.size();
  EXPECT_FALSE(m_controller->OnClose()) << "the window stays up while the job stops";
  EXPECT_TRUE(m_dlg.m_bStopping);
  EXPECT_TRUE(m_ui.FullRepaintSince(before)) << "the panel shows Stopping...";
  EXPECT_EQ(m_ui.close_requests, 0);
  m_ui.RunPostedUntil([this] { return m_ui.close_requests > 0; });
  EXPECT_EQ(m_ui.close_requests, 1);
  EXPECT_TRUE(m_ui.boxes.empty()) << "a cancelled job is no error";
  EXPECT_TRUE(m_controller->OnClose());
  EXPECT_FALSE(m_controller->JobsRunning());
  EXPECT_EQ(m_ui.questions.size(), 1u);
}

TEST_F(ControllerTest, CloseDuringIndexingTellsTheIndexerToStop) {
  Gate gate;
  m_index_gate = &gate;  // never opened: only the cancel flag lets the indexer go
  StartIndex();
  gate.AwaitArrival();
  m_ui.replies.push_back(true);
  EXPECT_FALSE(m_controller->OnClose());
  for (int id : kAllItems) {
    if (kIndexItems.count(id) || kCompareItems.count(id) || id == ID_SPARSE_LOAD_REFERENCE) {
      EXPECT_FALSE(m_controller->IsItemEnabled(id)) << id << ": nothing starts while closing";
    }
  }
  EXPECT_FALSE(m_controller->OnClose()) << "a second close waits for the same stop";
  EXPECT_EQ(m_ui.questions.size(), 1u);
  m_ui.RunPostedUntil([this] { return m_ui.close_requests > 0; });
  EXPECT_TRUE(m_controller->OnClose());
  EXPECT_EQ(m_index_calls.size(), 1u);
}

TEST_F(ControllerTest, TheLastBoxIsAnsweredBeforeAStoppedWindowCloses) {
  m_index_messages = {{"in.txt", "reading the file failed", ""}};
  Gate gate;
  m_index_gate = &gate;
  StartIndex();
  gate.AwaitArrival();
  m_ui.replies.push_back(true);
  EXPECT_FALSE(m_controller->OnClose());
  m_ui.modal_loops = true;
  m_ui.RunPostedUntil([this] { return !m_dlg.m_bIndexing; });
  ASSERT_EQ(m_ui.boxes.size(), 1u);
  EXPECT_EQ(m_ui.boxes[0].close_requests_before, 0);
  EXPECT_EQ(m_ui.close_requests, 1);
}

// --- Timer, views, tooltip, about ---------------------------------------------------------

TEST_F(ControllerTest, TimerTickRepaintsOnlyTheJobLineAndTheProgressStrip) {
  m_controller->OnTimer(kCompareTimerId, 451);
  ASSERT_EQ(m_ui.invalidations.size(), 2u);
  EXPECT_EQ(m_ui.invalidations[0].rect, (Rect{15, 195, 451, 215}));
  EXPECT_TRUE(m_ui.invalidations[0].erase);
  EXPECT_EQ(m_ui.invalidations[1].rect, (Rect{0, 225, 451, 240}));
  EXPECT_FALSE(m_ui.invalidations[1].erase);
  EXPECT_EQ(m_ui.updates, 1);
}

TEST_F(ControllerTest, InTheHistogramViewATimerTickRepaintsItsJobStrip) {
  m_controller->OnCommand(ID_SHOW_HISTOGRAM);
  const std::size_t before = m_ui.invalidations.size();
  m_controller->OnTimer(kIndexTimerId, 451);
  ASSERT_EQ(m_ui.invalidations.size(), before + 1);
  EXPECT_EQ(m_ui.invalidations.back().rect, (Rect{0, 0, 451, 24}));
  EXPECT_TRUE(m_ui.invalidations.back().erase);
}

TEST_F(ControllerTest, ViewTogglesMoveTheCheckMarkAndRepaintEverything) {
  EXPECT_TRUE(m_controller->IsItemChecked(ID_SHOW_STATUS));
  m_controller->OnCommand(ID_SHOW_HISTOGRAM);
  EXPECT_EQ(m_dlg.m_nView, VIEW_HISTOGRAM);
  EXPECT_EQ(m_ui.checks, (std::vector<std::pair<int, bool>>{{ID_SHOW_HISTOGRAM, true},
                                                            {ID_SHOW_STATUS, false}}));
  EXPECT_TRUE(m_ui.FullRepaintSince(0));
  m_controller->OnCommand(ID_SHOW_STATUS);
  EXPECT_EQ(m_dlg.m_nView, VIEW_STATUS);
  EXPECT_TRUE(m_controller->IsItemChecked(ID_SHOW_STATUS));
  EXPECT_FALSE(m_controller->IsItemChecked(ID_SHOW_HISTOGRAM));
}

TEST_F(ControllerTest, TooltipBandRepaintsOnlyTheBandAndAFullRepaintClearsIt) {
  m_dlg.m_Hist[0] = 4;
  m_dlg.m_nHistMax = 4;
  m_dlg.m_nHistTotal = 4;
  m_controller->OnCommand(ID_SHOW_HISTOGRAM);
  const std::size_t before = m_ui.invalidations.size();
  m_controller->OnMouseMove(21, 100, 451, 275);
  EXPECT_EQ(m_dlg.m_strTooltip, "[0, 0.0101): 100.0%");
  ASSERT_EQ(m_ui.invalidations.size(), before + 1);
  EXPECT_EQ(m_ui.invalidations.back().rect, (Rect{0, 0, 451, 17}));

  m_controller->OnMouseMove(430, 100, 451, 275);  // outside: the last text stays
  EXPECT_EQ(m_dlg.m_strTooltip, "[0, 0.0101): 100.0%");
  m_controller->OnCommand(ID_SHOW_HISTOGRAM);
  EXPECT_EQ(m_dlg.m_strTooltip, "");
}

TEST_F(ControllerTest, AboutOpensTheAboutBox) {
  m_controller->OnCommand(ID_ABOUT);
  EXPECT_EQ(m_ui.abouts, 1);
}

}  // namespace
}  // namespace tavrin
