#include "compare/compare_report.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "compare/report.h"
#include "engine/tanimoto.h"

namespace tavrin {

// Rows of ten bins at their true edges; the bins themselves are in --export and --json.
std::string CompareReportText(const CompareReport& report) {
  constexpr int kRows = 10;
  constexpr int kBinsPerRow = kHistBins / kRows;
  constexpr int kBarWidth = 40;
  const TCHist& hist = report.hist;
  const std::int64_t candidates = report.candidate_count;
  std::array<std::int64_t, kRows> rows{};
  for (int k = 0; k < kHistBins; ++k) rows[k / kBinsPerRow] += hist[k];
  const std::int64_t largest =
      std::max<std::int64_t>(1, *std::max_element(rows.begin(), rows.end()));
  const auto percent = [candidates](std::int64_t count) {
    return candidates > 0 ? static_cast<double>(count) * 100.0 / static_cast<double>(candidates)
                          : 0.0;
  };

  std::ostringstream out;
  out << report.status_line << '\n';
  out << "Best Tc of " << candidates << " candidates (" << report.engine << " engine";
  if (!report.engine_detail.empty()) out << ": " << report.engine_detail;
  out << "):\n";
  char line[128];
  for (int r = 0; r < kRows; ++r) {
    const std::int64_t bar =
        rows[r] == 0 ? 0 : std::max<std::int64_t>(1, rows[r] * kBarWidth / largest);
    std::snprintf(line, sizeof line, "  %-18s %10" PRId64 " %6.1f%%  ",
                  BinRangeText(r * kBinsPerRow, r * kBinsPerRow + kBinsPerRow - 1).c_str(), rows[r],
                  percent(rows[r]));
    out << line << std::string(static_cast<std::size_t>(bar), '#') << '\n';
  }
  std::snprintf(line, sizeof line, "  %-18s %10d %6.1f%%\n", "Tc = 1", hist[kHistBins - 1],
                percent(hist[kHistBins - 1]));
  out << line;
  return out.str();
}

std::string CompareReportJson(const CompareReport& report) {
  nlohmann::ordered_json json;
  json["histogram"] = report.hist;
  json["bin_edges"] = HistogramBinEdges();
  json["reference_count"] = report.reference_count;
  json["candidate_count"] = report.candidate_count;
  json["potentially_identical"] = report.potentially_identical;
  json["exclude_self"] = report.exclude_self;
  json["elapsed_ms"] = report.elapsed_ms;
  json["throughput_ktc_s"] = report.throughput;
  json["status_line"] = report.status_line;
  json["engine"] = report.engine;
  json["kernel"] = report.kernel;
  json["threads"] = report.threads;
  json["pruning"] = report.pruning;
  if (report.set) {
    json["reference_shards"] = report.set->reference_shards;
    json["candidate_blocks"] = report.set->candidate_blocks;
    json["blocks_resumed"] = report.set->blocks_resumed;
    json["reference_chunks"] = report.set->reference_chunks;
    json["chunk_comparisons_skipped"] = report.set->chunk_comparisons_skipped;
  }
  if (report.choice) {
    const EngineChoice& c = *report.choice;
    json["engine_choice"] = {{"engine", c.engine},
                             {"reason", c.reason},
                             {"host_seconds", c.host_seconds},
                             {"device_seconds", c.device_seconds},
                             {"references", c.references},
                             {"candidates", c.candidates},
                             {"host_pairs_per_second", c.host_pairs_per_second},
                             {"host_threads", c.host_threads},
                             {"pruning_gain", c.pruning_gain},
                             {"device_pairs_per_second", c.device_pairs_per_second},
                             {"device_fixed_seconds", c.device_fixed_seconds},
                             {"transfer_seconds", c.transfer_seconds},
                             {"candidate_passes", c.candidate_passes},
                             {"device_memory", c.device_memory},
                             {"device_comparisons", report.device_comparisons},
                             {"host_comparisons", report.host_comparisons}};
  }
  return json.dump();
}

std::string CompareErrorJson(const std::vector<UserMessage>& messages, const std::string& code,
                             int exit_code) {
  nlohmann::ordered_json json;
  std::vector<std::string> texts;
  for (const UserMessage& m : messages) texts.push_back(m.text);
  json["messages"] = texts;
  json["error"] = {{"code", code},
                   {"message", messages.empty() ? std::string() : messages.back().text},
                   {"file", messages.empty() ? std::string() : messages.back().file},
                   {"exit_code", exit_code}};
  return json.dump();
}

}  // namespace tavrin
