#include "compare/matches_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/scratch_dir.h"

namespace tavrin {
namespace {

using testing::ScratchDir;

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(MatchesFile, WithoutNamesHasTheThreeColumns) {
  ScratchDir dir;
  MatchesFileWriter writer;
  ASSERT_TRUE(writer.Open(dir / "m.tsv"));
  ASSERT_TRUE(writer.Append(0, {0.5f, 1.0f}, {1, 0}));
  ASSERT_TRUE(writer.Commit());
  EXPECT_EQ(Slurp(dir / "m.tsv"), "candidate\tbest_reference\ttc\n0\t1\t0.5\n1\t0\t1\n");
}

TEST(MatchesFile, WithNamesAddsRecordAndNameOfBothSidesAndBlanksForNoReference) {
  ScratchDir dir;
  const CompoundNames candidates{{7, 3}, {"aspirin", "phenol"}};
  const CompoundNames references{{0, 2}, {"ethanol", "benzene"}};
  MatchesFileWriter writer;
  writer.SetNames(&candidates, &references);
  ASSERT_TRUE(writer.Open(dir / "m.tsv"));
  ASSERT_TRUE(writer.Append(0, {0.25f, 0.0f}, {1, -1}));
  ASSERT_TRUE(writer.Commit());
  EXPECT_EQ(Slurp(dir / "m.tsv"),
            "candidate\tbest_reference\ttc\tcandidate_record\tcandidate_name\treference_record\t"
            "reference_name\n"
            "0\t1\t0.25\t7\taspirin\t2\tbenzene\n"
            "1\t-1\t0\t3\tphenol\t\t\n");
}

}  // namespace
}  // namespace tavrin
