#include "engine/compare_checks.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace tavrin {
namespace {

// A library record as a load leaves it; the checks read only these fields.
FingerprintLibrary Lib(std::uint32_t format, LibraryRole role, std::int32_t count,
                       std::int32_t dim) {
  FingerprintLibrary lib;
  lib.nCount = count;
  lib.nDim = dim;
  lib.nPaddedCount = role == ROLE_REFERENCE ? PadTo16(count) : count;
  lib.nPaddedDim = role == ROLE_REFERENCE ? dim : PadTo16(dim);
  lib.nFormat = static_cast<std::int32_t>(format);
  return lib;
}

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
        ChecksCase{"ReferenceWithoutCompounds", Lib(SPA_MAGIC, R, 0, 0), Lib(SPA_MAGIC, C, 5, 9),
                   SPA_MAGIC, CompareRefusal::kNotLoaded, kNotLoadedText, false},
        ChecksCase{"NotLoadedIsToldBeforeTheFormat",
                   Lib(SPA_MAGIC, R, 5, 9),
                   {},
                   IFP_MAGIC,
                   CompareRefusal::kNotLoaded,
                   kNotLoadedText,
                   false},
        ChecksCase{"SparseCommandOnCompressedCandidate", Lib(SPA_MAGIC, R, 5, 31),
                   Lib(IFP_MAGIC, C, 5, 31), SPA_MAGIC, CompareRefusal::kWrongFormat,
                   kNotSparseText, false},
        ChecksCase{"CompressedCommandOnSparseReference", Lib(SPA_MAGIC, R, 5, 31),
                   Lib(IFP_MAGIC, C, 5, 31), IFP_MAGIC, CompareRefusal::kWrongFormat,
                   kNotCompressedText, false},
        ChecksCase{"CandidateWhoseLoadFailedAfterItsHeader", Lib(IFP_MAGIC, R, 5, 31),
                   Lib(0, C, 5, 31), IFP_MAGIC, CompareRefusal::kWrongFormat, kNotCompressedText,
                   false},
        ChecksCase{"SameCountAndDimensionArePotentiallyIdentical", Lib(SPA_MAGIC, R, 20, 60),
                   Lib(SPA_MAGIC, C, 20, 60), SPA_MAGIC, CompareRefusal::kNone, "", true},
        ChecksCase{"PaddedReferenceCountIsNotTheCount", Lib(IFP_MAGIC, R, 32, 31),
                   Lib(IFP_MAGIC, C, 20, 31), IFP_MAGIC, CompareRefusal::kNone, "", false},
        ChecksCase{"SameCountOtherDimension", Lib(SPA_MAGIC, R, 20, 60), Lib(SPA_MAGIC, C, 20, 61),
                   SPA_MAGIC, CompareRefusal::kNone, "", false},
        ChecksCase{"SameDimensionOtherCount", Lib(SPA_MAGIC, R, 20, 60), Lib(SPA_MAGIC, C, 21, 60),
                   SPA_MAGIC, CompareRefusal::kNone, "", false}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace tavrin
