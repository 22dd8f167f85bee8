// The outcome of a core operation: ok, or what kind of failure and a sentence for the user.
// One type across the core, so callers branch on the kind and never on a message's words.
#pragma once

#include <string>
#include <utility>

namespace tavrin {

enum class ErrorKind {
  kNone,
  kInvalidArgument,  // an option or a name that makes no sense (unknown kernel, bad count)
  kBadInput,         // a file or library whose contents break the format's rules
  kIo,               // the system refused a read or a write
  kOutOfMemory,
  kCancelled,
  kUnavailable,  // what was asked for does not exist here (no device, kernel not built)
  kInternal,     // a fault of ours
};

struct Status {
  ErrorKind kind = ErrorKind::kNone;
  std::string message;  // empty when ok

  bool ok() const { return kind == ErrorKind::kNone; }
  static Status Ok() { return {}; }
  static Status Error(ErrorKind kind, std::string message) { return {kind, std::move(message)}; }
};

}  // namespace tavrin
