#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

#include "compare/engine_select.h"
#include "compare/file_compare.h"
#include "platform/messages.h"

namespace tavrin::cli {

// Adds every subcommand to `app`; the chosen one runs from its callback and stores its exit
// code for ExitCode().
void RegisterCommands(CLI::App& app);
int ExitCode();
void SetExitCode(int code);

// One per subcommand, each in its own cmd_*.cpp.
void RegisterIndexCommand(CLI::App& app);    // tavrin index
void RegisterInfoCommand(CLI::App& app);     // tavrin info
void RegisterCompareCommand(CLI::App& app);  // tavrin compare
void RegisterSearchCommand(CLI::App& app);   // tavrin search
void RegisterClusterCommand(CLI::App& app);  // tavrin cluster

// Runs a search or a clustering as the terminal does: engine chosen, signals stop it, a
// progress bar labelled `label`, the JSON error with --json; returns the exit code.
using NeighbourJob = std::function<Status(const EngineSelection& selection, MessageSink& sink,
                                          const FileCompareControl& control)>;
int RunNeighbourJob(const std::string& command, const std::string& engine, int& threads, bool json,
                    const char* label, const NeighbourJob& job);

// Cores this process may run on (its affinity), at least 1.
int UsableCores();

// --threads beyond the usable cores is cut to them, with a note to `sink`.
int ThreadsWithin(int threads, MessageSink& sink);

}  // namespace tavrin::cli
