// tavrin: the command line. Each subcommand lives in its own file and registers itself here.
#include <CLI/CLI.hpp>

#include "cli/commands.h"

int main(int argc, char** argv) {
  CLI::App app{"Tavrin: compare two fingerprint libraries by Tanimoto similarity"};
  app.set_version_flag("--version", "tavrin 0.8");
  app.require_subcommand(1);
  tavrin::cli::RegisterCommands(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  return tavrin::cli::ExitCode();
}
