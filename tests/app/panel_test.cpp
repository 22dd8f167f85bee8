#include "app/panel.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fakes.h"
#include "library/library_format.h"

namespace tavrin {
namespace {

using testing::DrawCall;
using testing::FillCall;
using testing::LineCall;
using testing::RecordingCanvas;
using testing::TextCall;

struct PanelCase {
  std::string name;
  int width = kClientWidth;
  int height = kClientHeight;
  std::uint32_t now = 0;
  std::function<void(CTavrinDlg&)> setup;
  std::vector<DrawCall> expected;  // each drawn somewhere
  std::vector<DrawCall> absent;    // none of these drawn
};

void Library(FingerprintLibrary& lib, int count, int dim, std::uint32_t format) {
  lib.nCount = count;
  lib.nDim = dim;
  lib.nFormat = static_cast<std::int32_t>(format);
}

void Comparing(CTavrinDlg& dlg, int ref_padded, int cand_padded, int batch, std::uint32_t start) {
  dlg.m_nJobState = JOB_COMPARING;
  dlg.m_CompareJob = {ref_padded, ref_padded, cand_padded, cand_padded};
  dlg.m_nProgress = batch;
  dlg.m_dwStartTick = start;
}

void Histogram(CTavrinDlg& dlg, std::vector<std::pair<int, int>> bins, int max, int total) {
  dlg.m_nView = VIEW_HISTOGRAM;
  for (auto [bin, count] : bins) dlg.m_Hist[bin] = count;
  dlg.m_nHistMax = max;
  dlg.m_nHistTotal = total;
}

class PanelTest : public ::testing::TestWithParam<PanelCase> {};

TEST_P(PanelTest, DrawsTheExpectedCalls) {
  const PanelCase& c = GetParam();
  CTavrinDlg dlg;
  if (c.setup) c.setup(dlg);
  RecordingCanvas canvas;
  PaintPanel(dlg, canvas, c.width, c.height, c.now);
  for (const DrawCall& call : c.expected) {
    EXPECT_TRUE(canvas.Has(call)) << "missing: kind " << call.kind << " '" << call.text << "' at "
                                  << call.rect.left << "," << call.rect.top << ","
                                  << call.rect.right << "," << call.rect.bottom;
  }
  for (const DrawCall& call : c.absent) {
    EXPECT_FALSE(canvas.Has(call)) << "unexpected: '" << call.text << "' at " << call.rect.left
                                   << "," << call.rect.top << "," << call.rect.right;
  }
}

const Rgb kDetail = kLibraryDetailColor;
const Rgb kJob = kJobTextColor;

INSTANTIATE_TEST_SUITE_P(
    Panel, PanelTest,
    ::testing::
        Values(PanelCase{"FreshWindowShowsEveryBandWithNoDataAndIdle",
                         kClientWidth,
                         kClientHeight,
                         0,
                         nullptr,
                         {FillCall({0, 10, 451, 70}, kDeviceColor),
                          TextCall(20, 15, "No Compatiable CUDA Device is Found!",
                                   kDeviceTextColor),
                          FillCall({0, 80, 451, 160}, kLibraryColor),
                          TextCall(20, 84, "Reference Library", kLibraryHeadingColor),
                          FillCall({0, 170, 451, 265}, kJobColor),
                          TextCall(20, 174, "Job Status:", kJobHeadingColor),
                          TextCall(120, 174, "Idle", kJob)},
                         {}},
               PanelCase{"CandidateColumnStartsAtHalfTheTruncatedWidthPlus20",
                         451,
                         kClientHeight,
                         0,
                         nullptr,
                         {TextCall(245, 85, "Candidate Library", kLibraryHeadingColor),
                          TextCall(250, 110, "No Data Available", kDetail),
                          TextCall(25, 110, "No Data Available", kDetail)},
                         {}},
               PanelCase{"LoadedLibrariesShowCountBytesAndFormat",
                         kClientWidth,
                         kClientHeight,
                         0,
                         [](CTavrinDlg& d) {
                           Library(d.m_RefLib, 1000, 31, SPA_MAGIC);
                           Library(d.m_CandLib, 7, 31, IFP_MAGIC);
                         },
                         {TextCall(20, 100, "1000 Compounds", kDetail),
                          TextCall(20, 116, "124-byte fingerprint", kDetail),
                          TextCall(20, 132, "Sparse Array Format", kDetail),
                          TextCall(245, 100, "7 Compounds", kDetail),
                          TextCall(245, 132, "Compressed Integer Format", kDetail)},
                         {TextCall(25, 110, "No Data Available", kDetail)}},
               PanelCase{"LibraryWhoseArraysFailedShowsCountsWithoutFormatLine",
                         kClientWidth,
                         kClientHeight,
                         0,
                         [](CTavrinDlg& d) { Library(d.m_RefLib, 5, 2, 0); },
                         {TextCall(20, 100, "5 Compounds", kDetail),
                          TextCall(20, 116, "8-byte fingerprint", kDetail)},
                         {TextCall(20, 132, "Sparse Array Format", kDetail),
                          TextCall(20, 132, "Compressed Integer Format", kDetail)}},
               // A 4 GiB file may declare one compound of a billion words; the byte count needs
               // more than 32 bits.
               PanelCase{"AHugeDimensionShowsItsFullByteCount",
                         kClientWidth,
                         kClientHeight,
                         0,
                         [](CTavrinDlg& d) { Library(d.m_RefLib, 1, 1073741819, IFP_MAGIC); },
                         {TextCall(20, 116, "4294967276-byte fingerprint", kDetail)},
                         {}},
               PanelCase{
                   "DeviceBandShowsNameMemoryInMiBAndClock",
                   kClientWidth,
                   kClientHeight,
                   0,
                   [](CTavrinDlg& d) {
                     d.m_nDeviceCount = 1;
                     std::snprintf(d.m_szDeviceName, sizeof d.m_szDeviceName, "Tesla C1060");
                     d.m_nGlobalMem = 1073741824u;
                     d.m_nMultiProcessors = 30;
                     d.m_nClockRate = 1296000;
                   },
                   {TextCall(20, 14, "Device Name:", kDeviceTextColor),
                    TextCall(160, 14, "Tesla C1060", kDeviceTextColor),
                    TextCall(20, 30, "Total Global Memory:        1024 M Bytes ", kDeviceTextColor),
                    TextCall(20, 46, "Number of Multi-Processor: 30        Clock Rate: 1296000 kHz",
                             kDeviceTextColor)},
                   {}},
               PanelCase{"RuntimeErrorSaysMismatchAndNamesTheHostEngine",
                         kClientWidth,
                         kClientHeight,
                         0,
                         [](CTavrinDlg& d) {
                           d.m_nDeviceCount = -1;
                           d.m_strHostEngine = "Comparing on the CPU: host engine, avx2, 2 threads";
                         },
                         {TextCall(20, 15, "CUDA Driver and Runtime version may be mismatched!",
                                   kDeviceTextColor),
                          TextCall(20, 31, "Comparing on the CPU: host engine, avx2, 2 threads",
                                   kDeviceTextColor)},
                         {}},
               PanelCase{"IdleShowsTheStatusLine",
                         kClientWidth,
                         kClientHeight,
                         0,
                         [](CTavrinDlg& d) {
                           d.m_strStatus = "Unity Fingerprint Conversion is finished.";
                         },
                         {TextCall(15, 195, "Unity Fingerprint Conversion is finished.", kJob)},
                         {}},
               PanelCase{"IndexingAtProgress100DrawsTheBarAcrossTheWidth",
                         kClientWidth,
                         kClientHeight,
                         0,
                         [](CTavrinDlg& d) {
                           d.m_nJobState = JOB_INDEXING;
                           d.m_nIndexProgress = 100;
                         },
                         {TextCall(120, 174, "Converting Unity Fingerprint...", kJob),
                          TextCall(50, 195, "Reading Unity Fingerprint...", kJob),
                          FillCall({0, 225, 451, 240}, kProgressColor)},
                         {TextCall(120, 174, "Idle", kJob)}},
               PanelCase{"IndexingAtProgress50DrawsHalfTheBarTruncated",
                         kClientWidth,
                         kClientHeight,
                         0,
                         [](CTavrinDlg& d) {
                           d.m_nJobState = JOB_INDEXING;
                           d.m_nIndexProgress = 50;
                         },
                         {FillCall({0, 225, 225, 240}, kProgressColor)},
                         {}},
               // Ordering and writing have a bar of their own, from empty again.
               PanelCase{"IndexingAtProgress101SaysIndexingWithTheWritingBar",
                         kClientWidth,
                         kClientHeight,
                         0,
                         [](CTavrinDlg& d) {
                           d.m_nJobState = JOB_INDEXING;
                           d.m_nIndexProgress = 101;
                           d.m_nIndexWriteProgress = 40;
                         },
                         {TextCall(50, 195, "Indexing...", kJob),
                          FillCall({0, 225, 180, 240}, kProgressColor)},
                         {TextCall(50, 195, "Reading Unity Fingerprint...", kJob),
                          FillCall({0, 225, 451, 240}, kProgressColor)}},
               PanelCase{"IndexingOutsideItsRangeShowsNeitherLineNorBar",
                         kClientWidth,
                         kClientHeight,
                         0,
                         [](CTavrinDlg& d) {
                           d.m_nJobState = JOB_INDEXING;
                           d.m_nIndexProgress = 102;
                           d.m_nIndexWriteProgress = 40;
                         },
                         {TextCall(120, 174, "Converting Unity Fingerprint...", kJob)},
                         {TextCall(50, 195, "Indexing...", kJob),
                          FillCall({0, 225, 180, 240}, kProgressColor)}},
               // Before its first batch the engine prepares the reference library.
               PanelCase{
                   "CompareBeforeItsFirstBatchSaysPreparing",
                   kClientWidth,
                   kClientHeight,
                   650,
                   [](CTavrinDlg& d) { Comparing(d, 1000016, 128, 0, 100); },
                   {TextCall(15, 195, "Time: 0.55 sec      Preparing...", kJob)},
                   {TextCall(15, 195, "Time: 0.55 sec      Throughput: 0 kilo Tc/sec", kJob)}},
               PanelCase{
                   "StoppingReplacesTheJobState",
                   kClientWidth,
                   kClientHeight,
                   1500,
                   [](CTavrinDlg& d) {
                     Comparing(d, 1008, 1000, 3, 0);
                     d.m_bStopping = true;
                   },
                   {TextCall(120, 174, "Stopping...", kJob),
                    TextCall(15, 195, "Time: 1.50 sec      Throughput: 258 kilo Tc/sec", kJob)},
                   {TextCall(120, 174, "Comparing Two Libraries...", kJob)}},
               PanelCase{"ALoadAloneIsTheJobShown",
                         kClientWidth,
                         kClientHeight,
                         0,
                         [](CTavrinDlg& d) {
                           d.m_strStatus = "Unity Fingerprint Conversion is finished.";
                           d.m_bLoading = true;
                         },
                         {TextCall(120, 174, "Loading Fingerprint Library...", kJob),
                          TextCall(50, 195, "Loading...", kJob)},
                         {TextCall(120, 174, "Idle", kJob),
                          TextCall(15, 195, "Unity Fingerprint Conversion is finished.", kJob)}},
               PanelCase{"ALoadBesideAComparisonHasALineUnderTheBar",
                         kClientWidth,
                         kClientHeight,
                         1500,
                         [](CTavrinDlg& d) {
                           Comparing(d, 1008, 1000, 3, 0);
                           d.m_bLoading = true;
                         },
                         {TextCall(120, 174, "Comparing Two Libraries...", kJob),
                          TextCall(50, 245, "Loading...", kJob)},
                         {}},
               PanelCase{"CompareOf128CandidatesDrawsBar128TimesWOver255",
                         450,
                         kClientHeight,
                         10,
                         [](CTavrinDlg& d) { Comparing(d, 16, 128, 1, 0); },
                         {TextCall(120, 174, "Comparing Two Libraries...", kJob),
                          FillCall({0, 225, 225, 240}, kProgressColor)},
                         {}},
               PanelCase{
                   "ThirdBatchOver1008ReferenceSlotsIn1500MsShows258",
                   kClientWidth,
                   kClientHeight,
                   1500,
                   [](CTavrinDlg& d) { Comparing(d, 1008, 1000, 3, 0); },
                   {TextCall(15, 195, "Time: 1.50 sec      Throughput: 258 kilo Tc/sec", kJob)},
                   {}},
               PanelCase{
                   "ElapsedTimeSurvivesTheTickCounterWrapping",
                   kClientWidth,
                   kClientHeight,
                   1000,
                   [](CTavrinDlg& d) { Comparing(d, 1008, 1000, 3, 0xFFFFFFFFu - 499u); },
                   {TextCall(15, 195, "Time: 1.50 sec      Throughput: 258 kilo Tc/sec", kJob)},
                   {}},
               PanelCase{
                   "PaintInTheStartTickCountsOneMillisecond",
                   kClientWidth,
                   kClientHeight,
                   777,
                   [](CTavrinDlg& d) { Comparing(d, 16, 16, 1, 777); },
                   {TextCall(15, 195, "Time: 0.00 sec      Throughput: 2048 kilo Tc/sec", kJob)},
                   {}},
               PanelCase{"NoHistogramCentresItsNotice",
                         kClientWidth,
                         kClientHeight,
                         0,
                         [](CTavrinDlg& d) { d.m_nView = VIEW_HISTOGRAM; },
                         // 34 characters of 7 pixels, 13 high: ((451 - 238) / 2, (275 - 13) / 2).
                         {TextCall(106, 131, "No Histogram Available for Display", kBlack)},
                         {FillCall({0, 10, 451, 70}, kDeviceColor)}},
               PanelCase{"OnlyBin37HasATallBarAndGridLabelsCountFifths",
                         kClientWidth,
                         kClientHeight,
                         0,
                         [](CTavrinDlg& d) {
                           Histogram(d, {{37, 5}}, 5, 5);
                         },
                         {testing::RectangleCall({168, 25, 172, 245}),
                          testing::RectangleCall({20, 245, 24, 245}),
                          testing::RectangleCall({416, 245, 420, 245}),
                          LineCall(20, 245, 420, 245, false), LineCall(20, 201, 420, 201, true),
                          TextCall(5, 201, "20.0%", kBlack), TextCall(5, 157, "40.0%", kBlack),
                          TextCall(5, 113, "60.0%", kBlack), TextCall(5, 69, "80.0%", kBlack),
                          TextCall(5, 25, "100.0%", kBlack), LineCall(20, 25, 420, 25, true)},
                         {}},
               PanelCase{"AxisLabelsSitAtTheLeftEdgeOfEveryTenthBar",
                         kClientWidth,
                         kClientHeight,
                         0,
                         [](CTavrinDlg& d) {
                           Histogram(d, {{0, 1}}, 1, 1);
                         },
                         {TextCall(53, 250, "0.09", kBlack), LineCall(56, 246, 56, 249, false),
                          TextCall(93, 250, "0.19", kBlack), TextCall(413, 250, "0.99", kBlack),
                          LineCall(416, 246, 416, 249, false)},
                         {}},
               PanelCase{"SmallShareGridLabelsRoundToOneDecimal",
                         kClientWidth,
                         kClientHeight,
                         0,
                         [](CTavrinDlg& d) {
                           Histogram(d, {{50, 3}}, 3, 1000);
                         },
                         {TextCall(5, 201, "0.1%", kBlack), TextCall(5, 25, "0.3%", kBlack)},
                         {}},
               PanelCase{"HistogramViewShowsTheRunningJobInItsTopStrip",
                         kClientWidth,
                         kClientHeight,
                         1500,
                         [](CTavrinDlg& d) {
                           Histogram(d, {{37, 5}}, 5, 5);
                           Comparing(d, 1008, 1000, 3, 0);
                         },
                         // The bar of the third of 8 batches: 3 x 451 x 128 / 1127.
                         {FillCall({0, 0, 451, 24}, kJobColor),
                          TextCall(10, 1, "Time: 1.50 sec      Throughput: 258 kilo Tc/sec", kJob),
                          FillCall({0, 18, 153, 23}, kProgressColor),
                          testing::RectangleCall({168, 25, 172, 245})},
                         {}},
               PanelCase{"HistogramViewShowsIndexingInItsTopStrip",
                         kClientWidth,
                         kClientHeight,
                         0,
                         [](CTavrinDlg& d) {
                           d.m_nView = VIEW_HISTOGRAM;
                           d.m_nJobState = JOB_INDEXING;
                           d.m_nIndexProgress = 50;
                         },
                         {FillCall({0, 0, 451, 24}, kJobColor),
                          TextCall(10, 1, "Reading Unity Fingerprint...", kJob),
                          FillCall({0, 18, 225, 23}, kProgressColor),
                          TextCall(106, 131, "No Histogram Available for Display", kBlack)},
                         {}},
               PanelCase{"HistogramViewSaysStoppingInItsTopStrip",
                         kClientWidth,
                         kClientHeight,
                         0,
                         [](CTavrinDlg& d) {
                           Histogram(d, {{37, 5}}, 5, 5);
                           d.m_nJobState = JOB_INDEXING;
                           d.m_nIndexProgress = 101;
                           d.m_bStopping = true;
                         },
                         {TextCall(10, 1, "Stopping...", kJob)},
                         {TextCall(10, 1, "Indexing...", kJob)}},
               PanelCase{"IdleHistogramViewHasNoJobStrip",
                         kClientWidth,
                         kClientHeight,
                         0,
                         [](CTavrinDlg& d) {
                           Histogram(d, {{37, 5}}, 5, 5);
                           d.m_strStatus = "Calculation Time: 0.12 sec  Throughput: 1 kilo Tc/sec";
                         },
                         {},
                         {FillCall({0, 0, 451, 24}, kJobColor)}},
               PanelCase{"TooltipBandIsDrawnOverTheHistogram",
                         kClientWidth,
                         kClientHeight,
                         0,
                         [](CTavrinDlg& d) {
                           Histogram(d, {{0, 1}}, 1, 1);
                           d.m_strTooltip = "[0.00, 0.01]: 100.0%";
                         },
                         {FillCall({0, 0, 451, 17}, kProgressColor),
                          TextCall(10, 0, "[0.00, 0.01]: 100.0%", kBlack)},
                         {}}),
    [](const ::testing::TestParamInfo<PanelCase>& param_info) { return param_info.param.name; });

// Molecule and FPS input: the job line says what is read; for molecules it counts them, with
// their rate and the time left.
INSTANTIATE_TEST_SUITE_P(
    IndexInputs, PanelTest,
    ::testing::Values(
        PanelCase{"IndexingMoleculesCountsThemWithARateAndTimeLeft",
                  kClientWidth,
                  kClientHeight,
                  0,
                  [](CTavrinDlg& d) {
                    d.m_nJobState = JOB_INDEXING;
                    d.m_IndexInputKind = IndexInputKind::kSmiles;
                    d.m_nIndexProgress = 25;
                    d.m_IndexMolecules.done = 3000000;
                    d.m_IndexMolecules.total = 12000000;
                    // Started 100 min ago: the moment of the paint changes no figure.
                    d.m_IndexMolecules.start_ms = SteadyMilliseconds() - 6000000;
                  },
                  {TextCall(120, 174, "Fingerprinting Molecules...", kJob),
                   TextCall(50, 195,
                            "Reading Molecules...  3000000 of 12000000 molecules, 500 a second, "
                            "5 h 0 min left",
                            kJob),
                   FillCall({0, 225, 112, 240}, kProgressColor)},
                  {TextCall(120, 174, "Converting Unity Fingerprint...", kJob)}},
        PanelCase{"IndexingFpsSaysSo",
                  kClientWidth,
                  kClientHeight,
                  0,
                  [](CTavrinDlg& d) {
                    d.m_nJobState = JOB_INDEXING;
                    d.m_IndexInputKind = IndexInputKind::kFps;
                    d.m_nIndexProgress = 10;
                  },
                  {TextCall(120, 174, "Converting FPS Fingerprint...", kJob),
                   TextCall(50, 195, "Reading FPS Fingerprint...", kJob)},
                  {TextCall(50, 195, "Reading Unity Fingerprint...", kJob)}}),
    [](const ::testing::TestParamInfo<PanelCase>& param_info) { return param_info.param.name; });

TEST(PanelTest, TheTooltipCoversTheJobStripTextButNotItsBar) {
  CTavrinDlg dlg;
  Histogram(dlg, {{0, 1}}, 1, 1);
  dlg.m_nJobState = JOB_INDEXING;
  dlg.m_nIndexProgress = 50;
  dlg.m_strTooltip = "[0.00, 0.01]: 100.0%";
  RecordingCanvas canvas;
  PaintPanel(dlg, canvas, kClientWidth, kClientHeight, 0);
  std::size_t strip_text = canvas.calls.size();
  std::size_t tooltip_fill = canvas.calls.size();
  for (std::size_t i = 0; i < canvas.calls.size(); ++i) {
    if (canvas.calls[i] == TextCall(10, 1, "Reading Unity Fingerprint...", kJob)) strip_text = i;
    if (canvas.calls[i] == FillCall({0, 0, 451, 17}, kProgressColor)) tooltip_fill = i;
  }
  ASSERT_LT(strip_text, canvas.calls.size());
  ASSERT_LT(tooltip_fill, canvas.calls.size());
  EXPECT_LT(strip_text, tooltip_fill);
  EXPECT_TRUE(canvas.Has(FillCall({0, 18, 225, 23}, kProgressColor)));
}

// Every combination of what the device query found and which engine compares: each text row
// of the device band lies inside the band and clear of every other row.
struct DeviceBandCase {
  std::string name;
  int device_count;
  std::string engine_line;  // "" when the CUDA device compares
};

class DeviceBandTest : public ::testing::TestWithParam<DeviceBandCase> {};

TEST_P(DeviceBandTest, RowsStayInsideTheBandAndApart) {
  const DeviceBandCase& c = GetParam();
  CTavrinDlg dlg;
  dlg.m_nDeviceCount = c.device_count;
  std::snprintf(dlg.m_szDeviceName, sizeof dlg.m_szDeviceName, "NVIDIA GeForce RTX 4090");
  dlg.m_nGlobalMem = std::size_t{24} << 30;
  dlg.m_nMultiProcessors = 128;
  dlg.m_nClockRate = 2520000;
  dlg.m_strHostEngine = c.engine_line;
  RecordingCanvas canvas;
  PaintPanel(dlg, canvas, kClientWidth, kClientHeight, 0);

  const std::vector<DrawCall> fills = canvas.OfKind(DrawCall::kFill);
  ASSERT_FALSE(fills.empty());
  const Rect band = fills.front().rect;
  EXPECT_EQ(fills.front().color, kDeviceColor);
  EXPECT_EQ(band.top, 10);
  EXPECT_LE(band.bottom, 80) << "the library band starts at 80";
  std::vector<Rect> rows;
  for (const DrawCall& text : canvas.OfKind(DrawCall::kText)) {
    if (text.color != kDeviceTextColor) continue;
    const TextSize size = canvas.MeasureText(text.text);
    rows.push_back(
        {text.rect.left, text.rect.top, text.rect.left + size.cx, text.rect.top + size.cy});
  }
  const std::size_t expected_rows = (c.device_count >= 1 ? 4 : 1) + (c.engine_line.empty() ? 0 : 1);
  ASSERT_EQ(rows.size(), expected_rows);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_GE(rows[i].top, band.top);
    EXPECT_LE(rows[i].bottom, band.bottom) << "row " << i << " leaves the band";
    for (std::size_t j = i + 1; j < rows.size(); ++j) {
      const bool apart = rows[i].right <= rows[j].left || rows[j].right <= rows[i].left ||
                         rows[i].bottom <= rows[j].top || rows[j].bottom <= rows[i].top;
      EXPECT_TRUE(apart) << "rows " << i << " and " << j << " overlap";
    }
  }
}

const std::string kHostLine = "Comparing on the CPU: host engine, avx2, 2 threads";

INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceBandTest,
    ::testing::Values(DeviceBandCase{"DeviceComparesOnItsOwn", 1, ""},
                      DeviceBandCase{"DeviceFoundButTheHostEngineCompares", 1, kHostLine},
                      DeviceBandCase{"TwoDevicesAndNoEngine", 2, "No engine to compare with: x"},
                      DeviceBandCase{"NoDeviceHostEngine", 0, kHostLine},
                      DeviceBandCase{"RuntimeMismatchHostEngine", -1, kHostLine},
                      DeviceBandCase{"NoDeviceNoEngineLine", 0, ""}),
    [](const ::testing::TestParamInfo<DeviceBandCase>& param_info) {
      return param_info.param.name;
    });

