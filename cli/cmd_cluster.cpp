// tavrin cluster: Taylor-Butina clusters of one library at a Tanimoto threshold, written as TSV.
#include <memory>

#include "cli/commands.h"
#include "search/search_options.h"

namespace tavrin::cli {

void RegisterClusterCommand(CLI::App& app) {
  auto request = std::make_shared<ClusterRequest>();
  CLI::App* cmd = app.add_subcommand(
      "cluster",
      "Cluster one library at a Tanimoto threshold (Taylor-Butina on its exact neighbour lists) "
      "and write each compound's cluster as TSV");
  AddClusterOptions(cmd, *request);
  cmd->footer(
      "Exit codes: 0 done; 1 the library did not load, the output was not written or the "
      "neighbour lists do not fit in memory; 2 the library or options make no clustering; 3 "
      "the search failed; 130 cancelled (Ctrl-C; 143 for SIGTERM, 129 for SIGHUP).");
  cmd->callback([request] {
    SetExitCode(RunNeighbourJob("tavrin cluster", request->engine, request->threads, request->json,
                                "Clustering",
                                [request](const EngineSelection& selection, MessageSink& sink,
                                          const FileCompareControl& control) {
                                  return RunFileCluster(*request, selection, sink, control);
                                }));
  });
}

}  // namespace tavrin::cli
