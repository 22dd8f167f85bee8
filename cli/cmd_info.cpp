// tavrin info [--format spa|ifp] [--role reference|candidate] [--json] LIBRARY
//
// Loads the library exactly as the window's Load command of that format and role does (by
// default the format and role its header claims) and shows what the loader left.
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/commands.h"
#include "cli/set_commands.h"
#include "library/library_file.h"
#include "library/loader.h"
#include "library/names_sidecar.h"
#include "platform/console.h"
#include "sets/library_set.h"

namespace tavrin::cli {

namespace {

struct InfoOptions {
  std::string format;  // empty: as the header claims
  std::string role;    // empty: as the header claims
  bool json = false;
  std::string library;
};

struct Choice {
  std::uint32_t magic = SPA_MAGIC;
  LibraryRole role = ROLE_CANDIDATE;
  std::string note;  // where the choice came from, when not from the options
};

// Without the options, load as the header claims. An unknown magic is tried as .spa, so the
// loader names the problem; a kind byte other than 1 is tried as a candidate.
Choice ChooseFormatAndRole(const InfoOptions& options) {
  LibraryHeader header;
  const bool whole_header = ReadLibraryHeader(options.library, header);
  Choice choice;
  if (!options.format.empty()) {
    choice.magic = options.format == "ifp" ? IFP_MAGIC : SPA_MAGIC;
  } else if (header.nMagic == IFP_MAGIC) {
    choice.magic = IFP_MAGIC;
  }
  if (!options.role.empty()) {
    choice.role = options.role == "reference" ? ROLE_REFERENCE : ROLE_CANDIDATE;
  } else if (header.bReference == 1) {
    choice.role = ROLE_REFERENCE;
  }
  // Where each half of the choice came from: the options, or the header.
  const bool known_magic =
      whole_header && (header.nMagic == SPA_MAGIC || header.nMagic == IFP_MAGIC);
  const bool known_kind = whole_header && header.bReference <= 1;
  const bool format_asked = !options.format.empty();
  const bool role_asked = !options.role.empty();
  if (format_asked && role_asked) {
    choice.note = " (as asked)";
  } else if (format_asked) {
    choice.note = known_kind ? " (format as asked, role as the header claims)"
                             : " (format as asked; the header names no known role: tried as this)";
  } else if (role_asked) {
    choice.note = known_magic ? " (role as asked, format as the header claims)"
                              : " (role as asked; the header names no known format: tried as this)";
  } else {
    choice.note = known_magic && known_kind
                      ? " (as the header claims)"
                      : " (its header names no known format and role: tried as this)";
  }
  return choice;
}

const char* PanelFormatText(std::int32_t format) {
  if (format == static_cast<std::int32_t>(SPA_MAGIC)) return "Sparse Array Format";
  if (format == static_cast<std::int32_t>(IFP_MAGIC)) return "Compressed Integer Format";
  return "not loaded";
}

void PrintText(const InfoOptions& options, const Choice& choice, const FingerprintLibrary& lib,
               LoadOutcome outcome) {
  const bool loaded = outcome == LoadOutcome::kLoaded;
  std::printf("library:       %s\n", options.library.c_str());
  if (outcome == LoadOutcome::kOpenFailed) {
    std::printf("loaded:        no (the file cannot be opened)\n");
    return;
  }
  std::printf("loaded as:     %s %s library%s\n", FormatName(choice.magic),
              choice.role == ROLE_REFERENCE ? "reference" : "candidate", choice.note.c_str());
  std::printf("loaded:        %s\n", loaded ? "yes" : "no");
  std::printf("format:        %s\n", PanelFormatText(lib.nFormat));
  std::printf("compounds:     %d\n", lib.nCount);
  std::printf("dimension:     %d words (%lld-byte fingerprint)\n", lib.nDim, 4LL * lib.nDim);
  std::printf("nPaddedCount:  %d\n", lib.nPaddedCount);
  std::printf("nPaddedDim:    %d\n", lib.nPaddedDim);
  if (loaded && lib.nCount > 0) {
    const std::int32_t* mags = lib.pMagArray.get();
    const auto [low, high] = std::minmax_element(mags, mags + lib.nCount);
    std::printf("magnitudes:    %d to %d set bits\n", *low, *high);
  } else {
    std::printf("magnitudes:    none\n");
  }
  // What the names file beside it records; an older one, or none, records nothing.
  std::printf("fingerprint:   %s\n",
              DescribeRecordedFingerprint(ReadRecordedFingerprint(options.library)).c_str());
  struct stat st {};
  if (::stat(options.library.c_str(), &st) == 0) {
    std::printf("file size:     %" PRIu64 " bytes\n", static_cast<std::uint64_t>(st.st_size));
  }
  // What the window's panel would show for this library.
  if (loaded && lib.nCount >= 1 && lib.nDim >= 1) {
    std::printf("panel:         %d Compounds, %lld-byte fingerprint, %s\n", lib.nCount,
                4LL * lib.nDim, PanelFormatText(lib.nFormat));
  } else {
    std::printf("panel:         No Data Available\n");
  }
}

void PrintJson(const CollectingSink& messages, const FingerprintLibrary& lib) {
  nlohmann::ordered_json json;
  json["messages"] = messages.Texts();
  json["fields"] = {{"nCount", lib.nCount},
                    {"nPaddedCount", lib.nPaddedCount},
                    {"nPaddedDim", lib.nPaddedDim},
                    {"nDim", lib.nDim},
                    {"nFormat", lib.nFormat}};
  std::printf("%s\n", json.dump().c_str());
}

int RunInfo(const InfoOptions& options) {
  if (IsLibrarySetManifest(options.library)) {
    return RunSetInfo(options.library, options.format, options.role, options.json);
  }
  const Choice choice = ChooseFormatAndRole(options);
  FingerprintLibrary lib;
  TeeSink sink;
  const LoadOutcome outcome =
      LoadFingerprintLibrary(options.library, choice.magic, choice.role, lib, sink);
  if (options.json) {
    PrintJson(sink.Collected(), lib);
  } else {
    PrintText(options, choice, lib, outcome);
  }
  return outcome == LoadOutcome::kLoaded ? 0 : 1;
}

}  // namespace

void RegisterInfoCommand(CLI::App& app) {
  auto options = std::make_shared<InfoOptions>();
  CLI::App* sub =
      app.add_subcommand("info", "Load a library file with every check and show what was loaded");
  sub->add_option("--format", options->format,
                  "load as spa or ifp (default: the format the header claims)")
      ->check(CLI::IsMember({"spa", "ifp"}));
  sub->add_option("--role", options->role,
                  "load as reference or candidate (default: the role the header claims)")
      ->check(CLI::IsMember({"reference", "candidate"}));
  sub->add_flag("--json", options->json,
                "print {\"messages\": [...], \"fields\": {...}} as one JSON object");
  sub->add_option("LIBRARY", options->library,
                  "library file (.spa or .ifp) or library set manifest")
      ->required();
  sub->callback([options] { SetExitCode(RunInfo(*options)); });
}

}  // namespace tavrin::cli
