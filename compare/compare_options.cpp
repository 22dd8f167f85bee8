#include "compare/compare_options.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace tavrin {

CLI::Validator OutputFileName() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (value.empty()) return "needs a file name ('-' for standard output)";
        return {};
      },
      "FILE");
}

CLI::Validator ThreadCount() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || errno != 0 || n < 0 || n > 100000) {
          return "takes a whole number of threads, 0 for one per core (not \"" + value + "\")";
        }
        return {};
      },
      "N");
}

void AddCompareOptions(CLI::App* cmd, FileCompareRequest& request) {
  cmd->add_option("REFERENCE", request.reference_path,
                  "reference library file (.spa or .ifp) or library set manifest")
      ->required();
  cmd->add_option("CANDIDATE", request.candidate_path,
                  "candidate library file (.spa or .ifp) or library set manifest")
      ->required();
  cmd->add_option("--format", request.format,
                  "library format of both files (default: what the reference file's header says)")
      ->check(CLI::IsMember({"spa", "ifp"}));
  cmd->add_flag("--exclude-self", request.exclude_self,
                "self-comparison: leave out each compound's match with itself (the two libraries "
                "must hold the same fingerprints in the same order)");
  cmd->add_option("--engine", request.engine,
                  "auto (CUDA when a device is present, else host), host or cuda; default: "
                  "TAVRIN_ENGINE, else auto")
      ->check(CLI::IsMember({"auto", "host", "cuda"}));
  cmd->add_option("--threads", request.threads, "host engine threads (0 = all cores)")
      ->check(ThreadCount());
  cmd->add_option("--export", request.outputs.export_path,
                  "write the histogram as a tab-separated text file (CR LF); - for standard "
                  "output")
      ->check(OutputFileName());
  cmd->add_option("--matches", request.outputs.matches_path,
                  "write each candidate's best reference and Tc as TSV (library positions; with "
                  "record numbers and names when both libraries have a .names file); - for "
                  "standard output")
      ->check(OutputFileName());
  cmd->add_option("--plot", request.outputs.plot_path,
                  "draw the histogram as the window does into FILE.png or FILE.svg");
  cmd->add_flag("--json", request.json, "print the result as one JSON object");
  cmd->add_option("--memory", request.memory,
                  "memory the comparison may use, e.g. 512M or 2G (default: three quarters of "
                  "physical memory); candidates are streamed a shard at a time, and a reference "
                  "that does not fit is taken a chunk of shards at a time");
  cmd->add_option("--checkpoint", request.checkpoint_dir,
                  "folder that keeps finished candidate blocks; the same command run again "
                  "continues where a crashed or killed run stopped");
}

}  // namespace tavrin
