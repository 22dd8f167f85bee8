// Index -> load -> compare -> export through the controller on the real core: the indexers,
// the loader and the engine chosen at start (the host engine on a machine without CUDA).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app/controller.h"
#include "app/core_services.h"
#include "fakes.h"
#include "library/library_format.h"
#include "library/names_sidecar.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/text_files.h"
#include "tests/support/unity_text.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// One Unity record: a name line, 992 bits as 16 lines of 62, an empty line.
std::string UnityRecord(const std::string& name, const std::set<int>& bits) {
  return testing::UnityRecord(name, testing::BitString({bits.begin(), bits.end()}), 62);
}

struct RunCase {
  std::string name;
  bool compressed;
  bool exclude_self;
  std::vector<std::pair<int, int>> bins;  // non-zero bins of the histogram
};

class FullRunTest : public ScratchDirTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(FullRunTest, IndexesLoadsComparesAndExports) {
  const RunCase& c = GetParam();
  // Magnitudes 4, 2 and 1: library order C, B, A. Without self-matches B and A find each
  // other at Tc 2/4 (bin 49) and C finds nothing (bin 0); with them all three score 1.0.
  const fs::path unity = m_dir / "three.txt";
  std::ofstream(unity) << UnityRecord("A", {0, 1, 2, 3}) << UnityRecord("B", {0, 1})
                       << UnityRecord("C", {10});
  const std::string ext = c.compressed ? ".ifp" : ".spa";
  const fs::path ref = m_dir / ("ref" + ext);
  const fs::path cand = m_dir / ("cand" + ext);

  CTavrinDlg dlg;
  testing::FakeUi ui;
  TavrinController controller(dlg, ui, RealCoreServices());
  controller.OnInitDialog();
  ASSERT_NE(controller.Engine(), nullptr);

  const int index_ref = c.compressed ? ID_COMPRESSED_INDEX_REFERENCE : ID_SPARSE_INDEX_REFERENCE;
  const int index_cand = c.compressed ? ID_COMPRESSED_INDEX_CANDIDATE : ID_SPARSE_INDEX_CANDIDATE;
  const int load_ref = c.compressed ? ID_COMPRESSED_LOAD_REFERENCE : ID_SPARSE_LOAD_REFERENCE;
  const int load_cand = c.compressed ? ID_COMPRESSED_LOAD_CANDIDATE : ID_SPARSE_LOAD_CANDIDATE;
  const int compare = c.compressed ? ID_COMPRESSED_COMPARE : ID_SPARSE_COMPARE;

  for (auto [id, out] : {std::pair{index_ref, ref}, std::pair{index_cand, cand}}) {
    ui.answers.push_back(unity.string());
    ui.answers.push_back(out.string());
    controller.OnCommand(id);
    controller.WaitForJobs();
    ui.RunPosted();
    ASSERT_TRUE(fs::exists(out)) << out;
  }
  EXPECT_EQ(dlg.m_strStatus, "Unity Fingerprint Conversion is finished.");

  // Loads run on a worker, one at a time.
  for (auto [id, path] : {std::pair{load_ref, ref}, std::pair{load_cand, cand}}) {
    ui.answers.push_back(path.string());
    controller.OnCommand(id);
    controller.WaitForJobs();
    ui.RunPosted();
  }
  ASSERT_EQ(dlg.m_RefLib.nCount, 3);
  ASSERT_EQ(dlg.m_CandLib.nCount, 3);
  EXPECT_EQ(static_cast<std::uint32_t>(dlg.m_RefLib.nFormat), c.compressed ? IFP_MAGIC : SPA_MAGIC);

  ui.replies.push_back(c.exclude_self);
  controller.OnCommand(compare);
  controller.WaitForJobs();
  ui.RunPosted();
  ASSERT_EQ(ui.questions.size(), 1u) << "same file on both sides: the question comes";
  for (const auto& box : ui.boxes) ADD_FAILURE() << box.text << " / " << box.detail;

  TCHist expected{};
  for (auto [bin, count] : c.bins) expected[bin] = count;
  EXPECT_EQ(dlg.m_Hist, expected);
  EXPECT_EQ(dlg.m_nHistTotal, 3);
  EXPECT_EQ(dlg.m_nView, VIEW_HISTOGRAM);
  EXPECT_EQ(dlg.m_nJobState.load(), JOB_IDLE);
  EXPECT_EQ(dlg.m_strStatus.rfind("Calculation Time: ", 0), 0u) << dlg.m_strStatus;

