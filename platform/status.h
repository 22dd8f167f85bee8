// The outcome of an operation: ok, or what kind of failure and a sentence for the user. One
// vocabulary across the core and the front ends, so callers branch on the kind and never on a
// message's words; the command line turns a kind into its exit code in one table.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>

namespace tavrin {

enum class ErrorKind {
  kNone,
  kInvalidArgument,  // an option or a name that makes no sense (unknown kernel, bad count)
  kRefused,          // the inputs or outputs make no job (an output onto an input, a
                     // self-comparison of different libraries)
  kUnavailable,      // what was asked for does not exist here (no device, kernel not built)
  kBadInput,         // a file or library whose contents break the format's rules
  kIo,               // the system refused a read or a write
  kOutOfMemory,
  kTooLarge,  // more compounds than one library file holds
  kKept,      // an output exists and is not a file of ours, so it was left as it is
  kCancelled,
  kEngineFailed,  // the comparison engine returned an error code
  kInternal,      // a fault of ours
};

struct Status {
  ErrorKind kind = ErrorKind::kNone;
  std::string message;  // empty when ok

  bool ok() const { return kind == ErrorKind::kNone; }
  static Status Ok() { return {}; }
  static Status Error(ErrorKind kind, std::string message) { return {kind, std::move(message)}; }
};

// A value, or the Status that says why there is none.
template <class T>
class Result {
 public:
  Result(T value) : m_value(std::move(value)) {}         // NOLINT: a value converts, as a return
  Result(Status status) : m_status(std::move(status)) {  // NOLINT
    assert(!m_status.ok());
  }

  bool ok() const { return m_value.has_value(); }
  const Status& status() const { return m_status; }
  T& value() { return *m_value; }
  const T& value() const { return *m_value; }
  T* operator->() { return &*m_value; }
  const T* operator->() const { return &*m_value; }

 private:
  std::optional<T> m_value;
  Status m_status;
};

}  // namespace tavrin
