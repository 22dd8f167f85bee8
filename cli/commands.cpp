#include "cli/commands.h"

namespace tavrin::cli {

namespace {
int g_exit_code = 0;
}

int ExitCode() {
  return g_exit_code;
}
void SetExitCode(int code) {
  g_exit_code = code;
}

void RegisterCommands(CLI::App& app) {
  RegisterIndexCommand(app);
  RegisterInfoCommand(app);
  RegisterCompareCommand(app);
  RegisterExportCommand(app);
}

}  // namespace tavrin::cli
