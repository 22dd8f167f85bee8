#include "library/library_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "indexing/indexer.h"
#include "library/loader.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/unity_text.h"

namespace tavrin {
namespace {

using Positions = std::vector<std::int32_t>;  // set-bit numbers of one compound

// Fingerprints of the sizes that matter to the padding: some empty, one with all 992 bits,
// the rest random, several sharing a magnitude so that ties must keep their order.
std::vector<Positions> Fingerprints(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Positions> fps(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 7 == 3) continue;  // empty
    if (i == 5) {
      fps[i].resize(FP_BITS);
      std::iota(fps[i].begin(), fps[i].end(), 0);
      continue;
    }
    const bool twin = i % 4 == 1;  // same magnitude as its neighbour, other bits
    const std::size_t bits = twin ? fps[i - 1].size() : 1 + rng() % 60;
    std::vector<std::int32_t> all(FP_BITS);
    std::iota(all.begin(), all.end(), 0);
    std::shuffle(all.begin(), all.end(), rng);
    fps[i].assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(bits));
    std::sort(fps[i].begin(), fps[i].end());
  }
  return fps;
}

std::string UnityText(const std::vector<Positions>& fps) {
  std::string text;
  for (const Positions& fp : fps) {
    text += testing::UnityRecord("compound", testing::BitString({fp.begin(), fp.end()}));
  }
  return text + "\n";
}

std::vector<std::uint32_t> Words(const std::vector<Positions>& fps) {
  std::vector<std::uint32_t> words(fps.size() * FP_WORDS, 0);
  for (std::size_t i = 0; i < fps.size(); ++i) {
    for (std::int32_t k : fps[i]) words[i * FP_WORDS + k / 32] |= 1u << (k % 32);
  }
  return words;
}

std::vector<std::uint8_t> Bits(const std::vector<Positions>& fps) {
  std::vector<std::uint8_t> bits(fps.size() * FP_BITS, 0);
  for (std::size_t i = 0; i < fps.size(); ++i) {
    for (std::int32_t k : fps[i]) bits[i * FP_BITS + static_cast<std::size_t>(k)] = 1;
  }
  return bits;
}

// Offsets and positions; each compound's positions given backwards with its first one twice,
// since order and repeats do not matter.
struct Csr {
  std::vector<std::int64_t> offsets{0};
  std::vector<std::int32_t> positions;
};
Csr PositionLists(const std::vector<Positions>& fps) {
  Csr csr;
  for (const Positions& fp : fps) {
    csr.positions.insert(csr.positions.end(), fp.rbegin(), fp.rend());
    if (!fp.empty()) csr.positions.push_back(fp.front());
    csr.offsets.push_back(static_cast<std::int64_t>(csr.positions.size()));
  }
  return csr;
}

// Every field and every array slot, padding included.
void ExpectSameLibrary(const FingerprintLibrary& built, const FingerprintLibrary& loaded) {
  ASSERT_EQ(built.nFormat, loaded.nFormat);
  ASSERT_EQ(built.nCount, loaded.nCount);
  ASSERT_EQ(built.nDim, loaded.nDim);
  ASSERT_EQ(built.nPaddedCount, loaded.nPaddedCount);
  ASSERT_EQ(built.nPaddedDim, loaded.nPaddedDim);
  ASSERT_TRUE(built.pMagArray && built.pMatrix);
  const auto mags = static_cast<std::size_t>(loaded.nPaddedCount);
  EXPECT_TRUE(
      std::equal(built.pMagArray.get(), built.pMagArray.get() + mags, loaded.pMagArray.get()));
  EXPECT_TRUE(std::equal(built.pMatrix.get(), built.pMatrix.get() + loaded.MatrixEntries(),
                         loaded.pMatrix.get()));
}

struct SameAsLoadedCase {
  std::uint32_t format;
  LibraryRole role;
  std::size_t count;
};
std::string CaseName(const SameAsLoadedCase& c) {
  return std::string(FormatName(c.format)) +
         (c.role == ROLE_REFERENCE ? "Reference" : "Candidate") + std::to_string(c.count);
}
void PrintTo(const SameAsLoadedCase& c, std::ostream* os) {
  *os << CaseName(c);
}

class BuilderSameAsLoaded : public ScratchDirTest,
                            public ::testing::WithParamInterface<SameAsLoadedCase> {};

