// The start-up check of the chosen kernel: a kernel wrong in one respect only is caught on the
// first comparison and replaced by the next one, with a note that names it; a right one stays.
#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <random>
#include <string>

#include "engine/host_engine.h"
#include "engine/host_kernels.h"
#include "tests/engine/definition.h"
#include "tests/engine/library_builder.h"

namespace tavrin::test {
namespace {

enum class Fault { kNone, kTiesToTheLargerIndex, kZeroOverZeroIsOne, kKeepsTheSelfMatch };

// The scalar kernel's arithmetic, pair by pair, with one fault built in.
template <Fault F>
void FaultyKernel(const detail::KernelRefs& refs, const detail::KernelGroup& group,
                  std::int32_t begin, std::int32_t end, const detail::PairBest* /*floor*/,
                  detail::PairBest* out) {
  for (int k = 0; k < detail::kGroup; ++k) {
    detail::PairBest best;
    for (std::int32_t j = begin; j < end; ++j) {
      std::int32_t c = 0;
      for (int w = 0; w < refs.nwords; ++w) {
        c += std::popcount(refs.words[static_cast<std::size_t>(w) * refs.stride + j] &
                           group.words[w * detail::kGroup + k]);
      }
      std::int32_t u = group.mag[k] + refs.mag[j] - c;
      if (F == Fault::kZeroOverZeroIsOne && u == 0) c = u = 1;
      u = std::max(u, 1);
      if (F != Fault::kKeepsTheSelfMatch && j == group.self[k]) c = 0;
      const std::int64_t lhs = std::int64_t{c} * best.u;
      const std::int64_t rhs = std::int64_t{best.c} * u;
      if (lhs > rhs || (F == Fault::kTiesToTheLargerIndex && lhs == rhs)) best = {c, u, j};
    }
    out[k] = best;
  }
}

// The AVX-512 bit-sliced kernel (through SIMDe, slices of 512) that counts only the first slice
// of references: right on fewer than 513 references, so the check must hold more.
void FirstSlicePerCandidate(const detail::SlicedRefs& refs, std::int32_t t,
                            detail::SlicedCandidates& cands, const std::uint8_t* lanes,
                            int nlanes) {
  if (t == 0) detail::kAvx512SimdeSliced.per_candidate(refs, t, cands, lanes, nlanes);
}
void FirstSlicePerReference(const detail::SlicedRefs& refs, std::int32_t t,
                            detail::SlicedCandidates& cands) {
  if (t == 0) detail::kAvx512SimdeSliced.per_reference(refs, t, cands);
}
void FirstSliceSearchPerCandidate(const detail::SlicedRefs& refs, std::int32_t t,
                                  const detail::SlicedCandidates& cands, const std::uint8_t* lanes,
                                  int nlanes, detail::SearchLanes& search) {
  if (t == 0)
    detail::kAvx512SimdeSliced.search_per_candidate(refs, t, cands, lanes, nlanes, search);
}
void FirstSliceSearchPerReference(const detail::SlicedRefs& refs, std::int32_t t,
                                  const detail::SlicedCandidates& cands,
                                  detail::SearchLanes& search) {
  if (t == 0) detail::kAvx512SimdeSliced.search_per_reference(refs, t, cands, search);
}
const detail::SlicedKernel kFirstSliceOnly{
    &FirstSlicePerCandidate,       &FirstSlicePerReference,       &detail::SliceReferencesPortable,
    &FirstSliceSearchPerCandidate, &FirstSliceSearchPerReference, detail::kWideSliceRefs};

bool Always() {
  return true;
}

struct FaultCase {
  const char* name;
  detail::KernelFn kernel;
  bool caught;
  const detail::SlicedKernel* sliced = nullptr;  // a bit-sliced kernel instead of `kernel`
};

class KernelCheck : public ::testing::TestWithParam<FaultCase> {};

TEST_P(KernelCheck, ReplacesAWrongKernelAndNamesIt) {
  const FaultCase& fc = GetParam();
  HostEngineOptions options;
  options.threads = 1;
  options.kernels =
      std::make_shared<const std::vector<detail::KernelEntry>>(std::vector<detail::KernelEntry>{
          {fc.name, fc.kernel, &Always, fc.sliced, nullptr},
          {"scalar", &detail::ScalarKernel, &Always, nullptr, &detail::ScalarCounts}});
  auto engine = MakeHostEngine(options);
  ASSERT_NE(engine, nullptr);

  // Data without ties, empty compounds or a self-match: only the check can see the fault.
  std::mt19937 rng(7);
  const std::vector<RawCompound> ref = ToRaw(RandomFingerprints(40, 0.3, rng), IFP_MAGIC);
  const std::vector<RawCompound> cand = ToRaw(RandomFingerprints(9, 0.3, rng), IFP_MAGIC);
  CompareRequest request;
  request.reference = BuildLibrary(ref, IFP_MAGIC, ROLE_REFERENCE);
  request.candidate = BuildLibrary(cand, IFP_MAGIC, ROLE_CANDIDATE);
  const CompareResult result = engine->Compare(request);
  ASSERT_EQ(result.code, CompareCode::kOk) << result.message;

  const DefinedResult expected = CompareByDefinition(
      ref, request.reference.nDim, cand, request.candidate.nPaddedDim, IFP_MAGIC, false);
  EXPECT_EQ(result.best_index, expected.best_index);
  EXPECT_EQ(result.hist, expected.hist);
  if (fc.caught) {
    EXPECT_EQ(engine->Detail().rfind("scalar", 0), 0u) << engine->Detail();
    ASSERT_EQ(result.notes.size(), 1u);
    EXPECT_NE(result.notes[0].find(std::string("the ") + fc.name + " kernel"), std::string::npos)
        << result.notes[0];
  } else {
    EXPECT_EQ(engine->Detail().rfind(fc.name, 0), 0u) << engine->Detail();
    EXPECT_TRUE(result.notes.empty());
  }
  // The check runs once: a second comparison says nothing more.
  EXPECT_TRUE(engine->Compare(request).notes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, KernelCheck,
    ::testing::Values(
        FaultCase{"right", &FaultyKernel<Fault::kNone>, false},
        FaultCase{"ties_to_the_larger_index", &FaultyKernel<Fault::kTiesToTheLargerIndex>, true},
        FaultCase{"zero_over_zero_is_one", &FaultyKernel<Fault::kZeroOverZeroIsOne>, true},
        FaultCase{"keeps_the_self_match", &FaultyKernel<Fault::kKeepsTheSelfMatch>, true},
        FaultCase{"counts_the_first_slice_of_512_only", nullptr, true, &kFirstSliceOnly}),
    [](const ::testing::TestParamInfo<FaultCase>& fault) { return std::string(fault.param.name); });

}  // namespace
}  // namespace tavrin::test
