#include "compare/report.h"

#include <cinttypes>
#include <cstdio>

#include "platform/file_io.h"
#include "platform/texts.h"

namespace tavrin {

HistTotals TotalHistogram(const TCHist& hist) {
  HistTotals totals;
  std::int64_t sum = 0;
  for (std::int32_t count : hist) {
    sum += count;
    if (count > totals.max) totals.max = count;
  }
  // A histogram counts candidates, and a library holds at most INT32_MAX of them.
  totals.total = static_cast<std::int32_t>(sum);
  return totals;
}

std::int64_t ThroughputKiloTcPerSec(std::int32_t reference_count, std::int32_t candidate_count,
                                    std::uint32_t elapsed_ms) {
  const std::int64_t pairs =
      static_cast<std::int64_t>(reference_count) * static_cast<std::int64_t>(candidate_count);
  // A comparison that finishes within one tick still took some time: count it as 1 ms.
  const std::int64_t ms = elapsed_ms == 0 ? 1 : static_cast<std::int64_t>(elapsed_ms);
  return pairs / ms;
}

std::string StatusLine(std::uint32_t elapsed_ms, std::int64_t throughput) {
  // The throughput in full 64 bits, so that 10^5 x 10^5 compounds in a short time cannot wrap
  // into a negative number as a 32-bit %d would.
  char line[128];
  std::snprintf(line, sizeof line, kStatusLineFormat, static_cast<double>(elapsed_ms) / 1000.0,
                static_cast<long long>(throughput));
  return line;
}

std::string FormatHistogramExport(const TCHist& hist, std::int32_t reference_count,
                                  std::int32_t candidate_count, std::int32_t total) {
  std::string out;
  out.reserve(100 * 32 + 128);
  char line[128];
  std::snprintf(line, sizeof line,
                "Reference Library: %d compounds\r\nCandidate Library: %d compounds\r\n",
                reference_count, candidate_count);
  out += line;
  out += "Bin \t Raw Counts \t Percentage\r\n";
  for (int i = 0; i < static_cast<int>(hist.size()); ++i) {
    // An empty histogram is never exported; keep the bytes defined anyway (0.00%, not nan%).
    const double percent = total > 0 ? hist[i] * 100.0 / total : 0.0;
    std::snprintf(line, sizeof line, "%d        \t%d \t%.2f%%\r\n", i, hist[i], percent);
    out += line;
  }
  return out;
}

bool WriteHistogramExport(const std::string& path, const TCHist& hist, std::int32_t reference_count,
                          std::int32_t candidate_count, MessageSink& sink) {
  const HistTotals totals = TotalHistogram(hist);
  if (totals.max < 1 || totals.total < 1) {
    sink.Message(path, "no histogram to export: the comparison counted no compound");
    return false;
  }
  const std::string bytes =
      FormatHistogramExport(hist, reference_count, candidate_count, totals.total);
  AtomicFileWriter writer;
  if (!writer.Open(path) || !writer.Write(bytes.data(), bytes.size()) || !writer.Commit()) {
    sink.Message(path, "cannot write the histogram export: " + writer.Error());
    return false;
  }
  return true;
}

}  // namespace tavrin
