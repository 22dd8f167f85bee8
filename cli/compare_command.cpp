#include "cli/compare_command.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/console.h"
#include "cli/output_paths.h"
#include "compare/compare_job.h"
#include "engine/tanimoto.h"
#include "platform/file_io.h"
#include "plot/histogram_plot.h"
#include "sets/library_set.h"
#include "sets/set_compare.h"

namespace tavrin::cli {

void AddCompareOptions(CLI::App* cmd, CompareOptions& options) {
  cmd->add_option("REFERENCE", options.reference_path,
                  "reference library file (.spa or .ifp) or library set manifest")
      ->required();
  cmd->add_option("CANDIDATE", options.candidate_path,
                  "candidate library file (.spa or .ifp) or library set manifest")
      ->required();
  cmd->add_option("--format", options.format,
                  "library format of both files (default: what the reference file's header says)")
      ->check(CLI::IsMember({"spa", "ifp"}));
  cmd->add_flag("--exclude-self", options.exclude_self,
                "self-comparison: leave out each compound's match with itself (the two libraries "
                "must hold the same fingerprints in the same order)");
  cmd->add_option("--engine", options.engine,
                  "auto (CUDA when a device is present, else host), host or cuda; default: "
                  "TAVRIN_ENGINE, else auto")
      ->check(CLI::IsMember({"auto", "host", "cuda"}));
  cmd->add_option("--threads", options.threads, "host engine threads (0 = all cores)")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            char* end = nullptr;
            errno = 0;
            const long n = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || errno != 0 || n < 0 || n > 100000) {
              return "takes a whole number of threads, 0 for one per core (not \"" + value + "\")";
            }
            return {};
          },
          "N"));
  cmd->add_option("--export", options.export_path,
                  "write the histogram as a tab-separated text file (CR LF); - for standard "
                  "output")
      ->check(OutputFileName());
  cmd->add_option("--matches", options.matches_path,
                  "write each candidate's best reference and Tc as TSV (library positions; with "
                  "record numbers and names when both libraries have a .names file); - for "
                  "standard output")
      ->check(OutputFileName());
  cmd->add_option("--plot", options.plot_path,
                  "draw the histogram as the window does into FILE.png or FILE.svg");
  cmd->add_flag("--json", options.json, "print the result as one JSON object");
  cmd->add_option("--memory", options.memory,
                  "memory the comparison may use, e.g. 512M or 2G (default: three quarters of "
                  "physical memory); candidates are streamed a shard at a time, and a reference "
                  "that does not fit is taken a chunk of shards at a time");
  cmd->add_option("--checkpoint", options.checkpoint_dir,
                  "folder that keeps finished candidate blocks; the same command run again "
                  "continues where a crashed or killed run stopped");
}

// The file a refusal or failure is about, for the "FILE: text" line; "" for the pair.
const std::string& CulpritFile(const CompareOptions& options, Culprit culprit) {
  static const std::string kNoFile;
  switch (culprit) {
    case Culprit::kReference:
      return options.reference_path;
    case Culprit::kCandidate:
      return options.candidate_path;
    default:
      return kNoFile;
  }
}

bool OutputsUsable(const CompareOptions& options, MessageSink& sink, int* exit_code,
                   bool* on_stdout) {
  OutputPlan outputs;
  outputs.AddInput(options.reference_path);
  outputs.AddInput(options.candidate_path);
  if (!options.export_path.empty() &&
      !outputs.Add("--export", options.export_path, sink, exit_code)) {
    return false;
  }
  if (!options.matches_path.empty() &&
      !outputs.Add("--matches", options.matches_path, sink, exit_code)) {
    return false;
  }
  if (!options.plot_path.empty()) {
    std::string why_not;
    if (!PlotAvailable(&why_not)) {
      sink.Message(options.plot_path, "--plot: " + why_not);
      *exit_code = kExitRefused;
      return false;
    }
    if (PlotKind(options.plot_path).empty()) {
      sink.Message(options.plot_path, "--plot writes PNG or SVG: name the file .png or .svg");
      *exit_code = kExitRefused;
      return false;
    }
    if (!outputs.Add("--plot", options.plot_path, sink, exit_code)) return false;
  }
  if (on_stdout != nullptr) *on_stdout = outputs.UsesStandardOutput();
  return true;
}

