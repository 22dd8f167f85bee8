#include "chem/molecule_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/chem/chem_fixtures.h"
#include "tests/support/scratch_dir.h"

namespace tavrin {
namespace {

using testing::ScratchDir;

std::vector<std::string> Lines(const std::filesystem::path& path) {
  TextFile file;
  EXPECT_TRUE(file.Open(path).ok());
  std::vector<std::string> lines;
  std::string line;
  while (file.NextLine(line)) lines.push_back(line);
  EXPECT_TRUE(file.Error().ok()) << file.Error().message;
  return lines;
}

std::vector<MoleculeText> Molecules(const std::filesystem::path& path, MoleculeFormat format) {
  TextFile file;
  EXPECT_TRUE(file.Open(path).ok());
  MoleculeTextReader reader(file, format);
  std::vector<MoleculeText> out;
  MoleculeText m;
  while (reader.Next(m)) out.push_back(m);
  return out;
}

TEST(TextFile, ReadsLfAndCrLfLinesAndALastLineWithoutLf) {
  ScratchDir dir;
  testing::WriteText(dir / "a.txt", "one\r\ntwo\n\nthree");
  EXPECT_EQ(Lines(dir / "a.txt"), (std::vector<std::string>{"one", "two", "", "three"}));
}

TEST(TextFile, ReadsLinesLongerThanItsBuffer) {
  ScratchDir dir;
  const std::string long_line(3u << 20, 'C');
  testing::WriteText(dir / "a.txt", "x\n" + long_line + "\ny\n");
  EXPECT_EQ(Lines(dir / "a.txt"), (std::vector<std::string>{"x", long_line, "y"}));
}

TEST(TextFile, ReadsGzipLikePlainText) {
  ScratchDir dir;
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "CCO mol " + std::to_string(i) + "\n";
  testing::WriteGzip(dir / "a.smi.gz", text);
  testing::WriteText(dir / "a.smi", text);
  EXPECT_EQ(Lines(dir / "a.smi.gz"), Lines(dir / "a.smi"));
}

TEST(TextFile, ACutGzipStreamIsAReadErrorNotAShorterFile) {
  ScratchDir dir;
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "c1ccccc1 " + std::to_string(i * 7919) + "\n";
  testing::WriteGzip(dir / "a.gz", text);
  std::filesystem::resize_file(dir / "a.gz", std::filesystem::file_size(dir / "a.gz") / 2);
  TextFile file;
  ASSERT_TRUE(file.Open(dir / "a.gz").ok());
  std::string line;
  while (file.NextLine(line)) {
  }
  EXPECT_EQ(file.Error().kind, ErrorKind::kIo);
}

TEST(TextFile, OpenNamesTheReasonForAMissingFileAndADirectory) {
  ScratchDir dir;
  TextFile a;
  EXPECT_EQ(a.Open(dir / "missing.smi").message, "No such file or directory");
  TextFile b;
  EXPECT_EQ(b.Open(dir.path()).message, "Is a directory");
}

TEST(MoleculeTextReader, SmilesLinesGiveSmilesNameRecordAndLine) {
  ScratchDir dir;
  testing::WriteText(dir / "a.smi",
                     "# a comment\n"
                     "CCO\tethanol\n"
                     "\n"
                     "  c1ccccc1   benzene  ring \r\n"
                     "C\n");
  const auto m = Molecules(dir / "a.smi", MoleculeFormat::kSmiles);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].text, "CCO");
  EXPECT_EQ(m[0].name, "ethanol");
  EXPECT_EQ(m[0].record, 0u);
  EXPECT_EQ(m[0].line, 2u);
  EXPECT_EQ(m[1].text, "c1ccccc1");
  EXPECT_EQ(m[1].name, "benzene ring");
  EXPECT_EQ(m[1].record, 1u);
  EXPECT_EQ(m[1].line, 4u);
  EXPECT_EQ(m[2].text, "C");
  EXPECT_EQ(m[2].name, "");
  EXPECT_EQ(m[2].line, 5u);
}

TEST(MoleculeTextReader, SdRecordsEndAtDollarLinesAndALastUnterminatedOneCounts) {
  ScratchDir dir;
  const std::string first = testing::EthanolRecord("first") + "> <prop>\n1\n\n";
  testing::WriteText(dir / "a.sdf", first + "$$$$\n" + testing::EthanolRecord("second  one") +
                                        "$$$$\r\n" + testing::EthanolRecord("third") + "\n\n");
  const auto m = Molecules(dir / "a.sdf", MoleculeFormat::kSdf);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].name, "first");
  EXPECT_EQ(m[0].text, first);
  EXPECT_EQ(m[0].line, 1u);
  EXPECT_EQ(m[1].name, "second one");
  EXPECT_EQ(m[1].record, 1u);
  EXPECT_EQ(m[1].line, 15u);
  EXPECT_EQ(m[2].name, "third");
  EXPECT_EQ(m[2].record, 2u);
}

TEST(MoleculeTextReader, BlankLinesAfterTheLastSdRecordAreNoRecord) {
  ScratchDir dir;
  testing::WriteText(dir / "a.sdf", testing::EthanolRecord("only") + "$$$$\n\n  \n");
  EXPECT_EQ(Molecules(dir / "a.sdf", MoleculeFormat::kSdf).size(), 1u);
}

}  // namespace
}  // namespace tavrin
