// tavrin: the command line. Each subcommand lives in its own file and registers itself here.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "platform/output_plan.h"

namespace {

CLI::App* Subcommand(CLI::App& app, const std::string& name) {
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    if (sub->get_name() == name) return sub;
  }
  return nullptr;
}

// After a failed parse: an argument that starts with '-' and is no option of the command is
// most likely a file name, which CLI11 took for an unknown option.
void HintAtDashFileNames(CLI::App& app, int argc, char** argv) {
  CLI::App* sub = argc > 1 ? Subcommand(app, argv[1]) : nullptr;
  if (sub == nullptr) return;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") return;
    if (arg.size() < 2 || arg[0] != '-') continue;
    const std::string name = arg.substr(0, arg.find('='));
    if (sub->get_option_no_throw(name) != nullptr || name == "-h" || name == "--help") continue;
    std::fprintf(stderr,
                 "hint: if %s is a file name, put it after --, as in: tavrin %s ... -- %s\n",
                 arg.c_str(), argv[1], arg.c_str());
    return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Tavrin: compare two fingerprint libraries by Tanimoto similarity"};
  app.set_version_flag("--version", "tavrin 0.8");
  app.require_subcommand(1);
  tavrin::cli::RegisterCommands(app);
  int code = 0;
  if (argc > 1 && argv[1][0] != '-' && Subcommand(app, argv[1]) == nullptr) {
    std::string known;
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
      known.append(known.empty() ? "" : ", ").append(sub->get_name());
    }
    std::fprintf(stderr,
                 "tavrin: unknown command \"%s\" (commands: %s; tavrin --help tells more)\n",
                 argv[1], known.c_str());
    code = static_cast<int>(CLI::ExitCodes::ExtrasError);
  } else {
    try {
      app.parse(argc, argv);
      code = tavrin::cli::ExitCode();
    } catch (const CLI::ParseError& e) {
      code = app.exit(e);
      if (code != 0) HintAtDashFileNames(app, argc, argv);
    }
  }
  if (const tavrin::Status written = tavrin::FinishStandardOutput(); !written.ok()) {
    std::fprintf(stderr, "%s\n", written.message.c_str());
    if (code == 0) code = 1;
  }
  return code;
}
