// What a finished comparison of files tells the user on the terminal: the text report (status
// line and the histogram in tenths) or one JSON object, the same for `tavrin compare` and
// `tavrin-mpi compare`, one file or library sets; and the JSON of a comparison that ended
// without a result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "compare/engine_select.h"
#include "engine/comparison.h"
#include "platform/messages.h"

namespace tavrin {

struct CompareReport {
  TCHist hist{};
  std::int64_t reference_count = 0;
  std::int64_t candidate_count = 0;
  bool potentially_identical = false;
  bool exclude_self = false;
  std::uint32_t elapsed_ms = 0;
  std::int64_t throughput = 0;  // kilo Tc/sec
  std::string status_line;
  std::string engine;         // "host" or "cuda"
  std::string engine_detail;  // e.g. "avx2, 2 threads"
  std::string kernel;         // the kernel that compared
  int threads = 0;
  bool pruning = false;
  // A comparison through library sets (a manifest, --memory or --checkpoint) says how it went.
  struct SetFields {
    std::size_t reference_shards = 0;
    std::size_t candidate_blocks = 0;
    std::size_t blocks_resumed = 0;  // taken from the checkpoint
    std::size_t reference_chunks = 0;
    std::int64_t chunk_comparisons_skipped = 0;
  };
  std::optional<SetFields> set;
  // How "auto" chose (or why a forced engine ran): the estimates and the figures they come
  // from, and how many comparisons (blocks) ran on each side.
  std::optional<EngineChoice> choice;
  int device_comparisons = 0;
  int host_comparisons = 0;
};

// The status line, then the best Tc of the candidates in tenths with bars, and the count of
// exact matches; lines end in LF.
std::string CompareReportText(const CompareReport& report);

// One JSON object on one line (no line feed); "bin_edges" holds the 101 true edges.
std::string CompareReportJson(const CompareReport& report);

// What --json prints when the command ends without a result: every message, and the error with
// its code word ("load_failed", "refused", ...), its message, its file and the exit code.
std::string CompareErrorJson(const std::vector<UserMessage>& messages, const std::string& code,
                             int exit_code);

}  // namespace tavrin
