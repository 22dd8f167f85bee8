#include "chem/molecule_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "indexing/unity_reader.h"
#include "platform/file_io.h"
#include "tests/chem/chem_fixtures.h"
#include "tests/support/scratch_dir.h"

namespace tavrin {
namespace {

using testing::ScratchDir;

// Debian's rdkit-data: the molecules tools/make_unity_sample.py made data/sample.txt from.
const char kNciSmiles[] = "/usr/share/RDKit/Data/NCI/first_5K.smi";

#define SKIP_WITHOUT_RDKIT() \
  if (!MoleculeInputAvailable()) GTEST_SKIP() << "built without RDKit"

MoleculeReadResult Read(const std::filesystem::path& path, MoleculeFormat format, int threads = 0) {
  std::atomic<std::int32_t> progress{-1};
  MoleculeReadOptions options;
  options.threads = threads;
  MoleculeReadResult r = ReadMolecules(path, format, progress, options);
  EXPECT_EQ(progress.load(), 101);
  return r;
}

bool SameBits(const CFp& a, const CFp& b) {
  return a.m_nMag == b.m_nMag && std::equal(a.m_words, a.m_words + FP_WORDS, b.m_words);
}

TEST(MoleculeReader, NciMoleculesGiveTheBundledSampleBitForBit) {
  SKIP_WITHOUT_RDKIT();
  if (!std::filesystem::exists(kNciSmiles)) GTEST_SKIP() << kNciSmiles << " missing (rdkit-data)";
  const MoleculeReadResult mols = Read(kNciSmiles, MoleculeFormat::kSmiles);
  ASSERT_TRUE(mols.status.ok()) << mols.status.message;

  InputFile file;
  ASSERT_TRUE(file.Open(std::string(TAVRIN_SOURCE_DIR) + "/data/sample.txt"));
  FileByteSource source(file);
  std::atomic<std::int32_t> progress{0};
  const UnityReadResult sample = ReadUnityFingerprints(source, progress);

  ASSERT_EQ(mols.records.size(), sample.records.size());
  EXPECT_EQ(mols.input_records, 4999u);  // lines of the file, all of them molecules
  EXPECT_EQ(mols.unreadable.size(), 4999u - sample.records.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < sample.records.size(); ++i) {
    differing += !SameBits(mols.records[i], sample.records[i]);
  }
  EXPECT_EQ(differing, 0u);
  // Record numbers skip the unreadable molecules; names are the file's second column.
  EXPECT_EQ(mols.names[0], "1");
  EXPECT_EQ(mols.record_numbers.back(), 4998u);
}

TEST(MoleculeReader, UnreadableMoleculesAreCountedWithLineRecordAndReason) {
  SKIP_WITHOUT_RDKIT();
  ScratchDir dir;
  testing::WriteText(dir / "a.smi",
                     "CCO ethanol\n"
                     "# comment\n"
                     "C1CC not-closed\n"
                     "CN(C)(C)(C)C pentavalent\n"
                     "c1ccccc1 benzene\n");
  const MoleculeReadResult r = Read(dir / "a.smi", MoleculeFormat::kSmiles);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.input_records, 4u);
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.names, (std::vector<std::string>{"ethanol", "benzene"}));
  EXPECT_EQ(r.record_numbers, (std::vector<std::uint64_t>{0, 3}));
  ASSERT_EQ(r.unreadable.size(), 2u);
  EXPECT_EQ(r.unreadable[0].line, 3u);
  EXPECT_EQ(r.unreadable[0].record, 1u);
  EXPECT_EQ(r.unreadable[0].reason, "SMILES syntax not understood");
  EXPECT_EQ(r.unreadable[1].line, 4u);
  EXPECT_EQ(r.unreadable[1].record, 2u);
  EXPECT_EQ(r.unreadable[1].reason,
            "Explicit valence for atom # 1 N, 5, is greater than permitted");

