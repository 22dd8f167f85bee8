#include "chem/molecule_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "indexing/fps_file.h"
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

// RDKit's own bits of every molecule of a SMILES file for `kind`, by record ("-": unreadable),
// through its Python (tests/chem/rdkit_bits.py); empty when RDKit's Python is not there.
std::map<std::uint64_t, std::string> RdkitBits(FingerprintKind kind,
                                               const std::filesystem::path& smiles) {
  const std::string command = std::string("/usr/bin/python3 ") + TAVRIN_SOURCE_DIR +
                              "/tests/chem/rdkit_bits.py " + FingerprintKindName(kind) + " '" +
                              smiles.string() + "' 2>/dev/null";
  std::map<std::uint64_t, std::string> bits;
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return bits;
  char line[512];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    std::string text(line);
    const std::size_t tab = text.find('\t');
    while (!text.empty() && text.back() == '\n') text.pop_back();
    bits[std::stoull(text.substr(0, tab))] = text.substr(tab + 1);
  }
  ::pclose(out);
  return bits;
}

class EveryKind : public ::testing::TestWithParam<FingerprintKind> {};

TEST_P(EveryKind, GivesRdkitsOwnBitsOnAFewHundredNciMolecules) {
  SKIP_WITHOUT_RDKIT();
  if (!std::filesystem::exists(kNciSmiles)) GTEST_SKIP() << kNciSmiles << " missing (rdkit-data)";
  ScratchDir dir;
  // Lines 1800 to 2199: 400 molecules, 2 of which RDKit cannot read, read on every core.
  std::ifstream nci(kNciSmiles);
  std::string text;
  std::string line;
  for (int i = 0; i < 2200 && std::getline(nci, line); ++i) {
    if (i >= 1800) text += line + "\n";
  }
  testing::WriteText(dir / "m.smi", text);
  const std::map<std::uint64_t, std::string> expected = RdkitBits(GetParam(), dir / "m.smi");
  if (expected.empty()) GTEST_SKIP() << "RDKit's Python (python3-rdkit) is not installed";

  std::atomic<std::int32_t> progress{0};
  MoleculeReadOptions options;
  options.kind = GetParam();
  const MoleculeReadResult read =
      ReadMolecules(dir / "m.smi", MoleculeFormat::kSmiles, progress, options);
  ASSERT_TRUE(read.status.ok()) << read.status.message;
  ASSERT_EQ(expected.size(), read.input_records);
  EXPECT_EQ(read.records.size(), 398u);
  for (std::size_t i = 0; i < read.records.size(); ++i) {
    const CFp& fp = read.records[i];
    EXPECT_EQ(FpsHex(fp.m_words), expected.at(read.record_numbers[i])) << read.names[i];
    int bits = 0;
    for (const std::uint32_t w : fp.m_words) bits += std::popcount(w);
    EXPECT_EQ(fp.m_nMag, bits);
  }
  for (const UnreadableMolecule& m : read.unreadable) EXPECT_EQ(expected.at(m.record), "-");
}

INSTANTIATE_TEST_SUITE_P(Kinds, EveryKind, ::testing::ValuesIn(kFingerprintKinds),
                         [](const auto& tp) { return std::string(FingerprintKindName(tp.param)); });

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

TEST(MoleculeReader, ProgressCountsMoleculesNotBlocksOfText) {
  SKIP_WITHOUT_RDKIT();
  ScratchDir dir;
  // Far below one block of text: a bar of bytes read went to 100 % with the first batch.
  std::string text;
  for (int i = 0; i < 6000; ++i)
    text += std::string(i % 4 == 0 ? "C1CC" : "CC(=O)Nc1ccc(O)cc1") + "\n";
  testing::WriteText(dir / "a.smi", text);
  std::atomic<std::int32_t> progress{0};
  MoleculeProgress molecules;
  MoleculeReadOptions options;
  options.kind = FingerprintKind::kMorgan2;
  options.molecules = &molecules;
  std::atomic<bool> finished{false};
  std::vector<std::int32_t> seen;
  std::thread watcher([&] {
    while (!finished.load()) {
      const std::int32_t now = progress.load();
      if (seen.empty() || seen.back() != now) seen.push_back(now);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const MoleculeReadResult r =
      ReadMolecules(dir / "a.smi", MoleculeFormat::kSmiles, progress, options);
  finished = true;
  watcher.join();
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(molecules.done.load(), 6000u);
  EXPECT_EQ(molecules.total.load(), 6000u);
  EXPECT_EQ(progress.load(), 101);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_GT(
      std::count_if(seen.begin(), seen.end(), [](std::int32_t p) { return p > 0 && p < 100; }), 3)
      << "the bar should move through the run";
}

struct ProgressTextCase {
  const char* name;
  std::uint64_t done;
  std::uint64_t total;
  std::int64_t elapsed_ms;
  const char* text;
};

class MoleculeProgressLine : public ::testing::TestWithParam<ProgressTextCase> {};

TEST_P(MoleculeProgressLine, SaysMoleculesRateAndTimeLeft) {
  const ProgressTextCase& c = GetParam();
  MoleculeProgress progress;
  progress.done = c.done;
  progress.total = c.total;
  progress.start_ms = 1000000;
  EXPECT_EQ(MoleculeProgressText(progress, 1000000 + c.elapsed_ms), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MoleculeProgressLine,
    ::testing::Values(
        ProgressTextCase{"NoneYet", 0, 0, 1000, ""},
        ProgressTextCase{"TooEarlyForARate", 100, 1000, 200, "100 of 1000 molecules"},
        ProgressTextCase{"NotCountedYet", 600, 0, 2000, "600 molecules, 300 a second"},
        ProgressTextCase{"SecondsLeft", 4096, 12000, 8000,
                         "4096 of 12000 molecules, 512 a second, 15 s left"},
        ProgressTextCase{"MinutesLeft", 1000, 100000, 10000,
                         "1000 of 100000 molecules, 100 a second, 16 min 30 s left"},
        ProgressTextCase{"HoursLeft", 1000, 10000000, 1000,
                         "1000 of 10000000 molecules, 1000 a second, 2 h 46 min left"},
        ProgressTextCase{"AllDone", 500, 500, 1000, "500 of 500 molecules, 500 a second"}),
    [](const auto& tp) { return std::string(tp.param.name); });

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
