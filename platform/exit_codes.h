// The exit codes of the terminal programs (tavrin, tavrin-mpi): one table from what went wrong
// to the number a shell sees.
#pragma once

#include "platform/status.h"

namespace tavrin {

inline constexpr int kExitDone = 0;
// A library did not load, an input or output file could not be read or written, an output was
// left as it was.
inline constexpr int kExitNotDone = 1;
inline constexpr int kExitRefused = 2;        // the inputs or options make no job
inline constexpr int kExitCompareFailed = 3;  // the engine returned an error code
inline constexpr int kExitCancelled = 130;    // Ctrl-C, as a shell reports SIGINT

// The exit code for a job that ended with `kind`. A job stopped by a signal ends with 128 + that
// signal instead (StopOnSignals::ExitCode).
constexpr int ExitCodeFor(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNone:
      return kExitDone;
    case ErrorKind::kInvalidArgument:
    case ErrorKind::kRefused:
    case ErrorKind::kUnavailable:
      return kExitRefused;
    case ErrorKind::kBadInput:
    case ErrorKind::kIo:
    case ErrorKind::kOutOfMemory:
    case ErrorKind::kTooLarge:
    case ErrorKind::kKept:
      return kExitNotDone;
    case ErrorKind::kCancelled:
      return kExitCancelled;
    case ErrorKind::kEngineFailed:
    case ErrorKind::kInternal:
      return kExitCompareFailed;
  }
  return kExitNotDone;
}

}  // namespace tavrin
