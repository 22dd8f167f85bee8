#include "compare/report.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "engine/tanimoto.h"
#include "tests/support/scratch_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

struct StatusCase {
  const char* name;
  std::int32_t reference_count;
  std::int32_t candidate_count;
  std::uint32_t elapsed_ms;
  std::int64_t throughput;
  const char* line;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << c.name;
}

class StatusLineTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusLineTest, GivesTheThroughputAndTheProductsText) {
  const StatusCase& c = GetParam();
  const std::int64_t throughput =
      ThroughputKiloTcPerSec(c.reference_count, c.candidate_count, c.elapsed_ms);
  EXPECT_EQ(throughput, c.throughput);
  EXPECT_EQ(StatusLine(c.elapsed_ms, throughput), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusLineTest,
    ::testing::Values(StatusCase{"TenThousandByTwentyThousandIn12500Ms", 10000, 20000, 12500, 16000,
                                 "Calculation Time: 12.50 sec  Throughput: 16000 kilo Tc/sec"},
                      StatusCase{"HundredThousandSquaredIn20000MsNeeds64BitProduct", 100000, 100000,
                                 20000, 500000,
                                 "Calculation Time: 20.00 sec  Throughput: 500000 kilo Tc/sec"},
                      StatusCase{"ZeroMillisecondsCountAsOne", 1000, 3000, 0, 3000000,
                                 "Calculation Time: 0.00 sec  Throughput: 3000000 kilo Tc/sec"},
                      StatusCase{"ThroughputAboveInt32IsPrintedInFull", 100000, 100000, 1,
                                 10000000000,
                                 "Calculation Time: 0.00 sec  Throughput: 10000000000 kilo Tc/sec"},
                      StatusCase{"QuotientIsTruncated", 7, 3, 4, 5,
                                 "Calculation Time: 0.00 sec  Throughput: 5 kilo Tc/sec"},
                      StatusCase{"SecondsRoundToTwoDecimals", 0, 5, 1235, 0,
                                 "Calculation Time: 1.24 sec  Throughput: 0 kilo Tc/sec"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(TotalHistogramTest, SumsTheBinsAndFindsTheLargest) {
  TCHist hist{};
  hist[0] = 37;
  hist[42] = 1000;
  hist[99] = 963;
  const HistTotals totals = TotalHistogram(hist);
  EXPECT_EQ(totals.total, 2000);
  EXPECT_EQ(totals.max, 1000);
  EXPECT_EQ(TotalHistogram(TCHist{}).max, 0);
}

// Splits at CR LF; fails the test on a bare LF or a missing final CR LF.
std::vector<std::string> CrLfLines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = bytes.find("\r\n", start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "text after the last CR LF: " << bytes.substr(start);
      break;
    }
    const std::string line = bytes.substr(start, end - start);
    EXPECT_EQ(line.find('\n'), std::string::npos) << "bare LF in " << line;
    lines.push_back(line);
    start = end + 2;
  }
  return lines;
}

// The labels are short decimals, yet every Tc two 992-bit fingerprints can have lies on the
// side of each label that its bin does: "v >= label" exactly for the bins from k on.
TEST(BinLabels, PutEveryPossibleTcOnTheSideOfItsBin) {
  std::vector<double> labels;
  for (int k = 0; k <= kHistBins; ++k) labels.push_back(std::stod(BinEdgeLabel(k)));
  EXPECT_EQ(BinEdgeLabel(10), "0.101");
  EXPECT_EQ(BinEdgeLabel(50), "0.50505");
  EXPECT_EQ(BinRangeText(0, 9), "[0, 0.101)");
  EXPECT_EQ(BinRangeText(90, 99), "[0.909, 1]");
  EXPECT_EQ(BinRangeText(99, 99), "Tc = 1");
  for (std::int32_t u = 1; u <= 992; ++u) {
    for (std::int32_t c = 0; c <= u; ++c) {
      const float tc = static_cast<float>(c) / static_cast<float>(u);
      const int bin = HistogramBin(tc);
      ASSERT_GE(static_cast<double>(tc), labels[static_cast<std::size_t>(bin)]) << c << "/" << u;
      if (bin + 1 < kHistBins) {
        ASSERT_LT(static_cast<double>(tc), labels[static_cast<std::size_t>(bin) + 1])
            << c << "/" << u;
      }
    }
  }
}

TEST(HistogramExportTest, WritesCountsHeaderAndOneLinePerBinWithCrLf) {
  TCHist hist{};
  hist[0] = 37;
  hist[50] = 1;
  hist[99] = 1962;
  const std::string bytes = FormatHistogramExport(hist, 1500, 2000, 2000);
  EXPECT_EQ(bytes.rfind("Reference Library: 1500 compounds\r\n"
                        "Candidate Library: 2000 compounds\r\n"
                        "Bin \t Raw Counts \t Percentage\r\n"
                        "0        \t37 \t1.85%\r\n"
                        "1        \t0 \t0.00%\r\n",
                        0),
            0u);
  const std::vector<std::string> lines = CrLfLines(bytes);
  ASSERT_EQ(lines.size(), 103u);
  EXPECT_EQ(lines[2].size() + 2, 31u);  // the header is 31 bytes with its CR LF
  EXPECT_EQ(lines[3 + 50], "50        \t1 \t0.05%");
  EXPECT_EQ(lines[3 + 99], "99        \t1962 \t98.10%");
  EXPECT_EQ(bytes.find('\0'), std::string::npos);
}

TEST(HistogramExportTest, PercentagesRoundToTwoDecimalsOfTheTotal) {
  TCHist hist{};
  hist[10] = 1;
  hist[20] = 2;
  const std::vector<std::string> lines = CrLfLines(FormatHistogramExport(hist, 3, 3, 3));
  ASSERT_EQ(lines.size(), 103u);
  EXPECT_EQ(lines[3 + 10], "10        \t1 \t33.33%");
  EXPECT_EQ(lines[3 + 20], "20        \t2 \t66.67%");
}

using testing::Slurp;

class ExportFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_hist[3] = 4;
    m_hist[99] = 6;
  }
  std::size_t EntriesInDir() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(m_dir.path()), {}));
  }
  testing::ScratchDir m_dir;
  TCHist m_hist{};
};

