#include "compare/compare_outputs.h"

#include "compare/report.h"
#include "library/names_sidecar.h"
#include "platform/output_plan.h"
#include "platform/told.h"
#include "plot/histogram_plot.h"

namespace tavrin {

Result<bool> CheckCompareOutputs(const CompareOutputs& outputs,
                                 const std::vector<std::string>& inputs, MessageSink& sink) {
  OutputPlan plan;
  for (const std::string& input : inputs) {
    plan.AddInput(input);
    // A names file is an input too: --matches onto it would take the names away.
    plan.AddInput(NamesSidecarPath(input));
  }
  if (!outputs.export_path.empty()) {
    if (Status added = plan.Add("--export", outputs.export_path, sink); !added.ok()) return added;
  }
  if (!outputs.matches_path.empty()) {
    if (Status added = plan.Add("--matches", outputs.matches_path, sink); !added.ok()) return added;
  }
  if (!outputs.plot_path.empty()) {
    if (const Status available = PlotAvailable(); !available.ok()) {
      return Told(sink, ErrorKind::kUnavailable, outputs.plot_path, "--plot: " + available.message);
    }
    if (PlotKind(outputs.plot_path).empty()) {
      return Told(sink, ErrorKind::kRefused, outputs.plot_path,
                  "--plot writes PNG or SVG: name the file .png or .svg");
    }
    if (Status added = plan.Add("--plot", outputs.plot_path, sink); !added.ok()) return added;
  }
  return plan.UsesStandardOutput();
}

Status WriteHistogramOutputs(const CompareOutputs& outputs, const HistogramOutput& histogram,
                             const std::atomic<bool>* cancel, MessageSink& sink) {
  const Status stopped = Status::Error(ErrorKind::kCancelled, "the comparison was cancelled");
  if (!outputs.plot_path.empty()) {
    if (Stopped(cancel)) return stopped;
    HistogramPlot plot;
    plot.hist = histogram.hist;
    plot.reference_count = histogram.reference_count;
    plot.candidate_count = histogram.candidate_count;
    plot.exclude_self = histogram.exclude_self;
    plot.reference_name = histogram.reference_name;
    plot.candidate_name = histogram.candidate_name;
    const Status written = WriteHistogramPlot(outputs.plot_path, plot);
    if (!written.ok()) return Told(sink, ErrorKind::kIo, outputs.plot_path, written.message);
  }
  if (!outputs.export_path.empty()) {
    if (TotalHistogram(histogram.hist).max < 1) {
      sink.Message(outputs.export_path, "not written: the histogram counted no compound");
    } else if (Stopped(cancel)) {
      return stopped;
    } else if (!WriteHistogramExport(OutputPath(outputs.export_path), histogram.hist,
                                     static_cast<std::int32_t>(histogram.reference_count),
                                     static_cast<std::int32_t>(histogram.candidate_count), sink)) {
      return Status::Error(ErrorKind::kIo, "the histogram export was not written");
    }
  }
  return Status::Ok();
}

}  // namespace tavrin
