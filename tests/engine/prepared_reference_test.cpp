// A reference library prepared once serves many candidate blocks with the results of blocks that
// prepare it themselves, on every kernel and in both formats; a prepared reference of another
// library is refused, one of another engine's kind is ignored.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/host_engine.h"
#include "tests/engine/library_builder.h"
#include "tests/engine/test_kernels.h"

namespace tavrin::test {
namespace {

// Tc values are turned into their bit patterns so that EXPECT_EQ demands exact equality, down to
// the sign of a zero, rather than near-equality.
std::vector<std::uint32_t> Bits(const std::vector<float>& values) {
  std::vector<std::uint32_t> bits;
  for (const float v : values) bits.push_back(std::bit_cast<std::uint32_t>(v));
  return bits;
}

// The engine is given a pointer to prepared through its options, and the tests read prepared as
// the number of times a reference was prepared.
struct Counted {
  std::atomic<std::int64_t> prepared{0};
  std::unique_ptr<ComparisonEngine> engine;
};

void Make(Counted& counted, const std::string& kernel) {
  // The counter's address must be in the options before the engine is made from them.
  HostEngineOptions options = TestKernelOptions(kernel, 2, true);
  options.references_prepared = &counted.prepared;
  std::string error;
  counted.engine = MakeHostEngine(options, &error);
  ASSERT_NE(counted.engine, nullptr) << error;
}

// The candidates [cuts[b], cuts[b + 1]) of `fps` as blocks against `ref`, with their offsets.
std::vector<CompareRequest> Blocks(const FingerprintLibrary& ref,
                                   const std::vector<Fingerprint>& fps, std::uint32_t format,
                                   const std::vector<std::size_t>& cuts) {
  // Each pair of consecutive cuts gives one block. Cuts {0, 100, 300} give blocks of 100 and 200
  // candidates. candidate_offset is the block's first index, so with exclude_self the engine can
  // match candidate cuts[b]+i with reference cuts[b]+i.
  std::vector<CompareRequest> blocks;
  for (std::size_t b = 0; b + 1 < cuts.size(); ++b) {
    CompareRequest request;
    request.reference = ref;
    request.candidate = BuildLibrary(
        std::vector<Fingerprint>(fps.begin() + static_cast<std::ptrdiff_t>(cuts[b]),
                                 fps.begin() + static_cast<std::ptrdiff_t>(cuts[b + 1])),
        format, ROLE_CANDIDATE);
    request.candidate_offset = static_cast<std::int64_t>(cuts[b]);
    request.exclude_self = true;
    blocks.push_back(request);
  }
  return blocks;
}

class PreparedReference : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::vector<std::string> runnable = RunnableTestKernels();
    // Kernels that this processor cannot run are skipped rather than failed.
    if (std::find(runnable.begin(), runnable.end(), GetParam()) == runnable.end()) {
      GTEST_SKIP() << "the " << GetParam() << " kernel does not run on this processor";
    }
  }
};

TEST_P(PreparedReference, ServesEveryBlockWithTheResultsOfAnUnpreparedOneAndIsMadeOnce) {
  std::mt19937 rng(17);
  std::vector<Fingerprint> fps = RelatedFingerprints(700, 6, rng);
  SortByMagnitude(fps);
  // The resulting blocks have 1, 1, 1, 127, 256 and 314 candidates. This covers single-candidate
  // blocks and sizes around 256.
  const std::vector<std::size_t> cuts = {0, 1, 2, 3, 130, 386, 700};
  for (const std::uint32_t format : {SPA_MAGIC, IFP_MAGIC}) {
    const FingerprintLibrary ref = BuildLibrary(fps, format, ROLE_REFERENCE);
    Counted counted;
    Make(counted, GetParam());
    const auto prepared = counted.engine->Prepare(ref, 2);
    ASSERT_NE(prepared, nullptr);
    // Prepare alone must prepare exactly once.
    EXPECT_EQ(counted.prepared.load(), 1);
    for (CompareRequest& block : Blocks(ref, fps, format, cuts)) {
      // The first call has no prepared reference, so the block prepares its own and raises the
      // counter. The second call reuses the shared one and must give identical results.
      const CompareResult alone = counted.engine->CompareBlock(block);
      block.prepared = prepared;
      const CompareResult shared = counted.engine->CompareBlock(block);
      ASSERT_EQ(alone.code, CompareCode::kOk) << alone.message;
      ASSERT_EQ(shared.code, CompareCode::kOk) << shared.message;
      EXPECT_EQ(shared.best_index, alone.best_index) << FormatName(format);
      EXPECT_EQ(Bits(shared.best_tc), Bits(alone.best_tc)) << FormatName(format);
    }
    // One for Prepare() and one per block that came without it.
    EXPECT_EQ(counted.prepared.load(), static_cast<std::int64_t>(cuts.size()));
  }
}

