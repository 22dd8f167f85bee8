#include "platform/output_plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file_io.h"

namespace tavrin {

std::string OutputPath(const std::string& argument) {
  return argument == kStandardOutputName ? "/dev/stdout" : argument;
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

Status OutputPlan::Add(const std::string& option, const std::string& argument, MessageSink& sink) {
  const auto refuse = [&](ErrorKind kind, const std::string& text) {
    sink.Message(argument, text);
    return Status::Error(kind, text);
  };
  const OutputResolution resolved = ResolveOutputPath(OutputPath(argument));
  if (!resolved.ok) return refuse(ErrorKind::kIo, "cannot write here: " + resolved.error);
  const OutputTarget& target = resolved.target;
  // Only a file that is renamed over can swallow another: a stream takes one output after
  // the other.
  if (target.IsFile()) {
    for (const Named& input : m_inputs) {
      if (input.target.exists && SameTarget(target, input.target)) {
        return refuse(ErrorKind::kRefused, "is one of the files this command reads (" +
                                               input.argument + "); choose another output file");
      }
    }
    for (const Named& earlier : m_outputs) {
      if (SameTarget(target, earlier.target)) {
        return refuse(ErrorKind::kRefused,
                      option + " and " + earlier.option + " name the same file");
      }
    }
    const OutputTarget out = DescriptorTarget(STDOUT_FILENO);
    if (out.exists && S_ISREG(out.mode) && SameTarget(target, out)) {
      return refuse(ErrorKind::kRefused,
                    "is also the file standard output goes to; choose another output file or "
                    "write it with " +
                        option + " -");
    }
    // Its folder must take the temporary file.
    AtomicFileWriter probe;
    if (!probe.Open(OutputPath(argument))) {
      return refuse(ErrorKind::kIo, "cannot write here: " + probe.Error());
    }
    probe.Abort();
  } else if (target.kind == OutputKind::kStream && ::access(target.path.c_str(), W_OK) != 0) {
    return refuse(ErrorKind::kIo, "cannot write here: " + std::string(std::strerror(errno)));
  }
  if (target.kind == OutputKind::kDescriptor && target.descriptor == STDOUT_FILENO) {
    m_uses_stdout = true;
  }
  m_outputs.push_back({option, argument, target});
  return Status::Ok();
}

Status FinishStandardOutput() {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  int err = errno;
  bool ok = flushed && !std::ferror(stdout);
  // A file system may report a failed write only when the file is closed.
  if (ok && ::close(STDOUT_FILENO) != 0 && errno != EBADF && errno != EINTR) {
    err = errno;
    ok = false;
  }
  if (ok) return Status::Ok();
  std::string text = "standard output: cannot write";
  if (err != 0) text.append(" (").append(std::strerror(err)).append(")");
  return Status::Error(ErrorKind::kIo, text);
}

}  // namespace tavrin
