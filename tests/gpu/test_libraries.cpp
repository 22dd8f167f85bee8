#include "tests/gpu/test_libraries.h"

#include <gtest/gtest.h>

#include <random>

namespace tavrin::gpu_test {

std::vector<Fingerprint> MakeFingerprints(int count, double density, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const auto n = static_cast<std::size_t>(count);
  if (density < 0) return test::RelatedFingerprints(n, 1 + n / 8, rng);
  auto fps = test::RandomFingerprints(n, density, rng);
  test::SortByMagnitude(fps);
  return fps;
}

Comparison MakeComparison(const std::vector<Fingerprint>& reference,
                          const std::vector<Fingerprint>& candidate, std::uint32_t format,
                          bool exclude_self) {
  Comparison c;
  const auto ref_raw = test::ToRaw(reference, format);
  const auto cand_raw = test::ToRaw(candidate, format);
  c.request.reference = test::BuildLibrary(ref_raw, format, ROLE_REFERENCE);
  c.request.candidate = test::BuildLibrary(cand_raw, format, ROLE_CANDIDATE);
  c.request.exclude_self = exclude_self;
  c.expected = test::CompareByDefinition(ref_raw, c.request.reference.nDim, cand_raw,
                                         c.request.candidate.nPaddedDim, format, exclude_self);
  return c;
}

void ExpectSameResult(const CompareResult& got, const test::DefinedResult& want) {
  ASSERT_EQ(got.code, kCompareOk) << got.message;
  EXPECT_EQ(got.hist, want.hist);
  EXPECT_EQ(got.best_tc, want.best_tc);
  EXPECT_EQ(got.best_index, want.best_index);
}

void ExpectSameResult(const CompareResult& got, const CompareResult& want) {
  ASSERT_EQ(want.code, kCompareOk) << want.message;
  ExpectSameResult(got, test::DefinedResult{want.hist, want.best_tc, want.best_index});
}

}  // namespace tavrin::gpu_test
