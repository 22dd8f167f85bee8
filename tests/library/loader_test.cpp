#include "library/loader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/library/library_file_maker.h"
#include "tests/support/fifo.h"
#include "tests/support/scratch_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::Ifp;
using testing::kAllocationFailed;
using testing::kBadLength;
using testing::kBadMagic;
using testing::kCannotOpen;
using testing::kIfp;
using testing::kNotCandidate;
using testing::kNotReference;
using testing::kSpa;
using testing::LibraryFileShape;
using testing::PayloadDamage;
using testing::PayloadWordAt;
using testing::ScratchDir;
using testing::Spa;
using testing::WithLength;
using testing::WriteLibraryFile;

constexpr std::int32_t kBig = std::int32_t{1} << 30;

// The record fields a load leaves behind.
struct Fields {
  std::int32_t nCount, nPaddedCount, nPaddedDim, nDim, nFormat;
  bool operator==(const Fields&) const = default;
};

Fields FieldsOf(const FingerprintLibrary& lib) {
  return {lib.nCount, lib.nPaddedCount, lib.nPaddedDim, lib.nDim, lib.nFormat};
}

void PrintTo(const Fields& f, std::ostream* os) {
  *os << "{nCount " << f.nCount << ", nPaddedCount " << f.nPaddedCount << ", nPaddedDim "
      << f.nPaddedDim << ", nDim " << f.nDim << ", nFormat " << std::hex << f.nFormat << std::dec
      << "}";
}

// ---------------------------------------------------------------------------------------
// Checks and messages: each file kind against each command, starting from an empty record.

struct CheckCase {
  const char* name;
  LibraryFileShape file;
  std::uint32_t magic;  // the command's
  LibraryRole role;
  std::vector<std::string> messages;
  LoadOutcome outcome;
  Fields fields;
};

void PrintTo(const CheckCase& c, std::ostream* os) {
  *os << c.name;
}

class LoaderChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(LoaderChecks, ShowsTheMessagesInOrderAndLeavesTheRecordAsTheRulesSay) {
  const CheckCase& c = GetParam();
  const ScratchDir dir;
  const fs::path path = dir / "lib";
  WriteLibraryFile(path, c.file);
  FingerprintLibrary lib;
  CollectingSink sink;
  EXPECT_EQ(LoadFingerprintLibrary(path, c.magic, c.role, lib, sink), c.outcome);
  EXPECT_EQ(sink.Texts(), c.messages);
  for (const auto& m : sink.Messages()) EXPECT_EQ(m.file, path.string());
  EXPECT_EQ(FieldsOf(lib), c.fields);
  const bool loaded = c.outcome == LoadOutcome::kLoaded;
  EXPECT_EQ(lib.pMagArray != nullptr, loaded);
  EXPECT_EQ(lib.pMatrix != nullptr, loaded);
}

constexpr std::uint64_t kSpa17x3Length = 13 + 4 * 17 * 4;

