// The rules for the files a job writes, the same for every front end and every output (index
// OUTPUT, compare --export, --matches and --plot, search and cluster --out, Python's index):
// checked together before any work starts, so that no output lands on an input or on another
// output, and a failed run damages nothing. And the check that standard output was written.
#pragma once

#include <string>
#include <vector>

#include "platform/messages.h"
#include "platform/output_path.h"
#include "platform/status.h"

namespace tavrin {

// How outputs name standard output: "-".
inline constexpr const char* kStandardOutputName = "-";

// The path a writer opens for an output argument: "-" becomes /dev/stdout, which the writers
// stream to (never rename over), whatever standard output is.
std::string OutputPath(const std::string& argument);

// The outputs of one run, checked together before any work starts.
class OutputPlan {
 public:
  // A file the job reads: no output may land on it.
  void AddInput(const std::string& path);

  // Checks the output `argument` ("-" = standard output) given with `option` ("--export";
  // "OUTPUT" for a positional) and adds it. Refused, after telling `sink` about `argument`:
  //   kIo: the path cannot take an output (a directory, a folder that does not exist, no
  //        permission to make a file there);
  //   kRefused: a file that would be renamed over an input, over an output added before, or
  //        over the file the shell sends standard output to (what is printed there would be
  //        lost with the old file).
  // Character devices, FIFOs and standard output may take several outputs one after another.
  Status Add(const std::string& option, const std::string& argument, MessageSink& sink);

  // Whether an output goes to standard output: the job's own report then goes to stderr.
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

// Flushes standard output and checks that everything printed there was written: kIo, with the
// reason, when it was not (a full disk, /dev/full, a closed descriptor).
Status FinishStandardOutput();

}  // namespace tavrin
