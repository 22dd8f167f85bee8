#include "app/export.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/scratch_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

class ExportTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    m_dlg.m_RefLib.nCount = 1500;
    m_dlg.m_CandLib.nCount = 2000;
    m_dlg.m_Hist[0] = 37;
    m_dlg.m_Hist[99] = 1963;
    m_dlg.m_nHistMax = 1963;
    m_dlg.m_nHistTotal = 2000;
  }

  CTavrinDlg m_dlg;
  CollectingSink m_sink;
};

TEST_F(ExportTest, WritesCountsHeaderAndOneCrLfLinePerBin) {
  const fs::path path = m_dir / "hist.txt";
  ASSERT_TRUE(ExportHistogram(m_dlg, path.string(), m_sink));

  const std::string bytes = Slurp(path);
  const std::string head =
      "Reference Library: 1500 compounds\r\nCandidate Library: 2000 compounds\r\n"
      "Bin \t Raw Counts \t Percentage\r\n"
      "0        \t37 \t1.85%\r\n"
      "1        \t0 \t0.00%\r\n";
  EXPECT_EQ(bytes.substr(0, head.size()), head);
  const std::string tail = "99        \t1963 \t98.15%\r\n";
  ASSERT_GE(bytes.size(), tail.size());
  EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
  std::size_t lines = 0;
  for (std::size_t at = bytes.find("\r\n"); at != std::string::npos;
       at = bytes.find("\r\n", at + 2)) {
    ++lines;
  }
  EXPECT_EQ(lines, 103u);
  EXPECT_EQ(bytes.find('\n'), bytes.find("\r\n") + 1) << "every line ends in CR LF";
  EXPECT_TRUE(m_sink.Messages().empty());
}

TEST_F(ExportTest, CountsAreThoseOfTheLibrariesLoadedNow) {
  m_dlg.m_RefLib.nCount = 3;  // a reload after the comparison
  const fs::path path = m_dir / "hist.txt";
  ASSERT_TRUE(ExportHistogram(m_dlg, path.string(), m_sink));
  EXPECT_EQ(Slurp(path).rfind("Reference Library: 3 compounds\r\n", 0), 0u);
}

TEST_F(ExportTest, UnwritableFileIsReportedAndTheExistingFileKept) {
  const fs::path path = m_dir / "locked" / "hist.txt";
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "precious";
  fs::permissions(path.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  if (::access(path.parent_path().c_str(), W_OK) == 0) {
    fs::permissions(path.parent_path(), fs::perms::owner_all);
    GTEST_SKIP() << "running as root: a read-only folder is still writable";
  }
  EXPECT_FALSE(ExportHistogram(m_dlg, path.string(), m_sink));
  fs::permissions(path.parent_path(), fs::perms::owner_all);
  ASSERT_EQ(m_sink.Messages().size(), 1u);
  EXPECT_EQ(m_sink.Messages()[0].file, path.string());
  EXPECT_EQ(Slurp(path), "precious");
}

TEST_F(ExportTest, MissingFolderIsReportedNamingTheFile) {
  const fs::path path = m_dir / "no such folder" / "hist.txt";
  EXPECT_FALSE(ExportHistogram(m_dlg, path.string(), m_sink));
  ASSERT_EQ(m_sink.Messages().size(), 1u);
  EXPECT_EQ(m_sink.Messages()[0].file, path.string());
  EXPECT_FALSE(m_sink.Messages()[0].text.empty());
}

TEST_F(ExportTest, FolderInPlaceOfTheFileIsReportedAndLeftAlone) {
  const fs::path path = m_dir / "taken";
  fs::create_directories(path / "inside");
  EXPECT_FALSE(ExportHistogram(m_dlg, path.string(), m_sink));
  ASSERT_EQ(m_sink.Messages().size(), 1u);
  EXPECT_EQ(m_sink.Messages()[0].file, path.string());
  EXPECT_TRUE(fs::is_directory(path / "inside"));
}

}  // namespace
}  // namespace tavrin