TEST(PanelTest, HistogramDrawsOneRectanglePerBinAndFiveDottedGridLines) {
  CTavrinDlg dlg;
  Histogram(dlg, {{37, 5}}, 5, 5);
  RecordingCanvas canvas;
  PaintPanel(dlg, canvas, kClientWidth, kClientHeight, 0);
  EXPECT_EQ(canvas.OfKind(DrawCall::kRectangle).size(), 100u);
  int dotted = 0;
  for (const auto& line : canvas.OfKind(DrawCall::kLine)) dotted += line.dotted ? 1 : 0;
  EXPECT_EQ(dotted, 5);
  ASSERT_FALSE(canvas.calls.empty());
  EXPECT_EQ(canvas.calls.back().kind, DrawCall::kRestorePen);
}

TEST(PanelTest, BarTopScalesTheTallestBinToFourFifthsOfTheHeight) {
  EXPECT_EQ(BarTop(275, 5, 5), 25);
  EXPECT_EQ(BarTop(275, 0, 5), 245);
  // 245 - 275 * 0.8 / 3 = 171.67, truncated toward zero.
  EXPECT_EQ(BarTop(275, 1, 3), 171);
}

TEST(PanelTest, IdleAfterACompareJobDrawsNoProgressBar) {
  CTavrinDlg dlg;
  Comparing(dlg, 16, 128, 1, 0);
  dlg.m_nJobState = JOB_IDLE;
  RecordingCanvas canvas;
  PaintPanel(dlg, canvas, 450, kClientHeight, 10);
  for (const auto& fill : canvas.OfKind(DrawCall::kFill)) EXPECT_NE(fill.rect.top, 225);
}

}  // namespace
}  // namespace tavrin
