// What a finished comparison tells the user: totals, throughput, the status line, and the
// histogram export file. Shared by the command line and the window.
#pragma once

#include <cstdint>
#include <string>

#include "engine/comparison.h"
#include "platform/messages.h"

namespace tavrin {

struct HistTotals {
  std::int32_t max = 0;    // largest bin (0 = nothing to show)
  std::int32_t total = 0;  // sum of all bins
};
HistTotals TotalHistogram(const TCHist& hist);

// Tc per millisecond (= kilo Tc/sec): reference x candidate counts in 64-bit arithmetic over
// the elapsed milliseconds, truncated; 0 ms counts as 1 ms.
std::int64_t ThroughputKiloTcPerSec(std::int32_t reference_count, std::int32_t candidate_count,
                                    std::uint32_t elapsed_ms);

// The label of edge k of the bins (0..100): the shortest decimal that every Tc two 992-bit
// fingerprints can have in bin k or above reaches, and none below: "0.101" for the edge of
// bin 10 (about 10/99.0001), "0" and "1" at the ends.
std::string BinEdgeLabel(int k);

// The values bins first..last hold, from those labels: "[0.101, 0.202)", and "[0.909, 1]" or
// "Tc = 1" where the range ends with the last bin.
std::string BinRangeText(int first, int last);

// "Calculation Time: %.2f sec  Throughput: %d kilo Tc/sec".
std::string StatusLine(std::uint32_t elapsed_ms, std::int64_t throughput);

// The export file's bytes: two count lines, the column header, 100 bin lines, CR LF.
std::string FormatHistogramExport(const TCHist& hist, std::int32_t reference_count,
                                  std::int32_t candidate_count, std::int32_t total);

// Writes FormatHistogramExport() through a temporary file and a rename; on failure reports to
// `sink` naming the file and the reason, and leaves an existing file as it was.
bool WriteHistogramExport(const std::string& path, const TCHist& hist, std::int32_t reference_count,
                          std::int32_t candidate_count, MessageSink& sink);

}  // namespace tavrin
