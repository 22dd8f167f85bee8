#include "library/fingerprint_kind.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

TEST(FingerprintKind, NamesAndFpsTypesLeadBackToTheirKind) {
  for (const FingerprintKind kind : kFingerprintKinds) {
    EXPECT_EQ(FingerprintKindNamed(FingerprintKindName(kind)), kind);
    EXPECT_EQ(FingerprintKindOfFpsType(FpsTypeOf(kind)), kind);
  }
  EXPECT_EQ(FpsTypeOf(FingerprintKind::kFeatMorgan2), "Tavrin-featmorgan2/1");
  EXPECT_EQ(FingerprintKindNamed("ecfp4"), std::nullopt);
  EXPECT_EQ(FingerprintKindOfFpsType("Tavrin-ecfp4/1"), std::nullopt);
  EXPECT_EQ(FingerprintKindOfFpsType("RDKit-Morgan/1 radius=2 fpSize=992"), std::nullopt);
  EXPECT_EQ(FingerprintKindNames("|"),
            "path|morgan2|morgan3|featmorgan2|atompair|torsion|maccs|pattern");
}

struct NoteCase {
  const char* name;
  RecordedFingerprint reference;
  RecordedFingerprint candidate;
  std::string holds;  // "" = no note; else what the note says the two hold
};

class DifferentFingerprints : public ::testing::TestWithParam<NoteCase> {};

TEST_P(DifferentFingerprints, AreNotedOnlyWhenBothAreKnownAndComparable) {
  const NoteCase& c = GetParam();
  const std::string note = DifferentFingerprintsNote(c.reference, c.candidate);
  if (c.holds.empty()) {
    EXPECT_EQ(note, "");
  } else {
    EXPECT_EQ(note, "note: different fingerprints: the reference library holds " + c.holds +
                        " (as their names files record); Tanimoto values between different "
                        "fingerprints say little about the molecules. Index both with the same "
                        "fingerprint.");
  }
}

const RecordedFingerprint kMorgan2{"morgan2", {}};
const RecordedFingerprint kPath{"path", {}};
const RecordedFingerprint kUnity{kUnityFingerprints, {}};
const RecordedFingerprint kNothing{};
const RecordedFingerprint kFp2{kFpsFingerprints, {"#FPS1", "#type=OpenBabel-FP2/1"}};
const RecordedFingerprint kMaccs166{kFpsFingerprints, {"#FPS1", "#type=RDKit-MACCS166/2"}};
const RecordedFingerprint kUntyped{kFpsFingerprints, {"#FPS1"}};

INSTANTIATE_TEST_SUITE_P(
    Cases, DifferentFingerprints,
    ::testing::Values(NoteCase{"SameKind", kMorgan2, kMorgan2, ""},
                      NoteCase{"TwoKindsOfOurs", kMorgan2, kPath,
                               "morgan2 fingerprints and the candidate library path fingerprints"},
                      NoteCase{"UnityTextIsUnknown", kUnity, kMorgan2, ""},
                      NoteCase{"NothingRecordedIsUnknown", kMorgan2, kNothing, ""},
                      NoteCase{
                          "TwoFpsTypes", kFp2, kMaccs166,
                          "fingerprints of FPS type \"OpenBabel-FP2/1\" and the candidate library "
                          "fingerprints of FPS type \"RDKit-MACCS166/2\""},
                      NoteCase{"AnFpsTypeIsNotComparedWithAKindOfOurs", kFp2, kMorgan2, ""},
                      NoteCase{"FpsWithoutTypesAreUnknown", kUntyped, kFp2, ""}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(FingerprintKind, InfoDescribesWhatIsRecorded) {
  EXPECT_EQ(DescribeRecordedFingerprint(kMorgan2),
            "morgan2 (RDKit Morgan fingerprint, radius 2, ECFP4-like)");
  EXPECT_EQ(DescribeRecordedFingerprint(kFp2), "fps (an FPS file of type \"OpenBabel-FP2/1\")");
  EXPECT_EQ(DescribeRecordedFingerprint(kNothing), "not recorded");
  EXPECT_EQ(DescribeRecordedFingerprint({"ecfp99", {}}), "ecfp99 (not a kind this tavrin knows)");
}

}  // namespace
}  // namespace tavrin
