// The options of a search and of a clustering as the terminal programs take them: `tavrin
// search` and `tavrin-mpi search` register the same arguments with the same help.
#pragma once

#include <CLI/CLI.hpp>

#include "search/search_job.h"

namespace tavrin {

// Adds the search's arguments and options to `cmd`, filling `request`. The threshold is read as
// a float into request.query (has_threshold set when given).
void AddSearchOptions(CLI::App* cmd, SearchRequest& request);

void AddClusterOptions(CLI::App* cmd, ClusterRequest& request);

}  // namespace tavrin
