#include "compare/compare_inputs.h"

#include "library/library_builder.h"
#include "library/loader.h"

namespace tavrin {

std::uint32_t ComparisonFormat(const std::string& format, const std::string& reference_path,
                               const std::string& candidate_path) {
  if (format == "spa") return SPA_MAGIC;
  if (format == "ifp") return IFP_MAGIC;
  for (const std::string* path : {&reference_path, &candidate_path}) {
    LibraryHeader header;
    if (ReadLibraryHeader(*path, header) &&
        (header.nMagic == SPA_MAGIC || header.nMagic == IFP_MAGIC)) {
      return header.nMagic;
    }
  }
  return SPA_MAGIC;
}

namespace {

const char* FormatWords(std::uint32_t magic) {
  return magic == SPA_MAGIC ? "spa format (sparse arrays)" : "ifp format (compressed fingerprints)";
}

}  // namespace

std::string FormatMismatch(const std::string& reference_path, const std::string& candidate_path) {
  LibraryHeader reference;
  LibraryHeader candidate;
  const auto known = [](const LibraryHeader& h) {
    return h.nMagic == SPA_MAGIC || h.nMagic == IFP_MAGIC;
  };
  if (!ReadLibraryHeader(reference_path, reference) ||
      !ReadLibraryHeader(candidate_path, candidate) || !known(reference) || !known(candidate) ||
      reference.nMagic == candidate.nMagic) {
    return {};
  }
  return std::string("the reference library is in ") + FormatWords(reference.nMagic) +
         ", the candidate library in " + FormatWords(candidate.nMagic) +
         "; a comparison needs both in one format: index the Unity file of one of them again "
         "in the other's";
}

bool LoadInRole(const std::string& path, std::uint32_t magic, LibraryRole role, bool any_role,
                FingerprintLibrary& lib, LibraryRole& file_role, MessageSink& sink) {
  file_role = role;
  LibraryHeader header;
  if (any_role && ReadLibraryHeader(path, header) && header.nMagic == magic &&
      (header.bReference == 0 || header.bReference == 1)) {
    file_role = header.bReference == 1 ? ROLE_REFERENCE : ROLE_CANDIDATE;
  }
  if (LoadFingerprintLibrary(path, magic, file_role, lib, sink) != LoadOutcome::kLoaded) {
    return false;
  }
  if (file_role == role) return true;
  LibraryBuildResult turned = TransposeLibrary(lib, file_role);
  if (!turned.status.ok()) {
    sink.Message(path, "cannot lay the library out for its role: " + turned.status.message);
    return false;
  }
  lib = std::move(turned.library);
  return true;
}

LoadedPair LoadComparisonInputs(const std::string& reference_path,
                                const std::string& candidate_path, std::uint32_t magic,
                                MessageSink& sink, bool any_role) {
  LoadedPair pair;
  const bool reference_loaded = LoadInRole(reference_path, magic, ROLE_REFERENCE, any_role,
                                           pair.reference, pair.reference_file_role, sink);
  const bool candidate_loaded = LoadInRole(candidate_path, magic, ROLE_CANDIDATE, any_role,
                                           pair.candidate, pair.candidate_file_role, sink);
  pair.loaded = reference_loaded && candidate_loaded;
  return pair;
}

}  // namespace tavrin
