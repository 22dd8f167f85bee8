// Two steps every job of every front end takes: tell the user a problem and return it as a
// Status at once, and read the caller's cancel flag (which may be absent).
#pragma once

#include <atomic>
#include <string>

#include "platform/messages.h"
#include "platform/status.h"

namespace tavrin {

inline Status Told(MessageSink& sink, ErrorKind kind, const std::string& file,
                   const std::string& text) {
  sink.Message(file, text);
  return Status::Error(kind, text);
}

inline bool Stopped(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load();
}

}  // namespace tavrin
