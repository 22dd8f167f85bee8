#include "compare/matches_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/scratch_dir.h"

namespace tavrin {
namespace {

using testing::ScratchDir;

using testing::Slurp;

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
            "1\t-1\t0\t3\tphenol\t\t\n"
            "0\t1\t0.25\t7\taspirin\t2\tbenzene\n");
}

// Library order is by bit count; people read the input's order. The Tc is the shortest text
// that reads back as the same float.
TEST(MatchesFile, WithNamesWritesLinesInInputOrderWithTheShortestTc) {
  ScratchDir dir;
  const CompoundNames candidates{{2, 0, 1}, {"c", "a", "b"}};
  const CompoundNames references{{0}, {"r"}};
  MatchesFileWriter writer;
  writer.SetNames(&candidates, &references);
  ASSERT_TRUE(writer.Open(dir / "m.tsv"));
  ASSERT_TRUE(writer.Append(0, {0.6f, 0.1f}, {0, 0}));
  ASSERT_TRUE(writer.Append(2, {1.0f / 3.0f}, {0}));
  ASSERT_TRUE(writer.Commit());
  EXPECT_EQ(Slurp(dir / "m.tsv"),
            "candidate\tbest_reference\ttc\tcandidate_record\tcandidate_name\treference_record\t"
            "reference_name\n"
            "1\t0\t0.1\t0\ta\t0\tr\n"
            "2\t0\t0.33333334\t1\tb\t0\tr\n"
            "0\t0\t0.6\t2\tc\t0\tr\n");
}

}  // namespace
}  // namespace tavrin
