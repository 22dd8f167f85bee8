#include "cli/commands.h"

#include <sched.h>

#include <string>

#include "platform/parallel.h"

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
  RegisterSearchCommand(app);
  RegisterClusterCommand(app);
}

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return HardwareThreads();
}

int ThreadsWithin(int threads, MessageSink& sink) {
  const int cores = UsableCores();
  if (threads <= cores) return threads;
  sink.Message("", "note: --threads " + std::to_string(threads) + " is more than the " +
                       std::to_string(cores) + " cores this process may use; " +
                       std::to_string(cores) + " threads run");
  return cores;
}

}  // namespace tavrin::cli