  const fs::path exported = m_dir / "hist.txt";
  ui.answers.push_back(exported.string());
  controller.OnCommand(ID_EXPORT);
  std::ifstream in(exported, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(bytes.rfind("Reference Library: 3 compounds\r\nCandidate Library: 3 compounds\r\n", 0),
            0u);
  const auto [bin, count] = c.bins.back();
  const std::string line = std::to_string(bin) + "        \t" + std::to_string(count) + " \t" +
                           (count == 3 ? "100.00%" : "66.67%") + "\r\n";
  EXPECT_NE(bytes.find(line), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FullRunTest,
    ::testing::Values(RunCase{"SparseWithoutSelfMatches", false, true, {{0, 1}, {49, 2}}},
                      RunCase{"SparseWithSelfMatches", false, false, {{99, 3}}},
                      RunCase{"CompressedWithoutSelfMatches", true, true, {{0, 1}, {49, 2}}},
                      RunCase{"CompressedWithSelfMatches", true, false, {{99, 3}}}),
    [](const ::testing::TestParamInfo<RunCase>& param_info) { return param_info.param.name; });

// Closing the window while the real indexer reads: Yes stops it at its next block, its
// temporary file goes, the library already there stays as it was, and the window closes.
// The input is a pipe the test feeds, so the close comes while the indexer still reads.
class WindowCloseTest : public ScratchDirTest {};

TEST_F(WindowCloseTest, ClosingDuringIndexingKeepsTheOldLibraryAndLeavesNoTemporaryFile) {
  const fs::path input = m_dir / "in.txt";
  const fs::path output = m_dir / "out.spa";
  ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
  // An old library: a file that begins as one does.
  const std::string old_library = std::string("\x15\x05\x88\x19", 4) + "old library";
  std::ofstream(output, std::ios::binary) << old_library;
  const auto entries = [this] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_dir))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };

  CTavrinDlg dlg;
  testing::FakeUi ui;
  TavrinController controller(dlg, ui, RealCoreServices());
  controller.OnInitDialog();
  ui.answers.push_back(input.string());
  ui.answers.push_back(output.string());
  controller.OnCommand(ID_SPARSE_INDEX_REFERENCE);

  // Blocks until the indexer has opened its input.
  const int feed = ::open(input.c_str(), O_WRONLY);
  ASSERT_GE(feed, 0);
  const std::string record = UnityRecord("A", {0, 1, 2});
  ASSERT_EQ(::write(feed, record.data(), record.size()), static_cast<ssize_t>(record.size()));
  for (int waited = 0; entries().size() < 3 && waited < 10000; waited += 10) ::usleep(10000);
  ASSERT_EQ(entries().size(), 3u) << "no temporary file appeared";

  ui.replies.push_back(true);
  EXPECT_FALSE(controller.OnClose());
  EXPECT_TRUE(dlg.m_bStopping);
  ASSERT_EQ(::write(feed, record.data(), record.size()), static_cast<ssize_t>(record.size()));
  ::close(feed);
  ui.RunPostedUntil([&ui] { return ui.close_requests > 0; });
  EXPECT_TRUE(controller.OnClose());

  for (const auto& box : ui.boxes) ADD_FAILURE() << box.text << " / " << box.detail;
  EXPECT_NE(dlg.m_strStatus, "Unity Fingerprint Conversion is finished.");
  std::ifstream in(output, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), old_library);
  EXPECT_EQ(entries(), (std::vector<std::string>{"in.txt", "out.spa"}));
}

// The window's Index commands run the index job every front end runs: its refusals come as
// boxes, and nothing is written.
struct RefusalCase {
  std::string name;
  std::string kernel;        // TAVRIN_INDEX_KERNEL for the window
  std::string old_contents;  // what the output file holds before
  std::string box;           // the start of the one box
};

class WindowIndexRefusalTest : public ScratchDirTest,
                               public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(WindowIndexRefusalTest, ShowsTheJobsRefusalAndWritesNothing) {
  const RefusalCase& c = GetParam();
  const fs::path unity = m_dir / "in.txt";
  std::ofstream(unity) << UnityRecord("A", {0, 1, 2});
  const fs::path output = m_dir / "out.spa";
  std::ofstream(output, std::ios::binary) << c.old_contents;
  if (!c.kernel.empty()) ::setenv("TAVRIN_INDEX_KERNEL", c.kernel.c_str(), 1);
  CoreServices core = RealCoreServices();
  ::unsetenv("TAVRIN_INDEX_KERNEL");

  CTavrinDlg dlg;
  testing::FakeUi ui;
  TavrinController controller(dlg, ui, std::move(core));
  controller.OnInitDialog();
  ui.answers.push_back(unity.string());
  ui.answers.push_back(output.string());
  controller.OnCommand(ID_SPARSE_INDEX_REFERENCE);
  controller.WaitForJobs();
  ui.RunPosted();

  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text.rfind(c.box, 0), 0u) << ui.boxes[0].text;
  std::ifstream in(output, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.old_contents);
  EXPECT_FALSE(fs::exists(m_dir / "out.spa.names"));
  EXPECT_EQ(dlg.m_nJobState.load(), JOB_IDLE);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowIndexRefusalTest,
    ::testing::Values(
        // Once replaced silently by the fastest kernel: a test of a kernel proved nothing.
        RefusalCase{"UnknownIndexKernel", "no-such-kernel", "",
                    "tavrin index: TAVRIN_INDEX_KERNEL"},
        // Once overwritten: the user's data chosen as the output by mistake.
        RefusalCase{"OutputThatIsNotALibrary", "", "my notes\n",
                    "exists and is not a library file"}),
    [](const auto& param) { return param.param.name; });

