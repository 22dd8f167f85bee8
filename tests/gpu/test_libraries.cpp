#include "tests/gpu/test_libraries.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/tanimoto.h"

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

test::DefinedResult BestByDefinition(const std::vector<Fingerprint>& reference,
                                     const std::vector<Fingerprint>& candidate, bool exclude_self,
                                     std::int64_t shift) {
  test::DefinedResult result;
  for (std::size_t i = 0; i < candidate.size(); ++i) {
    float best = 0.0f;
    std::int32_t best_j = -1;
    for (std::size_t j = 0; j < reference.size(); ++j) {
      const Fingerprint& a = candidate[i];
      const Fingerprint& b = reference[j];
      float v = Tanimoto(static_cast<std::int32_t>(a.count()), static_cast<std::int32_t>(b.count()),
                         static_cast<std::int32_t>((a & b).count()));
      if (exclude_self && static_cast<std::int64_t>(j) == static_cast<std::int64_t>(i) + shift)
        v = 0.0f;
      if (best_j < 0 || v > best) {
        best = v;
        best_j = static_cast<std::int32_t>(j);
      }
    }
    result.best_tc.push_back(best);
    result.best_index.push_back(best_j);
    const int bin = HistogramBin(best);
    if (bin >= 0) ++result.hist[static_cast<std::size_t>(bin)];
  }
  return result;
}

void ExpectSameResult(const CompareResult& got, const test::DefinedResult& want) {
  ASSERT_EQ(got.code, CompareCode::kOk) << got.message;
  EXPECT_EQ(got.hist, want.hist);
  EXPECT_EQ(got.best_tc, want.best_tc);
  EXPECT_EQ(got.best_index, want.best_index);
}

void ExpectSameResult(const CompareResult& got, const CompareResult& want) {
  ASSERT_EQ(want.code, CompareCode::kOk) << want.message;
  ExpectSameResult(got, test::DefinedResult{want.hist, want.best_tc, want.best_index});
}

std::string PipelineTestName(CudaPipeline pipeline) {
  std::string name = CudaPipelineName(pipeline);
  name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

}  // namespace tavrin::gpu_test
