#include "library/fingerprint_kind.h"

namespace tavrin {

namespace {

struct KindInfo {
  FingerprintKind kind;
  const char* name;
  const char* description;
};

constexpr KindInfo kKinds[] = {
    {FingerprintKind::kPath, "path",
     "RDKit path fingerprint, paths of 1 to 6 bonds, 2 bits per path"},
    {FingerprintKind::kMorgan2, "morgan2", "RDKit Morgan fingerprint, radius 2, ECFP4-like"},
    {FingerprintKind::kMorgan3, "morgan3", "RDKit Morgan fingerprint, radius 3, ECFP6-like"},
    {FingerprintKind::kFeatMorgan2, "featmorgan2",
     "RDKit Morgan fingerprint on feature invariants, radius 2, FCFP4-like"},
    {FingerprintKind::kAtomPair, "atompair", "RDKit atom-pair fingerprint, count simulation"},
    {FingerprintKind::kTorsion, "torsion",
     "RDKit topological-torsion fingerprint, count simulation"},
    {FingerprintKind::kMaccs, "maccs", "RDKit MACCS keys, 167 bits"},
    {FingerprintKind::kPattern, "pattern", "RDKit pattern fingerprint, for substructure screening"},
};

const KindInfo& InfoOf(FingerprintKind kind) {
  for (const KindInfo& info : kKinds) {
    if (info.kind == kind) return info;
  }
  return kKinds[0];
}

// A type line of ours: "Tavrin-KIND/1".
constexpr std::string_view kTypePrefix = "Tavrin-";
constexpr std::string_view kTypeVersion = "/1";

// How a recorded fingerprint is told apart from another: our kind, or an FPS type of other
// software; "" when nothing tells.
struct Identity {
  bool ours = false;
  std::string name;
};

Identity IdentityOf(const RecordedFingerprint& recorded) {
  if (recorded.Kind()) return {true, recorded.kind};
  if (recorded.kind == kFpsFingerprints) return {false, recorded.FpsType()};
  return {};
}

std::string Holds(const Identity& identity) {
  return identity.ours ? identity.name + " fingerprints"
                       : "fingerprints of FPS type \"" + identity.name + "\"";
}

}  // namespace

const char* FingerprintKindName(FingerprintKind kind) {
  return InfoOf(kind).name;
}

std::optional<FingerprintKind> FingerprintKindNamed(std::string_view name) {
  for (const KindInfo& info : kKinds) {
    if (name == info.name) return info.kind;
  }
  return std::nullopt;
}

std::string FingerprintKindNames(std::string_view separator) {
  std::string out;
  for (const KindInfo& info : kKinds) {
    if (!out.empty()) out += separator;
    out += info.name;
  }
  return out;
}

const char* FingerprintKindDescription(FingerprintKind kind) {
  return InfoOf(kind).description;
}

std::string FpsTypeOf(FingerprintKind kind) {
  return std::string(kTypePrefix) + FingerprintKindName(kind) + std::string(kTypeVersion);
}

std::optional<FingerprintKind> FingerprintKindOfFpsType(std::string_view type) {
  if (!type.starts_with(kTypePrefix) || !type.ends_with(kTypeVersion)) return std::nullopt;
  type.remove_prefix(kTypePrefix.size());
  type.remove_suffix(kTypeVersion.size());
  return FingerprintKindNamed(type);
}

std::string RecordedFingerprint::FpsType() const {
  constexpr std::string_view kType = "#type=";
  for (const std::string& line : fps_header) {
    if (line.starts_with(kType)) return line.substr(kType.size());
  }
  return {};
}

std::string DescribeRecordedFingerprint(const RecordedFingerprint& recorded) {
  if (const std::optional<FingerprintKind> kind = recorded.Kind()) {
    return recorded.kind + " (" + FingerprintKindDescription(*kind) + ")";
  }
  if (recorded.kind == kUnityFingerprints) {
    return "unity (Unity fingerprint text, made elsewhere: the kind is not known)";
  }
  if (recorded.kind == kFpsFingerprints) {
    const std::string type = recorded.FpsType();
    return type.empty() ? "fps (an FPS file without a type line)"
                        : "fps (an FPS file of type \"" + type + "\")";
  }
  if (recorded.kind.empty()) return "not recorded";
  return recorded.kind + " (not a kind this tavrin knows)";
}

std::string DifferentFingerprintsNote(const RecordedFingerprint& reference,
                                      const RecordedFingerprint& candidate) {
  const Identity a = IdentityOf(reference);
  const Identity b = IdentityOf(candidate);
  if (a.name.empty() || b.name.empty() || a.ours != b.ours || a.name == b.name) return {};
  return "note: different fingerprints: the reference library holds " + Holds(a) +
         " and the candidate library " + Holds(b) +
         " (as their names files record); Tanimoto values between different fingerprints "
         "say little about the molecules. Index both with the same fingerprint.";
}

}  // namespace tavrin