// The Index commands take molecules (plain or gzip) and FPS files through the same job: the
// kind follows the file's name, the library holds one compound per readable molecule with
// its names, and the status line says what was written.
struct InputCase {
  std::string name;
  std::string file;  // the input's name; its text is written gzip-compressed for ".gz"
  std::string text;
  std::uint64_t molecules;  // in the file (0: not molecules); needs RDKit
  std::int64_t count;       // compounds written
  std::string status;       // the status line after the job
  std::string kind;         // what the names file records
};

class WindowIndexInputTest : public ScratchDirTest,
                             public ::testing::WithParamInterface<InputCase> {};

TEST_P(WindowIndexInputTest, IndexesItAndSaysWhatWasWritten) {
  const InputCase& c = GetParam();
  if (c.molecules > 0 && !MoleculeInputAvailable()) GTEST_SKIP() << "built without RDKit";
  const fs::path input = m_dir / c.file;
  if (c.file.ends_with(".gz")) {
    testing::WriteGzip(input, c.text);
  } else {
    testing::WriteText(input, c.text);
  }
  const fs::path output = m_dir / "out.ifp";
  CTavrinDlg dlg;
  testing::FakeUi ui;
  TavrinController controller(dlg, ui, RealCoreServices());
  controller.OnInitDialog();
  ui.answers.push_back(input.string());
  ui.answers.push_back(output.string());
  controller.OnCommand(ID_COMPRESSED_INDEX_CANDIDATE);
  controller.WaitForJobs();
  ui.RunPosted();

  for (const auto& box : ui.boxes) ADD_FAILURE() << box.text << " / " << box.detail;
  EXPECT_EQ(dlg.m_strStatus, c.status);
  EXPECT_EQ(dlg.m_nJobState.load(), JOB_IDLE);
  LibraryHeader header;
  ASSERT_TRUE(ReadLibraryHeader(output.string(), header));
  EXPECT_EQ(header.nCount, c.count);
  EXPECT_EQ(ReadRecordedFingerprint(output.string()).kind, c.kind);
  EXPECT_EQ(dlg.m_IndexMolecules.done.load(), c.molecules) << "every molecule counted";
}

std::string FpsRow(int bit, const std::string& id) {
  std::string hex(248, '0');
  hex[static_cast<std::size_t>(bit / 8 * 2 + (bit % 8 < 4 ? 1 : 0))] = "1248"[bit % 4];
  return hex + "\t" + id + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, WindowIndexInputTest,
    ::testing::Values(
        InputCase{"SmilesGzip", "mols.smi.gz", "CCO ethanol\nc1ccccc1O phenol\nCC(=O)O acid\n", 3,
                  3, "Indexing molecules is finished: 3 compounds of 3 molecules.", "path"},
        InputCase{"SdPlain", "mols.sdf",
                  "ethanol\n  RDKit          2D\n\n  3  2  0  0  0  0  0  0  0  0999 V2000\n"
                  "    0.0000    0.0000    0.0000 C   0  0\n"
                  "    1.2990    0.7500    0.0000 C   0  0\n"
                  "    2.5981   -0.0000    0.0000 O   0  0\n"
                  "  1  2  1  0\n  2  3  1  0\nM  END\n$$$$\n"
                  "methane\n  RDKit          2D\n\n  1  0  0  0  0  0  0  0  0  0999 V2000\n"
                  "    0.0000    0.0000    0.0000 C   0  0\nM  END\n$$$$\n",
                  2, 2, "Indexing molecules is finished: 2 compounds of 2 molecules.", "path"},
        InputCase{"Fps", "prints.fps", "#FPS1\n#num_bits=992\n" + FpsRow(5, "a") + FpsRow(900, "b"),
                  0, 2, "Indexing the FPS file is finished: 2 compounds.", "fps"}),
    [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace tavrin
