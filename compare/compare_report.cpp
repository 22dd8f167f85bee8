#include "compare/compare_report.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/tanimoto.h"

namespace tavrin {

// The bins of 0.01 are in --export and --json; only Tc = 1.0 reaches bin 99.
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
    std::snprintf(line, sizeof line, "  [%.2f, %.2f] %10" PRId64 " %6.1f%%  ", r / 10.0,
                  (r + 1) / 10.0, rows[r], percent(rows[r]));
    out << line << std::string(static_cast<std::size_t>(bar), '#') << '\n';
  }
  std::snprintf(line, sizeof line, "  Tc = 1.00    %10d %6.1f%%\n", hist[kHistBins - 1],
                percent(hist[kHistBins - 1]));
  out << line;
  return out.str();
}

std::string CompareReportJson(const CompareReport& report) {
  nlohmann::ordered_json json;
  json["histogram"] = report.hist;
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
