#include "cli/output_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "library/library_format.h"
#include "platform/file_io.h"

namespace tavrin::cli {

namespace {

constexpr int kExitNotWritten = 1;
constexpr int kExitRefused = 2;

}  // namespace

std::string OutputPath(const std::string& argument) {
  return argument == kStandardOutputName ? "/dev/stdout" : argument;
}

CLI::Validator OutputFileName() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (value.empty()) return "needs a file name ('-' for standard output)";
        return {};
      },
      "FILE");
}

void OutputPlan::AddInput(const std::string& path) {
  Named input;
  input.argument = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    input.target.exists = true;
    input.target.device = st.st_dev;
    input.target.inode = st.st_ino;
    input.target.mode = st.st_mode;
  }
  m_inputs.push_back(input);
}

bool OutputPlan::Add(const std::string& option, const std::string& argument, MessageSink& sink,
                     int* exit_code) {
  const OutputResolution resolved = ResolveOutputPath(OutputPath(argument));
  if (!resolved.ok) {
    sink.Message(argument, "cannot write here: " + resolved.error);
    *exit_code = kExitNotWritten;
    return false;
  }
  const OutputTarget& target = resolved.target;
  // Only a file that is renamed over can swallow another: a stream takes one output after
  // the other.
  if (target.IsFile()) {
    for (const Named& input : m_inputs) {
      if (input.target.exists && SameTarget(target, input.target)) {
        sink.Message(argument, "is one of the files this command reads (" + input.argument +
                                   "); choose another output file");
        *exit_code = kExitRefused;
        return false;
      }
    }
    for (const Named& earlier : m_outputs) {
      if (SameTarget(target, earlier.target)) {
        sink.Message(argument, option + " and " + earlier.option + " name the same file");
        *exit_code = kExitRefused;
        return false;
      }
    }
    const OutputTarget out = DescriptorTarget(STDOUT_FILENO);
    if (out.exists && S_ISREG(out.mode) && SameTarget(target, out)) {
      sink.Message(argument,
                   "is also the file standard output goes to; choose another output file or "
                   "write it with " +
                       option + " -");
      *exit_code = kExitRefused;
      return false;
    }
    // Its folder must take the temporary file.
    AtomicFileWriter probe;
    if (!probe.Open(OutputPath(argument))) {
      sink.Message(argument, "cannot write here: " + probe.Error());
      *exit_code = kExitNotWritten;
      return false;
    }
    probe.Abort();
  } else if (target.kind == OutputKind::kStream && ::access(target.path.c_str(), W_OK) != 0) {
    sink.Message(argument, "cannot write here: " + std::string(std::strerror(errno)));
    *exit_code = kExitNotWritten;
    return false;
  }
  if (target.kind == OutputKind::kDescriptor && target.descriptor == STDOUT_FILENO) {
    m_uses_stdout = true;
  }
  m_outputs.push_back({option, argument, target});
  return true;
}

bool FinishStandardOutput(std::string* error) {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  int err = errno;
  bool ok = flushed && !std::ferror(stdout);
  // A file system may report a failed write only when the file is closed.
  if (ok && ::close(STDOUT_FILENO) != 0 && errno != EBADF && errno != EINTR) {
    err = errno;
    ok = false;
  }
  if (!ok) {
    *error = "standard output: cannot write";
    if (err != 0) error->append(" (").append(std::strerror(err)).append(")");
  }
  return ok;
}

}  // namespace tavrin::cli
