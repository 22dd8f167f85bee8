// A library held in memory (built from arrays, or loaded and kept) written as a library file,
// with its names file beside it when it has names: the file indexing the same fingerprints
// would give, after the checks every output of the program gets.
#pragma once

#include <string>
#include <vector>

#include "library/fingerprint_kind.h"
#include "library/fingerprint_library.h"
#include "library/names_sidecar.h"
#include "platform/messages.h"
#include "platform/status.h"

namespace tavrin {

struct LibrarySaveRequest {
  const FingerprintLibrary* lib = nullptr;
  LibraryRole role = ROLE_REFERENCE;
  const CompoundNames* names = nullptr;  // null: no names file
  RecordedFingerprint fingerprint;
  std::string output;
  std::vector<std::string> inputs;  // files the output must not land on
  bool force = false;               // replace a file that is not a library (or names file)
};

// kRefused / kInvalidArgument from the output's checks (standard output refused: a library and
// its names file need a file), kKept (a file that is not ours left alone), kOutOfMemory, kIo
// (an existing output is then as it was). Failures go to `sink`, naming the file.
Status SaveLibrary(const LibrarySaveRequest& request, MessageSink& sink);

}  // namespace tavrin