// The builder's library and the one that indexing the same fingerprints and loading the file
// give agree in every slot, from each of the three input forms.
TEST_P(BuilderSameAsLoaded, InEveryFieldAndSlot) {
  const SameAsLoadedCase& c = GetParam();
  const std::vector<Positions> fps = Fingerprints(c.count, 17 + static_cast<unsigned>(c.count));
  const std::string input = m_dir / "in.txt";
  const std::string library = m_dir / "lib";
  Spit(input, UnityText(fps));
  std::atomic<std::int32_t> progress{0};
  CollectingSink sink;
  const IndexResult indexed = IndexUnityFile(c.format, progress, c.role, input, library, sink);
  ASSERT_TRUE(indexed.ok());
  FingerprintLibrary loaded;
  ASSERT_EQ(LoadFingerprintLibrary(library, c.format, c.role, loaded, sink), LoadOutcome::kLoaded);

  // The order the indexer gives, the obvious way.
  std::vector<std::uint32_t> order(fps.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return fps[a].size() < fps[b].size(); });
  std::vector<Positions> in_library_order;
  for (std::uint32_t i : order) in_library_order.push_back(fps[i]);

  LibraryBuildOptions by_magnitude;
  by_magnitude.order = CompoundOrder::kByMagnitude;
  const Csr csr = PositionLists(fps);
  struct Build {
    std::string name;
    LibraryBuildResult result;
    bool ordered_by_builder;
  };
  const std::vector<Build> builds = {
      {"words in library order", BuildLibraryFromWords(Words(in_library_order), c.format, c.role),
       false},
      {"bits ordered by the builder",
       BuildLibraryFromBits(Bits(fps), c.format, c.role, by_magnitude), true},
      {"positions ordered by the builder",
       BuildLibraryFromPositions(csr.offsets, csr.positions, c.format, c.role, by_magnitude),
       true}};
  for (const Build& b : builds) {
    SCOPED_TRACE(b.name);
    ASSERT_TRUE(b.result.status.ok()) << b.result.status.message;
    ExpectSameLibrary(b.result.library, loaded);
    EXPECT_EQ(b.result.order, b.ordered_by_builder ? order : std::vector<std::uint32_t>{});
  }
}