TEST_F(ExportFileTest, WritesExactlyTheFormattedBytes) {
  CollectingSink sink;
  const std::string path = m_dir / "hist.txt";
  ASSERT_TRUE(WriteHistogramExport(path, m_hist, 20, 10, sink));
  EXPECT_EQ(Slurp(path), FormatHistogramExport(m_hist, 20, 10, 10));
  EXPECT_TRUE(sink.Messages().empty());
  EXPECT_EQ(EntriesInDir(), 1u);
}

TEST_F(ExportFileTest, AFailedWriteLeavesTheOldFileAndNamesThePath) {
  const std::string path = m_dir / "hist.txt";
  std::ofstream(path, std::ios::binary) << "old export";
  // Root ignores permissions, but not the file size limit: the export's bytes hit it.
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 100;
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  CollectingSink sink;
  const bool ok = WriteHistogramExport(path, m_hist, 20, 10, sink);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(ok);
  EXPECT_EQ(Slurp(path), "old export");
  EXPECT_EQ(EntriesInDir(), 1u) << "the temporary file must be gone";
  ASSERT_EQ(sink.Messages().size(), 1u);
  EXPECT_EQ(sink.Messages()[0].file, path);
  EXPECT_NE(sink.Messages()[0].text.find("File too large"), std::string::npos)
      << sink.Messages()[0].text;
}

TEST_F(ExportFileTest, AMissingFolderIsReportedAndNothingIsCreated) {
  CollectingSink sink;
  const std::string path = m_dir / "no such folder" / "hist.txt";
  EXPECT_FALSE(WriteHistogramExport(path, m_hist, 20, 10, sink));
  ASSERT_EQ(sink.Messages().size(), 1u);
  EXPECT_EQ(sink.Messages()[0].file, path);
  EXPECT_EQ(EntriesInDir(), 0u);
}

TEST_F(ExportFileTest, AnEmptyHistogramIsNotExported) {
  CollectingSink sink;
  const std::string path = m_dir / "hist.txt";
  EXPECT_FALSE(WriteHistogramExport(path, TCHist{}, 20, 10, sink));
  EXPECT_FALSE(fs::exists(path));
  ASSERT_EQ(sink.Messages().size(), 1u);
  EXPECT_EQ(sink.Messages()[0].file, path);
}

}  // namespace
}  // namespace tavrin
