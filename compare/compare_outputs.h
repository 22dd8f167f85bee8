// The files a comparison writes (--export, --matches, --plot), for every front end that
// compares files: checked before the comparison starts by the rules every output follows
// (platform/output_plan.h), written after it, each through a temporary file so that a failed or
// stopped run leaves no partial file and an existing one as it was.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/comparison.h"
#include "platform/messages.h"
#include "platform/status.h"

namespace tavrin {

struct CompareOutputs {
  std::string export_path;   // the histogram as tab-separated text (CR LF); "" = none
  std::string matches_path;  // each candidate's best match as TSV; "" = none
  std::string plot_path;     // the histogram drawn into FILE.png or FILE.svg; "" = none
  // "-" names standard output for the export and the matches.
};

// The checks before a comparison: no output may land on an input (each of `inputs`, and the
// names file beside it), on another output, or on the file standard output goes to; an output
// folder must take a file; --plot must name a PNG or SVG file this build can draw. Ok with
// whether an output goes to standard output (the command's report then goes to stderr); else
// the sink heard why (kIo: cannot be written; kRefused, kUnavailable).
Result<bool> CheckCompareOutputs(const CompareOutputs& outputs,
                                 const std::vector<std::string>& inputs, MessageSink& sink);

// What the histogram files show.
struct HistogramOutput {
  TCHist hist{};
  std::int64_t reference_count = 0;
  std::int64_t candidate_count = 0;
  bool exclude_self = false;
  std::string reference_name;  // the plot's title names both inputs
  std::string candidate_name;
};

// After the comparison: the plot, then the export (which an empty histogram does not write,
// with a note). kCancelled when `cancel` is set before a file is put in place, kIo (told to the
// sink) when one cannot be written.
Status WriteHistogramOutputs(const CompareOutputs& outputs, const HistogramOutput& histogram,
                             const std::atomic<bool>* cancel, MessageSink& sink);

}  // namespace tavrin
