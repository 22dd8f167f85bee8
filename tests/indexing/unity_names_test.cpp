#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "indexing/unity_reader.h"

namespace tavrin {
namespace {

const std::string kA = "0100" + std::string(988, '0');  // bit 1
const std::string kB = "0011" + std::string(988, '0');  // bits 2 and 3

struct NamesCase {
  const char* name;
  std::string text;
  std::vector<std::string> names;
};

class UnityNames : public ::testing::TestWithParam<NamesCase> {};

TEST_P(UnityNames, EachRecordIsNamedByTheLastNonBlankLineBeforeIt) {
  const NamesCase& c = GetParam();
  // Tiny blocks put line and block boundaries everywhere.
  for (const std::size_t block : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
    MemoryByteSource source(c.text);
    std::atomic<std::int32_t> progress{0};
    UnityReadOptions options;
    options.keep_names = true;
    options.block_bytes = block;
    const UnityReadResult r = ReadUnityFingerprints(source, progress, options);
    ASSERT_EQ(r.names.ends.size(), r.records.size()) << block;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < r.records.size(); ++i) names.emplace_back(r.names[i]);
    EXPECT_EQ(names, c.names) << "block " << block;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnityNames,
    ::testing::Values(
        NamesCase{
            "NameBitsBlank", "NCI 1\n" + kA + "\n\nNCI 2\n" + kB + "\n\n", {"NCI 1", "NCI 2"}},
        NamesCase{"NameLinesAloneSeparate", "a\n" + kA + "\nb\n" + kB + "\n", {"a", "b"}},
        NamesCase{"NoNameLines", kA + "\n\n" + kB + "\n", {"", ""}},
        NamesCase{"BlankLinesAfterTheNameKeepIt", "x\n\n  \n" + kA + "\n", {"x"}},
        NamesCase{"TheLastOfSeveralLines", "header\ny\n" + kA + "\n", {"y"}},
        NamesCase{"TrimmedOfSpacesAndCr", "  my name \r\n" + kA + "\n", {"my name"}},
        NamesCase{"ASingleDigitIsAName", "7\n" + kA + "\n0\n" + kB, {"7", "0"}},
        NamesCase{"LongNamesAreCut",
                  std::string(5000, 'n') + "\n" + kA + "\n",
                  {std::string(kMaxNameBytes, 'n')}}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(UnityNames, AreNotKeptUnlessAsked) {
  const std::string text = "a\n" + kA + "\n";
  MemoryByteSource source(text);
  std::atomic<std::int32_t> progress{0};
  const UnityReadResult r = ReadUnityFingerprints(source, progress);
  EXPECT_EQ(r.records.size(), 1u);
  EXPECT_TRUE(r.names.ends.empty());
}

}  // namespace
}  // namespace tavrin