// A rejected header keeps nPaddedCount (and a candidate's nPaddedDim) derived from it.
constexpr Fields kRejectedRef17 = {0, 32, 0, 0, 0};
constexpr Fields kRejectedCand17x3 = {0, 17, 16, 0, 0};
constexpr Fields kRejectedCand17x31 = {0, 17, 32, 0, 0};
constexpr Fields kRejectedCand17x30 = {0, 17, 32, 0, 0};
constexpr Fields kNothing = {0, 0, 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    EachFileKindAgainstEachCommand, LoaderChecks,
    ::testing::Values(
        CheckCase{"SpaReferenceLoadsAsSpaReference",
                  Spa(1),
                  SPA_MAGIC,
                  ROLE_REFERENCE,
                  {},
                  LoadOutcome::kLoaded,
                  {17, 32, 3, 3, kSpa}},
        CheckCase{"SpaCandidateLoadsAsSpaCandidate",
                  Spa(0),
                  SPA_MAGIC,
                  ROLE_CANDIDATE,
                  {},
                  LoadOutcome::kLoaded,
                  {17, 17, 16, 3, kSpa}},
        CheckCase{"IfpReferenceLoadsAsIfpReference",
                  Ifp(1),
                  IFP_MAGIC,
                  ROLE_REFERENCE,
                  {},
                  LoadOutcome::kLoaded,
                  {17, 32, 31, 31, kIfp}},
        CheckCase{"IfpCandidateLoadsAsIfpCandidate",
                  Ifp(0),
                  IFP_MAGIC,
                  ROLE_CANDIDATE,
                  {},
                  LoadOutcome::kLoaded,
                  {17, 17, 32, 31, kIfp}},
        CheckCase{"CandidateFileGivenToReferenceLoad",
                  Spa(0),
                  SPA_MAGIC,
                  ROLE_REFERENCE,
                  {kNotReference},
                  LoadOutcome::kRejected,
                  kRejectedRef17},
        CheckCase{"ReferenceFileGivenToCandidateLoad",
                  Spa(1),
                  SPA_MAGIC,
                  ROLE_CANDIDATE,
                  {kNotCandidate},
                  LoadOutcome::kRejected,
                  kRejectedCand17x3},
        CheckCase{"IfpCandidateFileGivenToIfpReferenceLoad",
                  Ifp(0),
                  IFP_MAGIC,
                  ROLE_REFERENCE,
                  {kNotReference},
                  LoadOutcome::kRejected,
                  kRejectedRef17},
        CheckCase{"KindTwoRefusedAsReference",
                  Spa(2),
                  SPA_MAGIC,
                  ROLE_REFERENCE,
                  {kNotReference},
                  LoadOutcome::kRejected,
                  kRejectedRef17},
        CheckCase{"KindTwoRefusedAsCandidate",
                  Ifp(2),
                  IFP_MAGIC,
                  ROLE_CANDIDATE,
                  {kNotCandidate},
                  LoadOutcome::kRejected,
                  kRejectedCand17x31},
        CheckCase{"SpaFileGivenToIfpLoadShowsOnlyTheMagicMessage",
                  Spa(1),
                  IFP_MAGIC,
                  ROLE_REFERENCE,
                  {kBadMagic},
                  LoadOutcome::kRejected,
                  kRejectedRef17},
        CheckCase{"IfpFileGivenToSpaLoadShowsOnlyTheMagicMessage",
                  Ifp(0),
                  SPA_MAGIC,
                  ROLE_CANDIDATE,
                  {kBadMagic},
                  LoadOutcome::kRejected,
                  kRejectedCand17x31},
        CheckCase{"WrongMagicAndWrongKindShowsNoKindMessage",
                  Spa(0),
                  IFP_MAGIC,
                  ROLE_REFERENCE,
                  {kBadMagic},
                  LoadOutcome::kRejected,
                  kRejectedRef17},
        CheckCase{"ForeignMagicAndWrongLengthShowsBothMessages",
                  WithLength({0x12345678, 1, 17, 3, std::nullopt}, 100),
                  SPA_MAGIC,
                  ROLE_REFERENCE,
                  {kBadMagic, kBadLength},
                  LoadOutcome::kRejected,
                  kRejectedRef17},
        CheckCase{"WrongKindAndWrongLengthShowsBothMessages",
                  WithLength(Spa(1), kSpa17x3Length - 4),
                  SPA_MAGIC,
                  ROLE_CANDIDATE,
                  {kNotCandidate, kBadLength},
                  LoadOutcome::kRejected,
                  kRejectedCand17x3},
        CheckCase{"OneTrailingByteFailsTheLengthCheck",
                  WithLength(Spa(1), kSpa17x3Length + 1),
                  SPA_MAGIC,
                  ROLE_REFERENCE,
                  {kBadLength},
                  LoadOutcome::kRejected,
                  kRejectedRef17},
        CheckCase{"OneMissingByteFailsTheLengthCheck",
                  WithLength(Spa(0), kSpa17x3Length - 1),
                  SPA_MAGIC,
                  ROLE_CANDIDATE,
                  {kBadLength},
                  LoadOutcome::kRejected,
                  kRejectedCand17x3},
        CheckCase{"NegativeCountFailsTheLengthCheck",
                  WithLength(Spa(1, -1, 3), 13),
                  SPA_MAGIC,
                  ROLE_REFERENCE,
                  {kBadLength},
                  LoadOutcome::kRejected,
                  kNothing},
        CheckCase{"NegativeCountIsKeptAsTheCandidatePaddedCount",
                  WithLength(Spa(0, -5, 3), 13),
                  SPA_MAGIC,
                  ROLE_CANDIDATE,
                  {kBadLength},
                  LoadOutcome::kRejected,
                  {0, -5, 16, 0, 0}},
        CheckCase{"NegativeDimFailsTheLengthCheck",
                  WithLength(Spa(0, 1, -1), 13),
                  SPA_MAGIC,
                  ROLE_CANDIDATE,
                  {kBadLength},
                  LoadOutcome::kRejected,
                  {0, 1, 0, 0, 0}},
        // 4 * 2^30 * 4 wraps to 0 in 32 bits: the header would claim a 13-byte file.
        CheckCase{"CountsThatWrapIn32BitsFailTheLengthCheck",
                  WithLength(Spa(1, kBig, 3), 13),
                  SPA_MAGIC,
                  ROLE_REFERENCE,
                  {kBadLength},
                  LoadOutcome::kRejected,
                  {0, kBig, 0, 0, 0}},
        CheckCase{"LargestCountsFailTheLengthCheck",
                  WithLength(Spa(0, INT32_MAX, INT32_MAX), 13),
                  SPA_MAGIC,
                  ROLE_CANDIDATE,
                  {kBadLength},
                  LoadOutcome::kRejected,
                  {0, INT32_MAX, INT32_MIN, 0, 0}},
        // The formula gives 2^32 + 13 and the file has it, but the format's sizes are 32-bit.
        CheckCase{"FileOf4GiBOrMoreFailsTheLengthCheck",
                  WithLength(Spa(0, kBig, 0), (std::uint64_t{1} << 32) + 13),
                  SPA_MAGIC,
                  ROLE_CANDIDATE,
                  {kBadLength},
                  LoadOutcome::kRejected,
                  {0, kBig, 0, 0, 0}},
        CheckCase{"EmptyFileFailsMagicAndLength",
                  WithLength(Spa(1), 0),
                  SPA_MAGIC,
                  ROLE_REFERENCE,
                  {kBadMagic, kBadLength},
                  LoadOutcome::kRejected,
                  kNothing},
        CheckCase{"FileWithoutAllMagicBytesFailsMagicAndLength",
                  WithLength(Spa(1), 3),
                  SPA_MAGIC,
                  ROLE_REFERENCE,
                  {kBadMagic, kBadLength},
                  LoadOutcome::kRejected,
                  kNothing},
        // The two count bytes present (17, 0) still give the kept padded count.
        CheckCase{"FileCutInsideTheHeaderFailsTheLengthCheck",
                  WithLength(Ifp(1), 7),
                  IFP_MAGIC,
                  ROLE_REFERENCE,
                  {kBadLength},
                  LoadOutcome::kRejected,
                  kRejectedRef17},
        // Dimensions no indexer writes: a .ifp row is 31 words, a .spa row at most 992.
        CheckCase{"IfpOfThirtyWordsIsRefused",
                  {IFP_MAGIC, 0, 17, 30, std::nullopt},
                  IFP_MAGIC,
                  ROLE_CANDIDATE,
                  {"the library is damaged: the header gives 30 words per compound, but a "
                   "compressed fingerprint library always has 31. Index its Unity file again."},
                  LoadOutcome::kRejected,
                  kRejectedCand17x30},
        CheckCase{"EmptySpaOfAHugeDimensionIsRefused",
                  Spa(1, 0, 100000000),
                  SPA_MAGIC,
                  ROLE_REFERENCE,
                  {"the library is damaged: the header gives 100000000 positions per compound, "
                   "but a sparse array library has at most 992. Index its Unity file again."},
                  LoadOutcome::kRejected,
                  kNothing},
        CheckCase{"EmptySpaLibraryOf13BytesLoads",
                  Spa(1, 0, 0),
                  SPA_MAGIC,
                  ROLE_REFERENCE,
                  {},
                  LoadOutcome::kLoaded,
                  {0, 0, 0, 0, kSpa}},
        CheckCase{"EmptyIfpLibraryOf13BytesLoads",
                  Ifp(0, 0),
                  IFP_MAGIC,
                  ROLE_CANDIDATE,
                  {},
                  LoadOutcome::kLoaded,
                  {0, 0, 32, 31, kIfp}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------
// Layout: every slot of both arrays, padding included, against the definition.

struct LayoutCase {
  const char* name;
  LibraryRole role;
  std::uint32_t magic;
  std::int32_t count;
  std::int32_t dim;
  int threads = 1;
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
  *os << c.name;
}

class LoaderLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LoaderLayout, PlacesEveryWordAndZeroFillsEveryExtraSlot) {
  const LayoutCase& c = GetParam();
  const bool reference = c.role == ROLE_REFERENCE;
  const ScratchDir dir;
  const fs::path path = dir / "lib";
  const LibraryFileShape shape{c.magic, static_cast<std::uint8_t>(reference ? 1 : 0), c.count,
                               c.dim, std::nullopt};
  WriteLibraryFile(path, shape);
  FingerprintLibrary lib;
  CollectingSink sink;
  LoadOptions options;
  options.threads = c.threads;
  ASSERT_EQ(LoadFingerprintLibrary(path, c.magic, c.role, lib, sink, options),
            LoadOutcome::kLoaded);
  EXPECT_TRUE(sink.Messages().empty());

  const std::size_t count = static_cast<std::size_t>(c.count);
  const std::size_t dim = static_cast<std::size_t>(c.dim);
  const std::size_t padded_count = reference ? (count + 15) / 16 * 16 : count;
  const std::size_t padded_dim = reference ? dim : (dim + 15) / 16 * 16;
  ASSERT_EQ(lib.nPaddedCount, static_cast<std::int32_t>(padded_count));
  ASSERT_EQ(lib.nPaddedDim, static_cast<std::int32_t>(padded_dim));

  for (std::size_t i = 0; i < padded_count; ++i) {
    ASSERT_EQ(lib.pMagArray[i], i < count ? PayloadWordAt(shape, i) : 0) << "magnitude " << i;
  }
  // File word of compound i, entry w: after the count magnitudes, dimension-major in a
  // reference file and compound-major in a candidate file.
  for (std::size_t i = 0; i < padded_count; ++i) {
    for (std::size_t w = 0; w < padded_dim; ++w) {
      const bool filled = i < count && w < dim;
      const std::size_t file_pos = count + (reference ? w * count + i : i * dim + w);
      const std::size_t slot = reference ? w * padded_count + i : i * padded_dim + w;
      ASSERT_EQ(lib.pMatrix[slot], filled ? PayloadWordAt(shape, file_pos) : 0)
          << "compound " << i << ", word " << w;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LoaderLayout,
    ::testing::Values(
        LayoutCase{"Reference17x3PadsTo32Slots", ROLE_REFERENCE, SPA_MAGIC, 17, 3},
        LayoutCase{"Reference1x5PadsTo16Slots", ROLE_REFERENCE, SPA_MAGIC, 1, 5},
        LayoutCase{"Reference16NeedsNoPadding", ROLE_REFERENCE, IFP_MAGIC, 16, 31},
        LayoutCase{"ReferenceRowsLongerThanTheReadBuffer", ROLE_REFERENCE, SPA_MAGIC, 300001, 2},
        LayoutCase{"CandidateIfpRowsEndInOneZeroWord", ROLE_CANDIDATE, IFP_MAGIC, 17, 31},
        LayoutCase{"CandidateDim16NeedsNoPadding", ROLE_CANDIDATE, SPA_MAGIC, 5, 16},
        LayoutCase{"CandidateDim17PadsTo32", ROLE_CANDIDATE, SPA_MAGIC, 3, 17},
        LayoutCase{"CandidateRowsSpanningSeveralReadBuffers", ROLE_CANDIDATE, IFP_MAGIC, 20011, 31},
        LayoutCase{"CandidateWithDimZeroHasNoMatrixWords", ROLE_CANDIDATE, SPA_MAGIC, 5, 0},
        LayoutCase{"ReferenceWithDimZeroHasOnlyMagnitudes", ROLE_REFERENCE, SPA_MAGIC, 5, 0},
        // Large enough to be read by several threads: shares end inside rows and blocks.
        LayoutCase{"ReferenceLongRowsOnTwoThreads", ROLE_REFERENCE, SPA_MAGIC, 400001, 2, 2},
        LayoutCase{"ReferenceOneLongRowOnThreeThreads", ROLE_REFERENCE, SPA_MAGIC, 700001, 1, 3},
        LayoutCase{"UnpaddedReferenceOnThreeThreads", ROLE_REFERENCE, IFP_MAGIC, 40000, 31, 3},
        LayoutCase{"CandidateRowsOnTwoThreads", ROLE_CANDIDATE, IFP_MAGIC, 40009, 31, 2},
        LayoutCase{"CandidateOddWidthOnThreeThreads", ROLE_CANDIDATE, SPA_MAGIC, 100003, 11, 3}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------
// Contents that break the indexers' rules: refused, naming the file and the first bad compound.

struct ContentCase {
  const char* name;
  LibraryFileShape file;
  PayloadDamage damage;
  std::string says;
};

void PrintTo(const ContentCase& c, std::ostream* os) {
  *os << c.name;
}

class LoaderContent : public ::testing::TestWithParam<ContentCase> {};

TEST_P(LoaderContent, IsRefusedNamingTheFileAndTheFirstBadCompound) {
  const ContentCase& c = GetParam();
  const ScratchDir dir;
  const fs::path path = dir / "lib";
  WriteLibraryFile(path, c.file, c.damage);
  const LibraryRole role = c.file.kind == 1 ? ROLE_REFERENCE : ROLE_CANDIDATE;
  for (int threads : {1, 3}) {
    FingerprintLibrary lib;
    CollectingSink sink;
    LoadOptions options;
    options.threads = threads;
    EXPECT_EQ(LoadFingerprintLibrary(path, c.file.magic, role, lib, sink, options),
              LoadOutcome::kRejected);
    ASSERT_EQ(sink.Messages().size(), 1u);
    EXPECT_EQ(sink.Messages()[0].file, path.string());
    EXPECT_EQ(sink.Messages()[0].text.rfind("the library is damaged: " + c.says, 0), 0u)
        << sink.Messages()[0].text;
    EXPECT_FALSE(lib.Loaded());
    EXPECT_EQ(lib.nCount, 0);
    EXPECT_EQ(lib.pMagArray, nullptr);
    EXPECT_EQ(lib.content_hash, 0u);
  }
}

// Payload word p: magnitudes first (p = compound), then the matrix.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoaderContent,
    ::testing::Values(
        ContentCase{"EveryMagnitudeOne",
                    Ifp(0, 20),
                    {{0, 1}, {1, 1}, {2, 1}},
                    "compound 0 (counting from 0) has magnitude 1, but its words have"},
        ContentCase{"NegativeMagnitude",
                    Ifp(1, 20),
                    {{7, -2}},
                    "compound 7 (counting from 0) has magnitude -2"},
        ContentCase{"ZeroMagnitudeForARowWithBits",
                    Ifp(1, 20),
                    {{18, 0}},
                    "compound 18 (counting from 0) has magnitude 0, but its words have"},
        ContentCase{"MagnitudeLongerThanTheRow",
                    Spa(0, 20, 3),
                    {{6, 4}},
                    "compound 6 (counting from 0) has magnitude 4, but its row holds only 3"},
        // Candidate rows of 3 after 20 magnitudes: compound 2's entries are words 26 and 27.
        ContentCase{"PositionsOutOfOrderInACandidate",
                    Spa(0, 20, 3),
                    {{27, 0}},
                    "compound 2 (counting from 0) lists the position 0 after"},
        // Reference rows of 20 after 20 magnitudes: entry 1 of compound 14 is word 54.
        ContentCase{"PositionPast991InAReference",
                    Spa(1, 20, 3),
                    {{54, 992}},
                    "compound 14 (counting from 0) lists the position 992"},
        ContentCase{"LargeReferenceDamagedNearItsEnd",
                    Ifp(1, 100000),
                    {{99998, 993}},
                    "compound 99998 (counting from 0) has magnitude 993"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------
// What a failed load leaves of an earlier library.

class LoaderState : public ::testing::Test {
 protected:
  std::string File(const std::string& name, const LibraryFileShape& shape) {
    const std::string path = m_dir / name;
    WriteLibraryFile(path, shape);
    return path;
  }
  ScratchDir m_dir;
  CollectingSink m_sink;
};

TEST_F(LoaderState, AFailedReferenceCheckClearsTheRecordButKeepsTheEarlierArrays) {
  FingerprintLibrary lib;
  ASSERT_EQ(
      LoadFingerprintLibrary(File("good", Spa(1, 17, 3)), SPA_MAGIC, ROLE_REFERENCE, lib, m_sink),
      LoadOutcome::kLoaded);
  const auto* old_mags = lib.pMagArray.get();
  const auto* old_matrix = lib.pMatrix.get();

  EXPECT_EQ(
      LoadFingerprintLibrary(File("bad", Spa(0, 40, 5)), SPA_MAGIC, ROLE_REFERENCE, lib, m_sink),
      LoadOutcome::kRejected);
  // nPaddedDim 0 is what makes a later compare see no reference library.
  EXPECT_EQ(FieldsOf(lib), (Fields{0, 48, 0, 0, 0}));
  EXPECT_EQ(lib.pMagArray.get(), old_mags);
  EXPECT_EQ(lib.pMatrix.get(), old_matrix);
}

TEST_F(LoaderState, AFailedCandidateCheckKeepsThePaddedSizesOfTheRejectedHeader) {
  FingerprintLibrary lib;
  ASSERT_EQ(LoadFingerprintLibrary(File("good", Ifp(0, 3)), IFP_MAGIC, ROLE_CANDIDATE, lib, m_sink),
            LoadOutcome::kLoaded);
  const auto* old_matrix = lib.pMatrix.get();

  EXPECT_EQ(LoadFingerprintLibrary(File("bad", WithLength(Spa(0, 40, 20), 99)), IFP_MAGIC,
                                   ROLE_CANDIDATE, lib, m_sink),
            LoadOutcome::kRejected);
  EXPECT_EQ(FieldsOf(lib), (Fields{0, 40, 32, 0, 0}));
  EXPECT_EQ(lib.pMatrix.get(), old_matrix);
}

TEST_F(LoaderState, AFileThatCannotBeOpenedLeavesALoadedLibraryAsItWas) {
  FingerprintLibrary lib;
  ASSERT_EQ(
      LoadFingerprintLibrary(File("good", Spa(1, 17, 3)), SPA_MAGIC, ROLE_REFERENCE, lib, m_sink),
      LoadOutcome::kLoaded);
  const Fields before = FieldsOf(lib);
  const auto* old_matrix = lib.pMatrix.get();

  for (const fs::path& path : {m_dir / "missing.spa", m_dir.path()}) {
    CollectingSink sink;
    const LoadOutcome outcome = LoadFingerprintLibrary(path, SPA_MAGIC, ROLE_REFERENCE, lib, sink);
    EXPECT_EQ(outcome, LoadOutcome::kOpenFailed) << path;
    EXPECT_FALSE(RepaintAfter(outcome));
    EXPECT_EQ(sink.Texts(), std::vector<std::string>{kCannotOpen}) << path;
    EXPECT_EQ(sink.Messages().at(0).file, path.string());
    EXPECT_EQ(FieldsOf(lib), before);
    EXPECT_EQ(lib.pMatrix.get(), old_matrix);
  }
}

TEST_F(LoaderState, ASecondGoodLoadReleasesTheFirstArraysBeforeObtainingNewOnes) {
  FingerprintLibrary lib;
  ASSERT_EQ(
      LoadFingerprintLibrary(File("first", Spa(0, 4, 2)), SPA_MAGIC, ROLE_CANDIDATE, lib, m_sink),
      LoadOutcome::kLoaded);
  std::weak_ptr<std::int32_t[]> old_mags = lib.pMagArray;
  std::weak_ptr<std::int32_t[]> old_matrix = lib.pMatrix;

  bool released_first = true;
  LoadOptions options;
  options.allocate = [&](std::size_t entries) {
    released_first = released_first && old_mags.expired() && old_matrix.expired();
    return AllocateZeroedInt32(entries);
  };
  EXPECT_EQ(LoadFingerprintLibrary(File("second", Spa(0, 9, 7)), SPA_MAGIC, ROLE_CANDIDATE, lib,
                                   m_sink, options),
            LoadOutcome::kLoaded);
  EXPECT_TRUE(released_first);
  EXPECT_EQ(FieldsOf(lib), (Fields{9, 9, 16, 7, kSpa}));
}

// ---------------------------------------------------------------------------------------
// Allocation failure.

struct AllocationCase {
  const char* name;
  bool fail_magnitudes;
  bool fail_matrix;
};

void PrintTo(const AllocationCase& c, std::ostream* os) {
  *os << c.name;
}

class LoaderAllocation : public ::testing::TestWithParam<AllocationCase> {};

TEST_P(LoaderAllocation, ReportsTheFailureAndKeepsTheHeaderCountsAndAnyObtainedArray) {
  const AllocationCase& c = GetParam();
  const ScratchDir dir;
  WriteLibraryFile(dir / "good", Spa(1, 5, 2));
  WriteLibraryFile(dir / "next", Spa(1, 17, 3));
  FingerprintLibrary lib;
  CollectingSink sink;
  ASSERT_EQ(LoadFingerprintLibrary(dir / "good", SPA_MAGIC, ROLE_REFERENCE, lib, sink),
            LoadOutcome::kLoaded);

  int call = 0;
  LoadOptions options;
  options.allocate = [&](std::size_t entries) -> std::shared_ptr<std::int32_t[]> {
    const bool fail = call++ == 0 ? c.fail_magnitudes : c.fail_matrix;
    return fail ? nullptr : AllocateZeroedInt32(entries);
  };
  const LoadOutcome outcome =
      LoadFingerprintLibrary(dir / "next", SPA_MAGIC, ROLE_REFERENCE, lib, sink, options);
  EXPECT_EQ(outcome, LoadOutcome::kAllocationFailed);
  EXPECT_TRUE(RepaintAfter(outcome));
  EXPECT_EQ(sink.Texts(), std::vector<std::string>{kAllocationFailed});
  EXPECT_EQ(FieldsOf(lib), (Fields{17, 32, 3, 3, 0}));
  EXPECT_EQ(lib.pMagArray != nullptr, !c.fail_magnitudes);
  EXPECT_EQ(lib.pMatrix != nullptr, !c.fail_matrix);
}

INSTANTIATE_TEST_SUITE_P(WhichArrayFails, LoaderAllocation,
                         ::testing::Values(AllocationCase{"Magnitudes", true, false},
                                           AllocationCase{"Matrix", false, true},
                                           AllocationCase{"Both", true, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(LoaderLimits, ALyingHeaderNeverReachesTheAllocator) {
  const ScratchDir dir;
  const std::vector<LibraryFileShape> lies = {
      WithLength(Spa(1, kBig, 3), 13),
      WithLength(Spa(0, INT32_MAX, INT32_MAX), 13),
      WithLength(Ifp(0, kBig), (std::uint64_t{1} << 32) + 13),
      WithLength(Spa(0, kBig, 0), (std::uint64_t{1} << 32) + 13),
      // Lengths that fit, dimensions no indexer writes.
      Spa(0, 1, 1000000),
      {IFP_MAGIC, 0, 3, 100000, std::nullopt},
  };
  int calls = 0;
  LoadOptions options;
  options.allocate = [&](std::size_t entries) {
    ++calls;
    return AllocateZeroedInt32(entries);
  };
  for (const auto& shape : lies) {
    WriteLibraryFile(dir / "lie", shape);
    FingerprintLibrary lib;
    CollectingSink sink;
    EXPECT_EQ(LoadFingerprintLibrary(dir / "lie", shape.magic, ROLE_CANDIDATE, lib, sink, options),
              LoadOutcome::kRejected);
  }
  EXPECT_EQ(calls, 0);
}

class LoaderShrinkingFile : public ::testing::TestWithParam<int> {};

TEST_P(LoaderShrinkingFile, IsReportedNotLoaded) {
  const ScratchDir dir;
  const fs::path path = dir / "shrinking";
  constexpr std::int32_t kCount = 40009;  // large enough for several reading threads
  WriteLibraryFile(path, Ifp(0, kCount));
  LoadOptions options;
  options.threads = GetParam();
  // Allocation happens after the length check and before the reads: cut the file there.
  options.allocate = [&](std::size_t entries) {
    fs::resize_file(path, 13 + 4 * kCount + 4 * 31 * (kCount / 2));
    return AllocateZeroedInt32(entries);
  };
  FingerprintLibrary lib;
  CollectingSink sink;
  const LoadOutcome outcome =
      LoadFingerprintLibrary(path, IFP_MAGIC, ROLE_CANDIDATE, lib, sink, options);
  EXPECT_EQ(outcome, LoadOutcome::kReadFailed);
  EXPECT_TRUE(RepaintAfter(outcome));
  ASSERT_EQ(sink.Messages().size(), 1u);
  EXPECT_EQ(sink.Messages()[0].file, path.string());
  EXPECT_NE(sink.Messages()[0].text.find("ended"), std::string::npos) << sink.Messages()[0].text;
  EXPECT_EQ(lib.nFormat, 0);
  EXPECT_EQ(lib.nCount, 0);
}

INSTANTIATE_TEST_SUITE_P(Threads, LoaderShrinkingFile, ::testing::Values(1, 2));

// ---------------------------------------------------------------------------------------
// A library that is not a regular file: a FIFO's open would wait for a writer for ever, a
// device has no length. Refused at once, naming it, and never opened.

TEST(LoaderNotAFile, AFifoOrADeviceIsRefusedAtOnceWithTheReason) {
  const ScratchDir dir;
  const testing::TestFifo fifo((dir / "lib.ifp").string());
  ASSERT_TRUE(fifo.Made());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {fifo.Path(), "FIFO"}, {"/dev/zero", "device"}, {dir.path().string(), "folder"}};
  for (const auto& entry : cases) {
    // Named copies: a lambda may not capture structured bindings before C++20's clang 16.
    const std::string& path = entry.first;
    const std::string& what = entry.second;
    FingerprintLibrary lib;
    CollectingSink sink;
    LoadOutcome outcome = LoadOutcome::kLoaded;
    EXPECT_TRUE(fifo.ReturnsWithin(
        std::chrono::seconds(10),
        [&] { outcome = LoadFingerprintLibrary(path, IFP_MAGIC, ROLE_CANDIDATE, lib, sink); }))
        << path << " was opened";
    EXPECT_EQ(outcome, LoadOutcome::kOpenFailed) << path;
    ASSERT_EQ(sink.Messages().size(), 1u) << path;
    EXPECT_EQ(sink.Messages()[0].file, path);
    EXPECT_EQ(sink.Messages()[0].text, kCannotOpen);
    EXPECT_NE(sink.Messages()[0].reason.find(what), std::string::npos) << sink.Messages()[0].reason;
    LibraryHeader header;
    EXPECT_FALSE(ReadLibraryHeader(path, header)) << path;
  }
}

TEST(ReadLibraryHeader, ReadsTheFieldsAndTheFileLength) {
  const ScratchDir dir;
  const fs::path path = dir / "lib";
  WriteLibraryFile(path, WithLength({IFP_MAGIC, 2, -7, 31, std::nullopt}, 1000));
  LibraryHeader header;
  ASSERT_TRUE(ReadLibraryHeader(path, header));
  EXPECT_EQ(header.nMagic, IFP_MAGIC);
  EXPECT_EQ(header.bReference, 2);
  EXPECT_EQ(header.nCount, -7);
  EXPECT_EQ(header.nDim, 31);
  EXPECT_EQ(header.file_length, 1000u);
}

TEST(ReadLibraryHeader, FailsForAMissingFileAndForOneShorterThanTheHeader) {
  const ScratchDir dir;
  WriteLibraryFile(dir / "short", WithLength(Spa(1), 12));
  LibraryHeader header;
  EXPECT_FALSE(ReadLibraryHeader(dir / "missing", header));
  EXPECT_FALSE(ReadLibraryHeader(dir / "short", header));
}

}  // namespace
}  // namespace tavrin
