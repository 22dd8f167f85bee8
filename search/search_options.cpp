#include "search/search_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "compare/compare_options.h"

namespace tavrin {

namespace {

// A Tc from 0 to 1, read as the float every Tc is compared with.
CLI::Validator TcValue() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        char* end = nullptr;
        errno = 0;
        const float t = std::strtof(value.c_str(), &end);
        if (value.empty() || *end != '\0' || errno != 0 || !(t >= 0.0f && t <= 1.0f)) {
          return "takes a Tc from 0 to 1 (not \"" + value + "\")";
        }
        return {};
      },
      "T");
}

// --threshold, read as a float into `threshold`; `given` (when not null) set when it is given.
CLI::Option* AddThreshold(CLI::App* cmd, float& threshold, bool* given, const std::string& help) {
  return cmd
      ->add_option_function<std::string>(
          "--threshold",
          [&threshold, given](const std::string& value) {
            if (given != nullptr) *given = true;
            threshold = std::strtof(value.c_str(), nullptr);
          },
          help)
      ->check(TcValue());
}

void AddEngineOptions(CLI::App* cmd, std::string& format, std::string& engine, int& threads,
                      std::string& memory, bool& json) {
  cmd->add_option("--format", format,
                  "library format of the files (default: what the first file's header says)")
      ->check(CLI::IsMember({"spa", "ifp"}));
  cmd->add_option("--engine", engine,
                  "auto or host (cuda runs no searches); default: TAVRIN_ENGINE, else auto")
      ->check(CLI::IsMember({"auto", "host", "cuda"}));
  cmd->add_option("--threads", threads, "host engine threads (0 = all cores)")
      ->check(ThreadCount());
  cmd->add_option("--memory", memory,
                  "memory the job may use, e.g. 512M or 2G (default: three quarters of physical "
                  "memory)");
  cmd->add_flag("--json", json, "print the report as one JSON object");
}

}  // namespace

void AddSearchOptions(CLI::App* cmd, SearchRequest& request) {
  cmd->add_option("REFERENCE", request.reference_path,
                  "reference library file (.spa or .ifp, either role) or library set manifest")
      ->required();
  cmd->add_option("CANDIDATE", request.candidate_path,
                  "candidate library file (.spa or .ifp, either role) or library set manifest")
      ->required();
  cmd->add_option("--k", request.query.k,
                  "the K nearest references of each candidate (Tc descending, equal Tc to the "
                  "earlier reference in library order)")
      ->check(CLI::Range(1, 1 << 30));
  AddThreshold(cmd, request.query.threshold, &request.query.has_threshold,
               "every reference at Tc >= T (with --k: at most K of them)");
  cmd->add_flag("--exclude-self", request.exclude_self,
                "self-search: leave out each compound's pair with itself (the two libraries must "
                "hold the same fingerprints in the same order)");
  cmd->add_option("--out", request.out_path,
                  "the TSV of neighbours (candidate_record, candidate_name, rank, "
                  "reference_record, reference_name, tc); - for standard output")
      ->required()
      ->check(OutputFileName());
  AddEngineOptions(cmd, request.format, request.engine, request.threads, request.memory,
                   request.json);
  cmd->add_option("--checkpoint", request.checkpoint_dir,
                  "folder that keeps the rows of finished candidate blocks; the same command run "
                  "again continues where a crashed or killed run stopped");
}

void AddClusterOptions(CLI::App* cmd, ClusterRequest& request) {
  cmd->add_option("LIBRARY", request.library_path,
                  "library file (.spa or .ifp, either role) or library set manifest")
      ->required();
  AddThreshold(cmd, request.threshold, nullptr, "neighbours are the compounds at Tc >= T")
      ->required();
  cmd->add_option("--out", request.out_path,
                  "the TSV of clusters (record, name, cluster, is_centroid, neighbours); - for "
                  "standard output")
      ->required()
      ->check(OutputFileName());
  AddEngineOptions(cmd, request.format, request.engine, request.threads, request.memory,
                   request.json);
}

}  // namespace tavrin
