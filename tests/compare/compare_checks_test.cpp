#include "compare/compare_checks.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/support/library_record.h"

namespace tavrin {
namespace {

struct ChecksCase {
  const char* name;
  FingerprintLibrary reference;
  FingerprintLibrary candidate;
  std::uint32_t magic;
  CompareRefusal refusal;
  const char* text;
  bool potentially_identical;
};

void PrintTo(const ChecksCase& c, std::ostream* os) {
  *os << c.name;
}

class CompareChecksTest : public ::testing::TestWithParam<ChecksCase> {};

TEST_P(CompareChecksTest, RefusesOrAcceptsAsTheUserExpects) {
  const ChecksCase& c = GetParam();
  const CompareReadiness ready = CheckCompareReady(c.reference, c.candidate, c.magic);
  EXPECT_EQ(ready.refusal, c.refusal);
  EXPECT_EQ(ready.text, c.text);
  EXPECT_EQ(ready.potentially_identical, c.potentially_identical);
}

constexpr auto R = ROLE_REFERENCE;
constexpr auto C = ROLE_CANDIDATE;

INSTANTIATE_TEST_SUITE_P(
    Cases, CompareChecksTest,
    ::testing::Values(
        ChecksCase{
            "NothingLoaded", {}, {}, SPA_MAGIC, CompareRefusal::kNotLoaded, kNotLoadedText, false},
        ChecksCase{"ReferenceWithoutCompounds", LibraryRecord(SPA_MAGIC, R, 0, 0),
                   LibraryRecord(SPA_MAGIC, C, 5, 9), SPA_MAGIC, CompareRefusal::kNotLoaded,
                   kNotLoadedText, false},
        ChecksCase{"NotLoadedIsToldBeforeTheFormat",
                   LibraryRecord(SPA_MAGIC, R, 5, 9),
                   {},
                   IFP_MAGIC,
                   CompareRefusal::kNotLoaded,
                   kNotLoadedText,
                   false},
        ChecksCase{"SparseCommandOnCompressedCandidate", LibraryRecord(SPA_MAGIC, R, 5, 31),
                   LibraryRecord(IFP_MAGIC, C, 5, 31), SPA_MAGIC, CompareRefusal::kWrongFormat,
                   kNotSparseText, false},
        ChecksCase{"CompressedCommandOnSparseReference", LibraryRecord(SPA_MAGIC, R, 5, 31),
                   LibraryRecord(IFP_MAGIC, C, 5, 31), IFP_MAGIC, CompareRefusal::kWrongFormat,
                   kNotCompressedText, false},
        ChecksCase{"CandidateWhoseLoadFailedAfterItsHeader", LibraryRecord(IFP_MAGIC, R, 5, 31),
                   LibraryRecord(0, C, 5, 31), IFP_MAGIC, CompareRefusal::kWrongFormat,
                   kNotCompressedText, false},
        ChecksCase{"SameCountAndDimensionArePotentiallyIdentical",
                   LibraryRecord(SPA_MAGIC, R, 20, 60), LibraryRecord(SPA_MAGIC, C, 20, 60),
                   SPA_MAGIC, CompareRefusal::kNone, "", true},
        ChecksCase{"PaddedReferenceCountIsNotTheCount", LibraryRecord(IFP_MAGIC, R, 32, 31),
                   LibraryRecord(IFP_MAGIC, C, 20, 31), IFP_MAGIC, CompareRefusal::kNone, "",
                   false},
        ChecksCase{"SameCountOtherDimension", LibraryRecord(SPA_MAGIC, R, 20, 60),
                   LibraryRecord(SPA_MAGIC, C, 20, 61), SPA_MAGIC, CompareRefusal::kNone, "",
                   false},
        ChecksCase{"SameDimensionOtherCount", LibraryRecord(SPA_MAGIC, R, 20, 60),
                   LibraryRecord(SPA_MAGIC, C, 21, 60), SPA_MAGIC, CompareRefusal::kNone, "",
                   false}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace tavrin
