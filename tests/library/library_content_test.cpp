// The rules a library's words must keep, in both layouts, and the hash that tells one
// library's fingerprints from another's.
#include "library/library_content.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/engine/library_builder.h"

namespace tavrin::test {
namespace {

constexpr std::int32_t kAllOnes = -1;  // a word with 32 set bits

// Twelve good compounds, then the damage the case makes.
struct DamageCase {
  std::string name;
  std::uint32_t format;
  // (compound, its raw entries and magnitude) to overwrite, in this order.
  std::vector<std::pair<std::size_t, RawCompound>> damage;
  std::string says;  // the first bad compound and what is wrong with it
};

void PrintTo(const DamageCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<RawCompound> GoodCompounds(std::uint32_t format) {
  std::mt19937 rng(3);
  auto fps = RandomFingerprints(12, 0.01, rng);  // about 10 bits: rows of 40 hold them
  SortByMagnitude(fps);
  return ToRaw(fps, format);
}

RawCompound Words(std::vector<std::int32_t> words, std::int32_t magnitude) {
  words.resize(FP_WORDS, 0);
  return {words, magnitude};
}

class LibraryDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(LibraryDamage, IsFoundInEitherLayoutNamingTheFirstBadCompound) {
  const DamageCase& c = GetParam();
  std::vector<RawCompound> compounds = GoodCompounds(c.format);
  for (const auto& [at, raw] : c.damage) compounds[at] = raw;
  // Rows wide enough for every case's entries: sparse rows of 40.
  const std::int32_t dim = c.format == SPA_MAGIC ? 40 : FP_WORDS;
  for (LibraryRole role : {ROLE_REFERENCE, ROLE_CANDIDATE}) {
    const FingerprintLibrary lib = BuildLibrary(compounds, c.format, role, dim);
    const LibraryContent content = CheckLibraryContent(lib, role, 1);
    EXPECT_EQ(content.status.kind, ErrorKind::kBadInput)
        << (role == ROLE_REFERENCE ? "ref" : "cand");
    EXPECT_NE(content.status.message.find(c.says), std::string::npos) << content.status.message;
    EXPECT_EQ(content.hash, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryDamage,
    ::testing::Values(
        DamageCase{"IfpMagnitudeOneForFiveBits",
                   IFP_MAGIC,
                   {{4, Words({0x1F}, 1)}},
                   "compound 4 (counting from 0) has magnitude 1, but its words have 5 set bits"},
        DamageCase{"IfpMagnitudeZeroWithBits",
                   IFP_MAGIC,
                   {{0, Words({0, 0, 0x100}, 0)}},
                   "compound 0 (counting from 0) has magnitude 0, but its words have 1 set bit"},
        DamageCase{"IfpNegativeMagnitude",
                   IFP_MAGIC,
                   {{7, Words({}, -3)}},
                   "compound 7 (counting from 0) has magnitude -3, but a fingerprint has 0 to "
                   "992 set bits"},
        DamageCase{"IfpMagnitudeBeyond992",
                   IFP_MAGIC,
                   {{11, Words(std::vector<std::int32_t>(31, kAllOnes), 993)}},
                   "compound 11 (counting from 0) has magnitude 993"},
        DamageCase{"SpaMoreThanTheRowHolds",
                   SPA_MAGIC,
                   {{2, {{1, 2}, 41}}},
                   "compound 2 (counting from 0) has magnitude 41, but its row holds only 40"},
        DamageCase{"SpaPositionPast991",
                   SPA_MAGIC,
                   {{3, {{5, 992}, 2}}},
                   "compound 3 (counting from 0) lists the position 992, but positions lie in "
                   "0..991"},
        DamageCase{"SpaNegativePosition", SPA_MAGIC, {{3, {{-1, 5}, 2}}}, "position -1"},
        DamageCase{"SpaRepeatedPosition",
                   SPA_MAGIC,
                   {{9, {{5, 7, 7}, 3}}},
                   "compound 9 (counting from 0) lists the position 7 after 7, but its positions "
                   "must ascend"},
        DamageCase{"SpaDescendingPositions", SPA_MAGIC, {{9, {{9, 8}, 2}}}, "position 8 after 9"},
        // In a reference the rows come one entry number at a time: compound 6's fault shows in
        // its first entry, compound 5's only in its third; compound 5 is still the one named.
        DamageCase{"TheFirstCompoundIsNamedWhicheverEntryShowsIt",
                   SPA_MAGIC,
                   {{6, {{992}, 1}}, {5, {{1, 2, 2}, 3}}},
                   "compound 5 (counting from 0)"}),
    [](const auto& test) { return test.param.name; });

TEST(LibraryContent, GoodLibrariesPassAndRolesOfOneLibraryHashAlike) {
  std::mt19937 rng(9);
  // More than one tile of the reference check, and more than one thread's share.
  auto fps = RandomFingerprints(5000, 0.1, rng);
  SortByMagnitude(fps);
  fps.insert(fps.begin(), Fingerprint{});  // an empty compound
  for (std::uint32_t format : {SPA_MAGIC, IFP_MAGIC}) {
    const FingerprintLibrary ref = BuildLibrary(fps, format, ROLE_REFERENCE);
    const FingerprintLibrary cand = BuildLibrary(fps, format, ROLE_CANDIDATE);
    const LibraryContent r1 = CheckLibraryContent(ref, ROLE_REFERENCE, 1);
    const LibraryContent r3 = CheckLibraryContent(ref, ROLE_REFERENCE, 3);
    const LibraryContent c2 = CheckLibraryContent(cand, ROLE_CANDIDATE, 2);
    ASSERT_TRUE(r1.status.ok()) << r1.status.message;
    ASSERT_TRUE(c2.status.ok()) << c2.status.message;
    EXPECT_NE(r1.hash, 0u);
    EXPECT_EQ(r1.hash, r3.hash) << "the threads must not change the hash";
    EXPECT_EQ(r1.hash, c2.hash) << "a reference and a candidate of one library";

    // The same fingerprints in another order, and one bit fewer, hash differently.
    auto swapped = fps;
    std::swap(swapped[10], swapped[11]);
    ASSERT_NE(swapped[10], swapped[11]);
    EXPECT_NE(
        CheckLibraryContent(BuildLibrary(swapped, format, ROLE_CANDIDATE), ROLE_CANDIDATE).hash,
        r1.hash);
    auto fewer = fps;
    fewer.back().reset(fewer.back()._Find_first());
    EXPECT_NE(CheckLibraryContent(BuildLibrary(fewer, format, ROLE_CANDIDATE), ROLE_CANDIDATE).hash,
              r1.hash);
  }
}

TEST(LibraryContent, SparseEntriesPastTheMagnitudeAreNotContent) {
  // The indexers write 0 there, but only the magnitude says where a compound's positions end.
  const std::vector<RawCompound> clean = {{{3, 9}, 2}, {{1, 2, 700}, 3}};
  const std::vector<RawCompound> noisy = {{{3, 9, 55}, 2}, {{1, 2, 700}, 3}};
  const LibraryContent a =
      CheckLibraryContent(BuildLibrary(clean, SPA_MAGIC, ROLE_CANDIDATE, 3), ROLE_CANDIDATE);
  const LibraryContent b =
      CheckLibraryContent(BuildLibrary(noisy, SPA_MAGIC, ROLE_REFERENCE, 3), ROLE_REFERENCE);
  ASSERT_TRUE(a.status.ok() && b.status.ok());
  EXPECT_EQ(a.hash, b.hash);
}

struct DimensionCase {
  std::uint32_t magic;
  std::int32_t dim;
  bool written_by_an_indexer;
};

TEST(LibraryContent, OnlyDimensionsAnIndexerWritesAreAccepted) {
  for (const DimensionCase& c :
       {DimensionCase{IFP_MAGIC, 31, true}, DimensionCase{IFP_MAGIC, 30, false},
        DimensionCase{IFP_MAGIC, 32, false}, DimensionCase{SPA_MAGIC, 0, true},
        DimensionCase{SPA_MAGIC, 992, true}, DimensionCase{SPA_MAGIC, 993, false},
        DimensionCase{SPA_MAGIC, 100000000, false}}) {
    EXPECT_EQ(DimensionProblem(c.magic, c.dim).empty(), c.written_by_an_indexer)
        << FormatName(c.magic) << " " << c.dim;
  }
}

}  // namespace
}  // namespace tavrin::test
