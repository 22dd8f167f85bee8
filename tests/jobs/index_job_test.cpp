// The index job with FPS and molecule input: what the front ends hand it, what it writes.
#include "jobs/index_job.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "indexing/fps_file.h"
#include "library/loader.h"
#include "library/names_sidecar.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/text_files.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

struct NameCase {
  const char* path;
  IndexInputKind kind;
};

class InputKindForName : public ::testing::TestWithParam<NameCase> {};

TEST_P(InputKindForName, FollowsTheExtensionBeforeAnyGz) {
  EXPECT_EQ(IndexInputKindForName(GetParam().path), GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(Names, InputKindForName,
                         ::testing::Values(NameCase{"/d/a.smi", IndexInputKind::kSmiles},
                                           NameCase{"a.SMI.GZ", IndexInputKind::kSmiles},
                                           NameCase{"a.smiles", IndexInputKind::kSmiles},
                                           NameCase{"a.ism", IndexInputKind::kSmiles},
                                           NameCase{"a.sdf.gz", IndexInputKind::kSdf},
                                           NameCase{"a.sd", IndexInputKind::kSdf},
                                           NameCase{"a.mol", IndexInputKind::kSdf},
                                           NameCase{"chembl.fps.gz", IndexInputKind::kFps},
                                           NameCase{"sample.txt", IndexInputKind::kUnity},
                                           NameCase{"smi", IndexInputKind::kUnity},
                                           NameCase{"a.gz", IndexInputKind::kUnity},
                                           NameCase{"/d.smi/a", IndexInputKind::kUnity}));

// An FPS file of `count` fingerprints of magnitudes out of order, with ids, and a header.
std::string FpsText(int count) {
  std::string text = "#FPS1\n#num_bits=992\n#type=OpenBabel-FP2/1\n#source=in.sdf\n";
  for (int i = 0; i < count; ++i) {
    std::uint32_t words[FP_WORDS] = {};
    const int bits = (i * 37) % 50;  // magnitudes 0..49, ties and all
    for (int b = 0; b < bits; ++b) {
      const int k = (i * 131 + b * 19) % FP_BITS;
      words[k / 32] |= std::uint32_t{1} << (k % 32);
    }
    text += FpsHex(words) + (i % 7 == 3 ? "" : "\tcompound " + std::to_string(i)) + "\n";
  }
  return text;
}

struct Shape {
  std::uint32_t format;
  LibraryRole role;
};

class FpsThroughTheJob : public ::testing::TestWithParam<Shape> {};

TEST_P(FpsThroughTheJob, ComesBackAsItWasRead) {
  const Shape& shape = GetParam();
  ScratchDir dir;
  const std::string text = FpsText(300);
  testing::WriteGzip(dir / "in.fps.gz", text);
  IndexRequest request;
  request.input = dir / "in.fps.gz";
  request.kind = IndexInputKind::kFps;
  request.format = shape.format;
  request.role = shape.role;
  request.output = dir / "lib";
  CollectingSink sink;
  const IndexOutcome outcome = RunIndexJob(request, sink);
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.message;
  EXPECT_TRUE(sink.Messages().empty());
  EXPECT_EQ(outcome.count, 300);
  EXPECT_TRUE(outcome.names_written);

  FingerprintLibrary lib;
  ASSERT_EQ(LoadFingerprintLibrary(request.output, shape.format, shape.role, lib, sink),
            LoadOutcome::kLoaded);
  for (int i = 1; i < lib.nCount; ++i) EXPECT_LE(lib.pMagArray[i - 1], lib.pMagArray[i]);
  const NamesLoad names = LoadNamesSidecar(request.output, lib.nCount);
  ASSERT_TRUE(names.status.ok()) << names.status.message;
  EXPECT_EQ(names.fingerprint.kind, kFpsFingerprints);
  EXPECT_EQ(names.fingerprint.FpsType(), "OpenBabel-FP2/1");

  MemoryByteSink fps;
  ASSERT_TRUE(WriteFps(lib, shape.role, &names.names, names.fingerprint, fps).ok());
  EXPECT_EQ(fps.Bytes(), text);
}

INSTANTIATE_TEST_SUITE_P(FormatsAndRoles, FpsThroughTheJob,
                         ::testing::Values(Shape{SPA_MAGIC, ROLE_REFERENCE},
                                           Shape{SPA_MAGIC, ROLE_CANDIDATE},
                                           Shape{IFP_MAGIC, ROLE_REFERENCE},
                                           Shape{IFP_MAGIC, ROLE_CANDIDATE}));

TEST(FpsThroughTheJob, WithoutNamesTheIdsArePositionsAndTheTypeIsTheKinds) {
  FingerprintLibrary lib;
  std::uint32_t words[2][FP_WORDS] = {{1}, {3}};
  lib.nFormat = static_cast<std::int32_t>(IFP_MAGIC);
  SetLibraryShape(lib, ROLE_CANDIDATE, 2, FP_WORDS);
  lib.pMagArray = AllocateZeroedInt32(2);
  lib.pMatrix = AllocateZeroedInt32(lib.MatrixEntries());
  for (int i = 0; i < 2; ++i) {
    lib.pMagArray[i] = i + 1;
    lib.pMatrix[i * lib.nPaddedDim] = static_cast<std::int32_t>(words[i][0]);
  }
  MemoryByteSink fps;
  ASSERT_TRUE(WriteFps(lib, ROLE_CANDIDATE, nullptr, {"morgan3", {}}, fps).ok());
  EXPECT_EQ(fps.Bytes(), "#FPS1\n#num_bits=992\n#type=Tavrin-morgan3/1\n" + FpsHex(words[0]) +
                             "\t0\n" + FpsHex(words[1]) + "\t1\n");
}

TEST(FpsThroughTheJob, ADamagedFileWritesNothingAndNamesItsLine) {
  ScratchDir dir;
  const std::string text = FpsText(5);
  testing::WriteText(dir / "in.fps", text.substr(0, text.size() - 14) + "\n");
  IndexRequest request;
  request.input = dir / "in.fps";
  request.kind = IndexInputKind::kFps;
  request.output = dir / "lib.ifp";
  CollectingSink sink;
  const IndexOutcome outcome = RunIndexJob(request, sink);
  EXPECT_EQ(outcome.status.kind, ErrorKind::kBadInput);
  ASSERT_EQ(sink.Messages().size(), 1u);
  EXPECT_EQ(sink.Messages()[0].file, request.input);
  EXPECT_EQ(sink.Messages()[0].text.substr(0, 8), "line 9: ");
  EXPECT_FALSE(fs::exists(request.output));
  EXPECT_FALSE(fs::exists(request.output + ".names"));
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);  // the input alone: no temporary file left
}

TEST(FpsThroughTheJob, MakesNoLibrarySet) {
  ScratchDir dir;
  testing::WriteText(dir / "in.fps", FpsText(3));
  IndexRequest request;
  request.input = dir / "in.fps";
  request.kind = IndexInputKind::kFps;
  request.output = dir / "set.manifest";
  request.shard_size = 2;
  CollectingSink sink;
  EXPECT_EQ(RunIndexJob(request, sink).status.kind, ErrorKind::kInvalidArgument);
  ASSERT_EQ(sink.Messages().size(), 1u);
  EXPECT_EQ(sink.Messages()[0].text,
            "a library set is made from Unity fingerprint text; index an FPS file into one "
            "library file");
}

TEST(MoleculesThroughTheJob, RecordTheirKindAndCountEveryMolecule) {
  if (!MoleculeInputAvailable()) GTEST_SKIP() << "built without RDKit";
  ScratchDir dir;
  std::string smiles;
  for (int i = 0; i < 3000; ++i) smiles += (i % 3 == 0 ? "C1CC" : "c1ccccc1O") + std::string("\n");
  testing::WriteGzip(dir / "m.smi.gz", smiles);
  IndexRequest request;
  request.input = dir / "m.smi.gz";
  request.kind = IndexInputKindForName(request.input);
  request.fingerprint = FingerprintKind::kMaccs;
  request.output = dir / "m.ifp";
  std::atomic<std::int32_t> progress{0};
  MoleculeProgress molecules;
  request.progress = &progress;
  request.molecules = &molecules;
  CollectingSink sink;
  const IndexOutcome outcome = RunIndexJob(request, sink);
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.message;
  EXPECT_EQ(outcome.count, 2000);
  EXPECT_EQ(molecules.done.load(), 3000u);
  EXPECT_EQ(molecules.total.load(), 3000u);
  EXPECT_EQ(ReadRecordedFingerprint(request.output).kind, "maccs");
  const NamesLoad names = LoadNamesSidecar(request.output, 2000);
  EXPECT_EQ(names.fingerprint.kind, "maccs");
}

}  // namespace
}  // namespace tavrin
