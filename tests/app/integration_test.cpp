// Index -> load -> compare -> export through the controller on the real core: the indexers,
// the loader and the engine chosen at start (the host engine on a machine without CUDA).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app/controller.h"
#include "app/core_services.h"
#include "fakes.h"
#include "library/library_format.h"
#include "tests/support/scratch_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// One Unity record: a name line, 992 bits as 16 lines of 62, an empty line.
std::string UnityRecord(const std::string& name, const std::set<int>& bits) {
  std::string text = name + "\n";
  for (int line = 0; line < 16; ++line) {
    for (int k = line * 62; k < (line + 1) * 62; ++k) text += bits.count(k) ? '1' : '0';
    text += '\n';
  }
  return text + "\n";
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

}  // namespace
}  // namespace tavrin
