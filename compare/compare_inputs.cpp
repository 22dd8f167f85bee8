#include "compare/compare_inputs.h"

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

LoadedPair LoadComparisonInputs(const std::string& reference_path,
                                const std::string& candidate_path, std::uint32_t magic,
                                MessageSink& sink) {
  LoadedPair pair;
  const bool reference_loaded =
      LoadFingerprintLibrary(reference_path, magic, ROLE_REFERENCE, pair.reference, sink) ==
      LoadOutcome::kLoaded;
  const bool candidate_loaded =
      LoadFingerprintLibrary(candidate_path, magic, ROLE_CANDIDATE, pair.candidate, sink) ==
      LoadOutcome::kLoaded;
  pair.loaded = reference_loaded && candidate_loaded;
  return pair;
}

}  // namespace tavrin