  const auto report = UnreadableReport("a.smi", r, 1);
  ASSERT_EQ(report.size(), 3u);
  EXPECT_EQ(report[0], "a.smi:3: record 1: SMILES syntax not understood: C1CC");
  EXPECT_EQ(report[1], "a.smi: ... and 1 more unreadable molecules");
  EXPECT_EQ(report[2],
            "a.smi: 2 of 4 molecules could not be read by RDKit and are not in the library");
}

TEST(MoleculeReader, SdRecordsGiveTheSameFingerprintAsTheirSmiles) {
  SKIP_WITHOUT_RDKIT();
  ScratchDir dir;
  testing::WriteText(dir / "a.sdf", testing::EthanolRecord("ethanol") + "$$$$\n" +
                                        "broken\n\n\n  x\nM  END\n$$$$\n" +
                                        testing::EthanolRecord("again"));
  const MoleculeReadResult r = Read(dir / "a.sdf", MoleculeFormat::kSdf);
  ASSERT_TRUE(r.status.ok());
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.names, (std::vector<std::string>{"ethanol", "again"}));
  EXPECT_EQ(r.record_numbers, (std::vector<std::uint64_t>{0, 2}));
  ASSERT_EQ(r.unreadable.size(), 1u);
  EXPECT_EQ(r.unreadable[0].line, 12u);
  EXPECT_EQ(r.unreadable[0].text, "broken");
  const MoleculeFingerprint ethanol = FingerprintSmiles("CCO");
  ASSERT_TRUE(ethanol.ok);
  EXPECT_TRUE(SameBits(r.records[0], ethanol.fp));
  EXPECT_TRUE(SameBits(r.records[1], ethanol.fp));
}

TEST(MoleculeReader, GzipAndThreadCountsChangeNothing) {
  SKIP_WITHOUT_RDKIT();
  ScratchDir dir;
  std::string text;
  const char* smiles[] = {"CCO", "c1ccccc1O", "CC(=O)Nc1ccc(O)cc1", "C1CC", "OCC(N)C(=O)O"};
  // Past one batch of 2048, so that batches and threads both split the file.
  for (int i = 0; i < 2100; ++i)
    text += std::string(smiles[i % 5]) + " m" + std::to_string(i) + "\n";
  testing::WriteText(dir / "a.smi", text);
  testing::WriteGzip(dir / "a.smi.gz", text);
  const MoleculeReadResult one = Read(dir / "a.smi", MoleculeFormat::kSmiles, 1);
  const MoleculeReadResult all = Read(dir / "a.smi.gz", MoleculeFormat::kSmiles, 0);
  ASSERT_EQ(one.records.size(), 1680u);
  ASSERT_EQ(all.records.size(), one.records.size());
  for (std::size_t i = 0; i < one.records.size(); ++i) {
    ASSERT_TRUE(SameBits(one.records[i], all.records[i])) << i;
  }
  EXPECT_EQ(all.names, one.names);
  EXPECT_EQ(all.unreadable.size(), 420u);
}

TEST(MoleculeReader, AMissingFileIsAnIoError) {
  SKIP_WITHOUT_RDKIT();
  ScratchDir dir;
  const MoleculeReadResult r = Read(dir / "none.smi", MoleculeFormat::kSmiles);
  EXPECT_EQ(r.status.kind, ErrorKind::kIo);
  EXPECT_EQ(r.status.message, "No such file or directory");
}

TEST(MoleculeReader, WithoutRdkitReadingSaysHowToGetIt) {
  if (MoleculeInputAvailable()) GTEST_SKIP() << "built with RDKit " << RdkitVersion();
  ScratchDir dir;
  testing::WriteText(dir / "a.smi", "CCO\n");
  const MoleculeReadResult r = Read(dir / "a.smi", MoleculeFormat::kSmiles);
  EXPECT_EQ(r.status.kind, ErrorKind::kUnavailable);
  EXPECT_NE(r.status.message.find("apt install librdkit-dev"), std::string::npos);
}

}  // namespace
}  // namespace tavrin
