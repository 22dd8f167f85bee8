// Which fingerprint a library holds: the kinds molecules are fingerprinted with (by the names
// the command line, the window and the Python module use), what a library's names file records
// about its fingerprints, and the note a comparison of two different kinds gives.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// RDKit's fingerprints at 992 bits (MACCS keys: its 167 bits, the rest 0).
enum class FingerprintKind {
  kPath,         // RDKit path fingerprint, paths of 1 to 6 bonds, 2 bits per path
  kMorgan2,      // Morgan (ECFP-like), radius 2
  kMorgan3,      // Morgan, radius 3
  kFeatMorgan2,  // Morgan on feature invariants (FCFP-like), radius 2
  kAtomPair,     // atom pairs, count simulation
  kTorsion,      // topological torsions, count simulation
  kMaccs,        // MACCS keys
  kPattern,      // RDKit's substructure-screening pattern fingerprint
};

inline constexpr FingerprintKind kFingerprintKinds[] = {
    FingerprintKind::kPath,        FingerprintKind::kMorgan2,  FingerprintKind::kMorgan3,
    FingerprintKind::kFeatMorgan2, FingerprintKind::kAtomPair, FingerprintKind::kTorsion,
    FingerprintKind::kMaccs,       FingerprintKind::kPattern};

// "path", "morgan2", ...
const char* FingerprintKindName(FingerprintKind kind);
std::optional<FingerprintKind> FingerprintKindNamed(std::string_view name);
// Every name, joined by `separator` ("path|morgan2|...").
std::string FingerprintKindNames(std::string_view separator);
// What RDKit computes for it, for `info` and the documentation.
const char* FingerprintKindDescription(FingerprintKind kind);

// The FPS type line ("#type=...") an exported library of this kind carries, and the kind a
// type line of ours names back (none for any other type).
std::string FpsTypeOf(FingerprintKind kind);
std::optional<FingerprintKind> FingerprintKindOfFpsType(std::string_view type);

// What a library's names file records about its fingerprints.
inline constexpr char kUnityFingerprints[] = "unity";  // Unity text: made elsewhere, unknown
inline constexpr char kFpsFingerprints[] = "fps";      // FPS of a type not of ours
struct RecordedFingerprint {
  // A kind's name, kUnityFingerprints, kFpsFingerprints, or "" when nothing is recorded (no
  // names file, or one written before kinds were recorded).
  std::string kind;
  // An FPS input's header lines, as they were ("#FPS1", "#num_bits=992", "#type=...", ...).
  std::vector<std::string> fps_header;

  std::optional<FingerprintKind> Kind() const { return FingerprintKindNamed(kind); }
  // The value of the FPS header's "#type=" line, "" without one.
  std::string FpsType() const;
};

// One line for `info`, e.g. "morgan2 (RDKit Morgan fingerprint, radius 2)".
std::string DescribeRecordedFingerprint(const RecordedFingerprint& recorded);

// The note a comparison gives when its two libraries were made with different fingerprints
// (two of our kinds, or two FPS types), "" when they were not or nothing tells: a Unity file's
// or an unrecorded kind is unknown, and an FPS type of other software is not compared with a
// kind of ours.
std::string DifferentFingerprintsNote(const RecordedFingerprint& reference,
                                      const RecordedFingerprint& candidate);

}  // namespace tavrin
