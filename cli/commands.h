#pragma once

#include <CLI/CLI.hpp>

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
void RegisterExportCommand(CLI::App& app);   // tavrin export

}  // namespace tavrin::cli
