// Library files into a comparison's inputs: which format the comparison is in, and both
// libraries loaded with every check. For front ends that start from paths.
#pragma once

#include <cstdint>
#include <string>

#include "library/fingerprint_library.h"
#include "library/library_format.h"
#include "platform/messages.h"

namespace tavrin {

// `format` ("spa" or "ifp") when given; else the format the reference file's header names,
// else the candidate's (so a damaged reference does not make a good candidate look foreign
// too); SPA_MAGIC when neither names one, and the loader then says what is wrong with each.
std::uint32_t ComparisonFormat(const std::string& format, const std::string& reference_path,
                               const std::string& candidate_path);

// When both files' headers name a format and the two differ, a sentence that names both
// (a comparison needs one format); else "".
std::string FormatMismatch(const std::string& reference_path, const std::string& candidate_path);

struct LoadedPair {
  FingerprintLibrary reference;
  FingerprintLibrary candidate;
  bool loaded = false;  // both loaded; otherwise `sink` heard why
  // The role each file was indexed in (with any_role it may differ from the one it serves).
  LibraryRole reference_file_role = ROLE_REFERENCE;
  LibraryRole candidate_file_role = ROLE_CANDIDATE;
};

// Loads the reference, then the candidate (both, even when the first fails, so the user
// hears of every bad file at once). With `any_role` a file indexed in the other role loads in
// its own and is laid out for the role it serves (the command line indexes a library once);
// without, it is refused as the window refuses it.
LoadedPair LoadComparisonInputs(const std::string& reference_path,
                                const std::string& candidate_path, std::uint32_t magic,
                                MessageSink& sink, bool any_role = false);

// Loads `path` for `role`; with `any_role` a file of the other role is loaded in its own and
// transposed. `file_role` receives the role the file was indexed in.
bool LoadInRole(const std::string& path, std::uint32_t magic, LibraryRole role, bool any_role,
                FingerprintLibrary& lib, LibraryRole& file_role, MessageSink& sink);

}  // namespace tavrin
