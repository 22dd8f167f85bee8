// The command line's rules for the files its commands write, the same for every command and
// option that names one (index OUTPUT, compare --export and --matches, ...), and the check
// that standard output itself was written.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "library/library_file.h"  // IsForeignFile, for the commands
#include "platform/messages.h"
#include "platform/output_path.h"

namespace tavrin::cli {

// How the command line names standard output: "-".
inline constexpr const char* kStandardOutputName = "-";

// The path a writer opens for an output argument: "-" becomes /dev/stdout, which the writers
// stream to (never rename over), whatever standard output is.
std::string OutputPath(const std::string& argument);

// For an option or argument that names an output: refuses an empty name.
CLI::Validator OutputFileName();

// The outputs of one run, checked together before any work starts.
class OutputPlan {
 public:
  // A file the command reads: no output may land on it.
  void AddInput(const std::string& path);

  // Checks the output `argument` ("-" = standard output) given with `option` ("--export";
  // "OUTPUT" for a positional) and adds it. Refused, after telling `sink` about `argument`:
  //   exit 1: the path cannot take an output (a directory, a folder that does not exist, no
  //           permission to make a file there);
  //   exit 2: a file that would be renamed over an input, over an output added before, or over
  //           the file the shell sends standard output to (what is printed there would be
  //           lost with the old file).
  // Character devices, FIFOs and standard output may take several outputs one after another.
  bool Add(const std::string& option, const std::string& argument, MessageSink& sink,
           int* exit_code);

  // Whether an output goes to standard output: the command's own report then goes to stderr.
  bool UsesStandardOutput() const { return m_uses_stdout; }

 private:
  struct Named {
    std::string option;
    std::string argument;
    OutputTarget target;
  };
  std::vector<Named> m_inputs;
  std::vector<Named> m_outputs;
  bool m_uses_stdout = false;
};

// Flushes standard output and checks that everything printed there was written. False, with
// the reason in `error`, when it was not (a full disk, /dev/full, a closed descriptor).
bool FinishStandardOutput(std::string* error);

}  // namespace tavrin::cli