namespace {
std::string BaseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

bool WritePlotFile(const CompareOptions& options, const TCHist& hist, std::int64_t reference_count,
                   std::int64_t candidate_count, MessageSink& sink) {
  HistogramPlot plot;
  plot.hist = hist;
  plot.reference_count = reference_count;
  plot.candidate_count = candidate_count;
  plot.exclude_self = options.exclude_self;
  plot.reference_name = BaseName(options.reference_path);
  plot.candidate_name = BaseName(options.candidate_path);
  const Status written = WriteHistogramPlot(options.plot_path, plot);
  if (!written.ok()) sink.Message(options.plot_path, written.message);
  return written.ok();
}

// The bins of 0.01 are in --export and --json; only Tc = 1.0 reaches bin 99.
void PrintText(const std::string& status_line, const TCHist& hist, std::int64_t candidates,
               const std::string& engine_name, const std::string& engine_detail,
               std::FILE* stream) {
  constexpr int kRows = 10;
  constexpr int kBinsPerRow = kHistBins / kRows;
  constexpr int kBarWidth = 40;
  std::array<std::int64_t, kRows> rows{};
  for (int k = 0; k < kHistBins; ++k) rows[k / kBinsPerRow] += hist[k];
  const std::int64_t largest =
      std::max<std::int64_t>(1, *std::max_element(rows.begin(), rows.end()));
  const auto percent = [candidates](std::int64_t count) {
    return candidates > 0 ? static_cast<double>(count) * 100.0 / static_cast<double>(candidates)
                          : 0.0;
  };

  std::ostringstream out;
  out << status_line << '\n';
  out << "Best Tc of " << candidates << " candidates (" << engine_name << " engine";
  if (!engine_detail.empty()) out << ": " << engine_detail;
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
  std::fputs(out.str().c_str(), stream);
}

bool ParseMemorySize(const std::string& text, std::uint64_t* bytes) {
  std::size_t end = 0;
  while (end < text.size() &&
         (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.')) {
    ++end;
  }
  if (end == 0 ||
      std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), '.') > 1) {
    return false;
  }
  const double number = std::strtod(text.substr(0, end).c_str(), nullptr);
  std::string unit = text.substr(end);
  for (char& ch : unit) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (unit.size() > 1 && (unit.ends_with("IB") || unit.ends_with("B"))) {
    unit.resize(unit.size() - (unit.ends_with("IB") ? 2 : 1));
  }
  double scale = 1;
  if (unit == "K") {
    scale = 1024.0;
  } else if (unit == "M") {
    scale = 1024.0 * 1024;
  } else if (unit == "G") {
    scale = 1024.0 * 1024 * 1024;
  } else if (unit == "T") {
    scale = 1024.0 * 1024 * 1024 * 1024;
  } else if (!unit.empty() && unit != "B") {
    return false;
  }
  const double value = std::floor(number * scale);
  if (!(value >= 1) || value > 1.8e19) return false;
  *bytes = static_cast<std::uint64_t>(value);
  return true;
}

std::uint64_t DefaultMemoryBytes(int processes) {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t physical =
      pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                            : std::uint64_t{4} << 30;
  return physical / 4 * 3 / static_cast<std::uint64_t>(std::max(processes, 1));
}

bool UsesSetPath(const CompareOptions& options) {
  return !options.memory.empty() || !options.checkpoint_dir.empty() ||
         IsLibrarySetManifest(options.reference_path) ||
         IsLibrarySetManifest(options.candidate_path);
}

}  // namespace tavrin::cli
