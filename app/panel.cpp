#include "app/panel.h"

#include <cstdarg>
#include <cstdio>

#include "engine/tanimoto.h"
#include "library/library_format.h"

namespace tavrin {

namespace {

// Job line and progress strip; the timer repaints only these two.
constexpr int kJobLineY = 195;
constexpr int kBarTop = 225;
constexpr int kBarBottom = 240;
// Histogram geometry: 100 bars of 4 pixels from x = 20 above the axis at H - 30; the
// tallest bar is 0.8 H high.
constexpr int kHistLeft = 20;
constexpr int kBarWidth = 4;
constexpr int kAxisGap = 30;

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

void PaintJob(const CTavrinDlg& dlg, Canvas& canvas, int width, int height, std::uint32_t now) {
  canvas.FillRect({0, 170, width, height - 10}, dlg.m_brJob);
  canvas.Text(20, 174, "Job Status:", kJobHeadingColor);
  switch (dlg.m_nJobState.load()) {
    case JOB_INDEXING: {
      canvas.Text(120, 174, "Converting Unity Fingerprint...", kJobTextColor);
      const std::int32_t p = dlg.m_nIndexProgress.load();
      if (p >= 0 && p <= 100) {
        canvas.Text(50, kJobLineY, "Reading Unity Fingerprint...", kJobTextColor);
        canvas.FillRect({0, kBarTop, p * width / 100, kBarBottom}, dlg.m_brProgress);
      } else if (p == 101) {
        canvas.Text(50, kJobLineY, "Indexing...", kJobTextColor);
      }
      break;
    }
    case JOB_COMPARING: {
      canvas.Text(120, 174, "Comparing Two Libraries...", kJobTextColor);
      const std::int64_t p = dlg.m_nProgress.load();
      const std::uint32_t elapsed = now - dlg.m_dwStartTick.load();
      // A paint in the same tick as the job start: count it as 1 ms, never divide by 0.
      const std::int64_t divisor = elapsed == 0 ? 1 : elapsed;
      const std::int64_t done = std::int64_t{dlg.m_CompareJob.ref_padded_count} * 128 * p;
      const std::int64_t throughput = done / divisor;
      canvas.Text(15, kJobLineY,
                  Format("Time: %.2f sec      Throughput: %lld kilo Tc/sec", elapsed / 1000.0,
                         static_cast<long long>(throughput)),
                  kJobTextColor);
      const std::int64_t bar =
          p * width * 128 / (std::int64_t{dlg.m_CompareJob.cand_padded_count} + 127);
      canvas.FillRect({0, kBarTop, static_cast<int>(bar), kBarBottom}, dlg.m_brProgress);
      break;
    }
    default:
      canvas.Text(120, 174, "Idle", kJobTextColor);
      canvas.Text(15, kJobLineY, dlg.m_strStatus, kJobTextColor);
      break;
  }
}

void PaintStatusView(const CTavrinDlg& dlg, Canvas& canvas, int width, int height,
                     std::uint32_t now) {
  canvas.FillRect({0, 10, width, 70}, dlg.m_brDevice);
  if (dlg.m_nDeviceCount >= 1) {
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
  if (!dlg.m_strHostEngine.empty()) canvas.Text(20, 40, dlg.m_strHostEngine, kDeviceTextColor);

  canvas.FillRect({0, 80, width, 160}, dlg.m_brLibrary);
  canvas.Text(20, 84, "Reference Library", kLibraryHeadingColor);
  canvas.Text(width / 2 + 20, 85, "Candidate Library", kLibraryHeadingColor);
  PaintLibrary(dlg.m_RefLib, 20, canvas);
  PaintLibrary(dlg.m_CandLib, width / 2 + 20, canvas);

  PaintJob(dlg, canvas, width, height, now);
}

}  // namespace

void PaintHistogram(const TCHist& hist, std::int32_t hist_max, std::int32_t hist_total,
                    Canvas& canvas, int width, int height) {
  if (hist_max < 1) {
    const char* text = "No Histogram Available for Display";
    const TextSize size = canvas.MeasureText(text);
    canvas.Text((width - size.cx) / 2, (height - size.cy) / 2, text, kBlack);
    return;
  }
  const int axis_y = height - kAxisGap;
  for (int i = 0; i < kHistBins; ++i) {
    const int x = kHistLeft + kBarWidth * i;
    canvas.Rectangle({x, BarTop(height, hist[i], hist_max), x + kBarWidth, axis_y});
    if ((i + 1) % 10 == 0) {
      canvas.Text(x - 3, height - 25, Format(i < 10 ? "0.0%d" : "0.%d", i), kBlack);
      canvas.Line(x, height - 29, x, height - 26);
    }
  }
  const int right = kHistLeft + kBarWidth * kHistBins;
  canvas.Line(kHistLeft, axis_y, right, axis_y);
  canvas.SelectDottedPen(kGridColor);
  for (int j = 1; j <= 5; ++j) {
    const int y = static_cast<int>(axis_y - height * 0.8 * j / 5);
    canvas.Line(kHistLeft, y, right, y);
    const double share = static_cast<double>(hist_max) * 100 * j / 5 / hist_total;
    canvas.Text(5, y, Format("%.1f%%", share), kBlack);
  }
  canvas.RestorePen();
}

namespace {

void PaintHistogramView(const CTavrinDlg& dlg, Canvas& canvas, int width, int height) {
  PaintHistogram(dlg.m_Hist, dlg.m_nHistMax, dlg.m_nHistTotal, canvas, width, height);
}

}  // namespace

std::string Format(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof buffer) return std::string(buffer, n);
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(out.data(), out.size(), format, args);
  va_end(args);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

int BarTop(int height, std::int32_t count, std::int32_t max) {
  const double h = height * 0.8 * count / max;
  return static_cast<int>((height - kAxisGap) - h);
}

void PaintPanel(const CTavrinDlg& dlg, Canvas& canvas, int width, int height,
                std::uint32_t now_ms) {
  if (dlg.m_nView == VIEW_HISTOGRAM) {
    PaintHistogramView(dlg, canvas, width, height);
    if (!dlg.m_strTooltip.empty()) {
      canvas.FillRect({0, 0, width, 17}, dlg.m_brProgress);
      canvas.Text(10, 0, dlg.m_strTooltip, kBlack);
    }
  } else {
    PaintStatusView(dlg, canvas, width, height, now_ms);
  }
}

}  // namespace tavrin