TEST_P(PreparedReference, OfALibraryThatBreaksTheFormatsPromisesComparesAsDefined) {
  // Positions out of order: no bitmaps, the blocks go pair by pair.
  std::mt19937 rng(19);
  // Every seventh compound has its positions reversed, so those rows descend. Their magnitudes are
  // left as they were.
  std::vector<Fingerprint> fps = RelatedFingerprints(300, 4, rng);
  SortByMagnitude(fps);
  std::vector<RawCompound> raw = ToRaw(fps, SPA_MAGIC);
  for (std::size_t j = 0; j < raw.size(); j += 7)
    std::reverse(raw[j].entries.begin(), raw[j].entries.end());
  // The raw path writes the reversed rows as given.
  const FingerprintLibrary ref = BuildLibrary(raw, SPA_MAGIC, ROLE_REFERENCE);
  Counted counted;
  Make(counted, GetParam());
  // The library is still prepared, and each block then has to give the same results with the
  // prepared reference as without it.
  const auto prepared = counted.engine->Prepare(ref, 1);
  ASSERT_NE(prepared, nullptr);
  for (CompareRequest& block : Blocks(ref, fps, SPA_MAGIC, {0, 100, 300})) {
    const CompareResult alone = counted.engine->CompareBlock(block);
    block.prepared = prepared;
    const CompareResult shared = counted.engine->CompareBlock(block);
    ASSERT_EQ(shared.code, CompareCode::kOk) << shared.message;
    EXPECT_EQ(shared.best_index, alone.best_index);
    EXPECT_EQ(Bits(shared.best_tc), Bits(alone.best_tc));
  }
}

INSTANTIATE_TEST_SUITE_P(AllKernels, PreparedReference, ::testing::ValuesIn(TestKernels()),
                         [](const ::testing::TestParamInfo<std::string>& case_info) {
                           std::string name = case_info.param;
                           // gtest parameter names must be letters, digits or underscores, so
                           // kernel names like sliced-generic become sliced_generic.
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(PreparedReferenceUse, OfAnotherLibraryIsRefusedNamingTheReference) {
  std::mt19937 rng(23);
  const std::vector<Fingerprint> fps = RandomFingerprints(50, 0.1, rng);
  auto engine = MakeHostEngine({"", 1, true});
  ASSERT_NE(engine, nullptr);
  const FingerprintLibrary other = BuildLibrary(fps, IFP_MAGIC, ROLE_REFERENCE);
  CompareRequest request;
  // Both libraries hold the same fingerprints, so a refusal here means the prepared reference is
  // tied to the library it was made from, not to equal contents.
  request.reference = BuildLibrary(fps, IFP_MAGIC, ROLE_REFERENCE);  // equal, but other arrays
  request.candidate = BuildLibrary(fps, IFP_MAGIC, ROLE_CANDIDATE);
  request.prepared = engine->Prepare(other, 1);
  ASSERT_NE(request.prepared, nullptr);
  // The refusal is reported as a bad library with the reference as culprit, and the message names
  // the prepared reference.
  const CompareResult r = engine->CompareBlock(request);
  EXPECT_EQ(r.code, CompareCode::kBadLibrary);
  EXPECT_EQ(r.culprit, Culprit::kReference);
  EXPECT_NE(r.message.find("prepared"), std::string::npos) << r.message;
}

// A group kernel's bitmaps are not the bit-sliced copy a bit-sliced kernel reads, and a copy in
// slices of 256 is not one in slices of 512: (kernel that prepares, kernel that compares).
class PreparedForAnotherKernel
    : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(PreparedForAnotherKernel, IsMadeAgainForTheBlock) {
  const auto& [preparer, user] = GetParam();
  std::mt19937 rng(29);
  std::vector<Fingerprint> fps = RelatedFingerprints(700, 5, rng);
  SortByMagnitude(fps);
  const FingerprintLibrary ref = BuildLibrary(fps, SPA_MAGIC, ROLE_REFERENCE);
  Counted other, used;
  Make(other, preparer);
  Make(used, user);
  // There is one block with all 700 candidates against the whole library, excluding self.
  CompareRequest request = Blocks(ref, fps, SPA_MAGIC, {0, 700}).front();
  // The wanted result is computed before prepared is set, so the block prepares the reference
  // itself and used's counter goes to 1.
  const CompareResult want = used.engine->CompareBlock(request);
  request.prepared = other.engine->Prepare(ref, 1);
  ASSERT_NE(request.prepared, nullptr);
  // The reference prepared by the other engine counts only on other's counter. used prepares again
  // for this block and reaches 2.
  const CompareResult got = used.engine->CompareBlock(request);
  ASSERT_EQ(got.code, CompareCode::kOk) << got.message;
  EXPECT_EQ(got.best_index, want.best_index);
  EXPECT_EQ(Bits(got.best_tc), Bits(want.best_tc));
  EXPECT_EQ(used.prepared.load(), 2);  // the block's own, twice
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, PreparedForAnotherKernel,
    ::testing::Values(std::pair<std::string, std::string>{"scalar", "sliced-generic"},
                      std::pair<std::string, std::string>{"sliced-generic", "avx512-sliced-simde"},
                      std::pair<std::string, std::string>{"avx512-sliced-simde", "sliced-generic"}),
    [](const auto& kernels) {
      // Names take the form scalar_for_sliced_generic.
      std::string name = kernels.param.first + "_for_" + kernels.param.second;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST(PreparedReferenceUse, IsNotMadeOfALibraryThatWouldBeReadOutsideItsArrays) {
  // A sparse magnitude longer than its row: blocks refuse it, so there is nothing to prepare.
  const FingerprintLibrary ref =
      BuildLibrary({RawCompound{{1, 2, 3}, 4}}, SPA_MAGIC, ROLE_REFERENCE, 3);
  auto engine = MakeHostEngine({"", 1, true});
  ASSERT_NE(engine, nullptr);
  // Prepare returns null both for a reference whose magnitude 4 is longer than its 3-entry row and
  // for a default-constructed library.
  EXPECT_EQ(engine->Prepare(ref, 1), nullptr);
  EXPECT_EQ(engine->Prepare(FingerprintLibrary{}, 1), nullptr);
}

}  // namespace
}  // namespace tavrin::test
