#include "compare/report.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <vector>

#include "engine/tanimoto.h"
#include "library/library_format.h"
#include "platform/file_io.h"
#include "platform/float_text.h"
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

namespace {

// Every Tc two fingerprints of at most 992 bits can have (c / u, 0 <= c <= u <= 992, in float
// as the engines divide), ascending, without repeats.
const std::vector<float>& PossibleTcs() {
  static const std::vector<float> tcs = [] {
    std::vector<float> all;
    all.reserve(500000);
    for (std::int32_t u = 1; u <= FP_BITS; ++u) {
      for (std::int32_t c = 0; c <= u; ++c) all.push_back(Tanimoto(u, c, c));
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
  }();
  return tcs;
}

}  // namespace

std::string BinEdgeLabel(int k) {
  if (k <= 0) return "0";
  if (k >= kHistBins) return "1";
  const float edge = HistogramBinEdges()[static_cast<std::size_t>(k)];
  const std::vector<float>& tcs = PossibleTcs();
  const auto first_in = std::lower_bound(tcs.begin(), tcs.end(), edge);
  const double hi = first_in == tcs.end() ? 1.0 : static_cast<double>(*first_in);
  const double lo = first_in == tcs.begin() ? -1.0 : static_cast<double>(*(first_in - 1));
  // The shortest decimal above every Tc of the bins below and not above any Tc of this one.
  std::int64_t scale = 1;
  for (int decimals = 1; decimals <= 9; ++decimals) {
    scale *= 10;
    auto n = static_cast<std::int64_t>(std::floor(lo * static_cast<double>(scale)));
    while (static_cast<double>(n) / static_cast<double>(scale) <= lo) ++n;
    if (static_cast<double>(n) / static_cast<double>(scale) <= hi) {
      char text[32];
      std::snprintf(text, sizeof text, "%.*f", decimals,
                    static_cast<double>(n) / static_cast<double>(scale));
      return text;
    }
  }
  return ShortestFloatText(edge);
}

std::string BinRangeText(int first, int last) {
  if (first == kHistBins - 1) return "Tc = 1";
  std::string text = "[";
  text.append(BinEdgeLabel(first));
  text.append(", ");
  text.append(last == kHistBins - 1 ? std::string("1]") : BinEdgeLabel(last + 1).append(")"));
  return text;
}

}  // namespace tavrin