std::vector<SameAsLoadedCase> AllCases() {
  std::vector<SameAsLoadedCase> cases;
  for (std::uint32_t format : {SPA_MAGIC, IFP_MAGIC}) {
    for (LibraryRole role : {ROLE_REFERENCE, ROLE_CANDIDATE}) {
      for (std::size_t count : {0, 1, 15, 16, 17, 40}) cases.push_back({format, role, count});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryFormatRoleAndPaddingEdge, BuilderSameAsLoaded,
                         ::testing::ValuesIn(AllCases()),
                         [](const auto& tp) { return CaseName(tp.param); });

// Three compounds whose library bytes were worked out by hand, A {3, 7}, B {5}, C {1, 2, 900}, kept
// in the order given (not library order), with the padding of each role.
TEST(BuilderAsGiven, KeepsTheOrderGivenInBothLayouts) {
  const std::vector<std::int64_t> offsets = {0, 2, 3, 6};
  const std::vector<std::int32_t> positions = {3, 7, 5, 1, 2, 900};

  const LibraryBuildResult cand =
      BuildLibraryFromPositions(offsets, positions, SPA_MAGIC, ROLE_CANDIDATE);
  ASSERT_TRUE(cand.status.ok()) << cand.status.message;
  EXPECT_TRUE(cand.order.empty());
  const FingerprintLibrary& c = cand.library;
  ASSERT_EQ(c.nCount, 3);
  ASSERT_EQ(c.nDim, 3);
  ASSERT_EQ(c.nPaddedDim, 16);
  EXPECT_EQ(std::vector<std::int32_t>(c.pMagArray.get(), c.pMagArray.get() + 3),
            (std::vector<std::int32_t>{2, 1, 3}));
  std::vector<std::int32_t> rows(48, 0);
  rows[0] = 3, rows[1] = 7, rows[16] = 5, rows[32] = 1, rows[33] = 2, rows[34] = 900;
  EXPECT_EQ(std::vector<std::int32_t>(c.pMatrix.get(), c.pMatrix.get() + 48), rows);

  const LibraryBuildResult ref =
      BuildLibraryFromPositions(offsets, positions, SPA_MAGIC, ROLE_REFERENCE);
  ASSERT_TRUE(ref.status.ok()) << ref.status.message;
  const FingerprintLibrary& r = ref.library;
  ASSERT_EQ(r.nPaddedCount, 16);
  ASSERT_EQ(r.nPaddedDim, 3);
  std::vector<std::int32_t> mags(16, 0);
  mags[0] = 2, mags[1] = 1, mags[2] = 3;
  EXPECT_EQ(std::vector<std::int32_t>(r.pMagArray.get(), r.pMagArray.get() + 16), mags);
  std::vector<std::int32_t> columns(48, 0);
  columns[0] = 3, columns[1] = 5, columns[2] = 1;  // entry 0 of A, B, C
  columns[16] = 7, columns[18] = 2;                // entry 1
  columns[34] = 900;                               // entry 2
  EXPECT_EQ(std::vector<std::int32_t>(r.pMatrix.get(), r.pMatrix.get() + 48), columns);
}

struct ErrorCase {
  std::string name;
  std::function<LibraryBuildResult()> build;
  ErrorKind kind;
  std::string says;  // part of the message
};
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class BuilderRefuses : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(BuilderRefuses, MalformedInputWithAReasonAndNoLibrary) {
  const ErrorCase& c = GetParam();
  const LibraryBuildResult r = c.build();
  EXPECT_EQ(r.status.kind, c.kind);
  EXPECT_NE(r.status.message.find(c.says), std::string::npos) << r.status.message;
  EXPECT_FALSE(r.library.Loaded());
  EXPECT_FALSE(r.library.pMagArray || r.library.pMatrix);
}

const std::vector<std::uint32_t> kOneCompound(FP_WORDS, 1);

INSTANTIATE_TEST_SUITE_P(
    Cases, BuilderRefuses,
    ::testing::Values(
        ErrorCase{"WordsNotWholeCompounds",
                  [] {
                    const std::vector<std::uint32_t> words(FP_WORDS + 1, 0);
                    return BuildLibraryFromWords(words, IFP_MAGIC, ROLE_CANDIDATE);
                  },
                  ErrorKind::kInvalidArgument, "32 words"},
        ErrorCase{"BitsNotWholeCompounds",
                  [] {
                    const std::vector<std::uint8_t> bits(FP_BITS - 1, 0);
                    return BuildLibraryFromBits(bits, SPA_MAGIC, ROLE_REFERENCE);
                  },
                  ErrorKind::kInvalidArgument, "991 bits"},
        ErrorCase{"BitOtherThan0Or1",
                  [] {
                    std::vector<std::uint8_t> bits(2 * FP_BITS, 0);
                    bits[FP_BITS + 7] = '1';
                    return BuildLibraryFromBits(bits, SPA_MAGIC, ROLE_REFERENCE);
                  },
                  ErrorKind::kInvalidArgument, "compound 1: bit 7 is 49"},
        ErrorCase{"Position992",
                  [] {
                    const std::vector<std::int64_t> offsets = {0, 1, 3};
                    const std::vector<std::int32_t> positions = {0, 5, 992};
                    return BuildLibraryFromPositions(offsets, positions, SPA_MAGIC, ROLE_CANDIDATE);
                  },
                  ErrorKind::kInvalidArgument, "compound 1: bit number 992"},
        ErrorCase{"NegativePosition",
                  [] {
                    const std::vector<std::int64_t> offsets = {0, 1};
                    const std::vector<std::int32_t> positions = {-1};
                    return BuildLibraryFromPositions(offsets, positions, IFP_MAGIC, ROLE_CANDIDATE);
                  },
                  ErrorKind::kInvalidArgument, "compound 0: bit number -1"},
        ErrorCase{"OffsetsGoingBack",
                  [] {
                    const std::vector<std::int64_t> offsets = {0, 2, 1};
                    const std::vector<std::int32_t> positions = {1, 2};
                    return BuildLibraryFromPositions(offsets, positions, SPA_MAGIC, ROLE_CANDIDATE);
                  },
                  ErrorKind::kInvalidArgument, "compound 1: its positions [2, 1)"},
        ErrorCase{"OffsetsPastThePositions",
                  [] {
                    const std::vector<std::int64_t> offsets = {0, 3};
                    const std::vector<std::int32_t> positions = {1, 2};
                    return BuildLibraryFromPositions(offsets, positions, SPA_MAGIC, ROLE_CANDIDATE);
                  },
                  ErrorKind::kInvalidArgument, "within the 2 positions"},
        ErrorCase{"UnknownFormat",
                  [] { return BuildLibraryFromWords(kOneCompound, 0x1234, ROLE_CANDIDATE); },
                  ErrorKind::kInvalidArgument, "unknown library format"}),
    [](const auto& tp) { return tp.param.name; });

}  // namespace
}  // namespace tavrin
