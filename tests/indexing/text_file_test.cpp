#include "indexing/text_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"
#include "tests/support/text_files.h"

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

}  // namespace
}  // namespace tavrin
