#include "app/panel.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "engine/tanimoto.h"
#include "library/library_format.h"
#include "platform/texts.h"

namespace tavrin {

namespace {

// Job line and progress strip; the timer repaints only these two.
constexpr int kJobLineY = 195;
constexpr int kBarTop = 225;
constexpr int kBarBottom = 240;
// A load that runs beside another job: below the bar.
constexpr int kLoadLineY = 245;
// Text rows of the device band.
constexpr int kRowPitch = 16;

void PaintLibrary(const FingerprintLibrary& lib, int x0, Canvas& canvas) {
  if (lib.nCount >= 1 && lib.nDim >= 1) {
    canvas.Text(x0, 100, Format("%d Compounds", lib.nCount), kLibraryDetailColor);
    // A file of up to 4 GiB can declare up to 2^30 words: the byte count needs 64 bits.
    canvas.Text(x0, 116, Format("%lld-byte fingerprint", 4LL * lib.nDim), kLibraryDetailColor);
    const auto format = static_cast<std::uint32_t>(lib.nFormat);
    if (format == SPA_MAGIC) {
      canvas.Text(x0, 132, "Sparse Array Format", kLibraryDetailColor);
    } else if (format == IFP_MAGIC) {
      canvas.Text(x0, 132, "Compressed Integer Format", kLibraryDetailColor);
    }
  } else {
    canvas.Text(x0 + 5, 110, "No Data Available", kLibraryDetailColor);
  }
}

// What the window says about the work under way.
struct JobDisplay {
  std::string state;  // beside "Job Status:"
  std::string line;   // the job line
  int line_x = 15;
  int bar = -1;          // progress bar width in pixels; -1 for none
  bool loading = false;  // a load runs beside the job shown
};

JobDisplay DescribeJob(const CTavrinDlg& dlg, int width, std::uint32_t now) {
  JobDisplay job;
  switch (dlg.m_nJobState.load()) {
    case JOB_INDEXING: {
      const IndexInputKind kind = dlg.m_IndexInputKind;
      const bool molecules = kind == IndexInputKind::kSmiles || kind == IndexInputKind::kSdf;
      job.state = molecules                      ? kIndexingMoleculesState
                  : kind == IndexInputKind::kFps ? kIndexingFpsState
                                                 : "Converting Unity Fingerprint...";
      job.line_x = 50;
      const std::int32_t p = dlg.m_nIndexProgress.load();
      if (p >= 0 && p <= 100) {
        job.line = molecules                      ? kReadingMoleculesText
                   : kind == IndexInputKind::kFps ? kReadingFpsText
                                                  : kReadingUnityText;
        // RDKit takes most of the job: the molecules done, their rate and the time left.
        if (molecules) {
          const std::string count =
              MoleculeProgressText(dlg.m_IndexMolecules, SteadyMilliseconds());
          if (!count.empty()) job.line += "  " + count;
        }
        job.bar = p * width / 100;
      } else if (p == 101) {
        // Ordering and writing get a bar of their own, from empty again.
        job.line = kIndexingText;
        const std::int32_t w = std::clamp(dlg.m_nIndexWriteProgress.load(), 0, 100);
        job.bar = w * width / 100;
      }
      job.loading = dlg.m_bLoading;
      break;
    }
    case JOB_COMPARING: {
      job.state = "Comparing Two Libraries...";
      const std::int64_t p = dlg.m_nProgress.load();
      const std::uint32_t elapsed = now - dlg.m_dwStartTick.load();
      if (p <= 0) {
        // The engine prepares the reference library before its first batch.
        job.line = Format("Time: %.2f sec      Preparing...", elapsed / 1000.0);
      } else {
        // A paint in the same tick as the job start: count it as 1 ms, never divide by 0.
        const std::int64_t divisor = elapsed == 0 ? 1 : elapsed;
        const std::int64_t done = std::int64_t{dlg.m_CompareJob.ref_padded_count} * 128 * p;
        job.line = Format("Time: %.2f sec      Throughput: %lld kilo Tc/sec", elapsed / 1000.0,
                          static_cast<long long>(done / divisor));
      }
      job.bar = static_cast<int>(p * width * 128 /
                                 (std::int64_t{dlg.m_CompareJob.cand_padded_count} + 127));
      job.loading = dlg.m_bLoading;
      break;
    }
    default:
      if (dlg.m_bLoading) {
        job.state = "Loading Fingerprint Library...";
        job.line = "Loading...";
        job.line_x = 50;
      } else {
        job.state = "Idle";
        job.line = dlg.m_strStatus;
      }
      break;
  }
  if (dlg.m_bStopping) job.state = "Stopping...";
  return job;
}

void PaintJob(const CTavrinDlg& dlg, Canvas& canvas, int width, int height, std::uint32_t now) {
  canvas.FillRect(JobBand(width, height), dlg.m_brJob);
  canvas.Text(20, 174, "Job Status:", kJobHeadingColor);
  const JobDisplay job = DescribeJob(dlg, width, now);
  canvas.Text(120, 174, job.state, kJobTextColor);
  if (!job.line.empty()) canvas.Text(job.line_x, kJobLineY, job.line, kJobTextColor);
  if (job.bar >= 0) canvas.FillRect({0, kBarTop, job.bar, kBarBottom}, dlg.m_brProgress);
  // A load beside another job: its line under the bar.
  if (job.loading) canvas.Text(50, kLoadLineY, "Loading...", kJobTextColor);
}

// The histogram view keeps the work under way in sight: the job line (or what the window is
// doing) and a thin bar, in the job band's colours, above the tallest bar.
void PaintHistogramJobStrip(const CTavrinDlg& dlg, Canvas& canvas, int width, std::uint32_t now) {
  if (dlg.m_nJobState.load() == JOB_IDLE && !dlg.m_bLoading && !dlg.m_bStopping) return;
  const JobDisplay job = DescribeJob(dlg, width, now);
  canvas.FillRect(HistogramJobStrip(width), dlg.m_brJob);
  const std::string& text = dlg.m_bStopping || job.line.empty() ? job.state : job.line;
  canvas.Text(10, 1, text, kJobTextColor);
  if (job.bar >= 0) canvas.FillRect({0, 18, job.bar, 23}, dlg.m_brProgress);
}

// The device band holds one text row per 16 pixels: the device's three rows (or the reason
// there is none), then the engine that compares when it is not the device. A fourth row
// makes the band one row taller, into the gap above the library band.
void PaintDeviceBand(const CTavrinDlg& dlg, Canvas& canvas, int width) {
  const bool device = dlg.m_nDeviceCount >= 1;
  const int engine_row = device ? 62 : 31;
  const bool engine_line = !dlg.m_strHostEngine.empty();
  const int bottom = engine_line ? std::max(70, engine_row + kRowPitch) : 70;
  canvas.FillRect({0, 10, width, bottom}, dlg.m_brDevice);
  if (device) {
    canvas.Text(20, 14, "Device Name:", kDeviceTextColor);
    canvas.Text(160, 14, dlg.m_szDeviceName, kDeviceTextColor);
    canvas.Text(20, 30,
                Format("Total Global Memory:        %llu M Bytes ",
                       static_cast<unsigned long long>(dlg.m_nGlobalMem >> 20)),
                kDeviceTextColor);
    canvas.Text(20, 46,
                Format("Number of Multi-Processor: %d        Clock Rate: %d kHz",
                       dlg.m_nMultiProcessors, dlg.m_nClockRate),
                kDeviceTextColor);
  } else {
    canvas.Text(20, 15,
                dlg.m_nDeviceCount == -1 ? "CUDA Driver and Runtime version may be mismatched!"
                                         : "No Compatiable CUDA Device is Found!",
                kDeviceTextColor);
  }
  if (engine_line) canvas.Text(20, engine_row, dlg.m_strHostEngine, kDeviceTextColor);
}

void PaintStatusView(const CTavrinDlg& dlg, Canvas& canvas, int width, int height,
                     std::uint32_t now) {
  PaintDeviceBand(dlg, canvas, width);

  canvas.FillRect({0, 80, width, 160}, dlg.m_brLibrary);
  canvas.Text(20, 84, "Reference Library", kLibraryHeadingColor);
  canvas.Text(width / 2 + 20, 85, "Candidate Library", kLibraryHeadingColor);
  PaintLibrary(dlg.m_RefLib, 20, canvas);
  PaintLibrary(dlg.m_CandLib, width / 2 + 20, canvas);

  PaintJob(dlg, canvas, width, height, now);
}

}  // namespace

namespace {

void PaintHistogramView(const CTavrinDlg& dlg, Canvas& canvas, int width, int height) {
  PaintHistogram(dlg.m_Hist, dlg.m_nHistMax, dlg.m_nHistTotal, canvas, width, height);
}

}  // namespace

void PaintPanel(const CTavrinDlg& dlg, Canvas& canvas, int width, int height,
                std::uint32_t now_ms) {
  if (dlg.m_nView == VIEW_HISTOGRAM) {
    PaintHistogramView(dlg, canvas, width, height);
    PaintHistogramJobStrip(dlg, canvas, width, now_ms);
    // The tooltip covers the strip's text row while it stands; the thin bar stays in sight.
    if (!dlg.m_strTooltip.empty()) {
      canvas.FillRect({0, 0, width, 17}, dlg.m_brProgress);
      canvas.Text(10, 0, dlg.m_strTooltip, kBlack);
    }
  } else {
    PaintStatusView(dlg, canvas, width, height, now_ms);
  }
}

}  // namespace tavrin
