#include "platform/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/scratch_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

using FileIoTest = ScratchDirTest;

TEST_F(FileIoTest, CommittedWriteReplacesTheFileAndLeavesNoTemporary) {
  Spit(m_dir / "out", "old contents");
  AtomicFileWriter w;
  ASSERT_TRUE(w.Open(m_dir / "out"));
  ASSERT_TRUE(w.Write("new", 3));
  EXPECT_EQ(Slurp(m_dir / "out"), "old contents");  // untouched until commit
  ASSERT_TRUE(w.Commit());
  EXPECT_EQ(Slurp(m_dir / "out"), "new");
  EXPECT_EQ(Entries().size(), 1u);
}

// Writers that take any sink reach a file and memory alike.
TEST_F(FileIoTest, BothSinksKeepEveryByteInOrder) {
  const std::string bytes("head\0\xff tail", 11);
  MemoryByteSink memory;
  AtomicFileWriter file;
  ASSERT_TRUE(file.Open(m_dir / "out"));
  for (ByteSink* sink : {static_cast<ByteSink*>(&memory), static_cast<ByteSink*>(&file)}) {
    EXPECT_TRUE(sink->Write(bytes.data(), 5));
    EXPECT_TRUE(sink->Write(bytes.data() + 5, 0));
    EXPECT_TRUE(sink->Write(bytes.data() + 5, bytes.size() - 5));
    EXPECT_EQ(sink->Error(), "");
  }
  ASSERT_TRUE(file.Commit());
  EXPECT_EQ(memory.Bytes(), bytes);
  EXPECT_EQ(Slurp(m_dir / "out"), bytes);
}

TEST_F(FileIoTest, AnUncommittedWriterLeavesTheOldFileAndNoTemporary) {
  Spit(m_dir / "out", "old contents");
  {
    AtomicFileWriter w;
    ASSERT_TRUE(w.Open(m_dir / "out"));
    ASSERT_TRUE(w.Write("partial", 7));
  }
  EXPECT_EQ(Slurp(m_dir / "out"), "old contents");
  EXPECT_EQ(Entries().size(), 1u);
}

TEST_F(FileIoTest, OpenFailsForADirectoryAndForAnUnwritableFolder) {
  AtomicFileWriter w;
  EXPECT_FALSE(w.Open(m_dir));
  EXPECT_FALSE(w.Error().empty());
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  fs::create_directories(m_dir / "ro");
  fs::permissions(m_dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(w.Open(m_dir / "ro" / "out"));
  EXPECT_NE(w.Error().find("ermission"), std::string::npos) << w.Error();
}

TEST_F(FileIoTest, CommitFailsCleanlyWhenTheFolderVanishesMidWrite) {
  fs::create_directories(m_dir / "sub");
  AtomicFileWriter w;
  ASSERT_TRUE(w.Open(m_dir / "sub" / "out"));
  ASSERT_TRUE(w.Write("data", 4));
  fs::remove_all(m_dir / "sub");
  EXPECT_FALSE(w.Commit());
  EXPECT_FALSE(w.Error().empty());
  EXPECT_FALSE(fs::exists(m_dir / "sub"));
}

TEST_F(FileIoTest, InputFileReportsLengthAndRefusesMissingFilesAndDirectories) {
  Spit(m_dir / "in", std::string(5000, 'a'));
  InputFile f;
  ASSERT_TRUE(f.Open(m_dir / "in"));
  EXPECT_EQ(f.Length(), 5000u);
  char buf[8192];
  EXPECT_EQ(f.Read(buf, sizeof buf), 5000);
  ASSERT_TRUE(f.Seek(4990));
  EXPECT_EQ(f.Read(buf, sizeof buf), 10);
  InputFile missing;
  EXPECT_FALSE(missing.Open(m_dir / "nope"));
  EXPECT_FALSE(missing.Error().empty());
  InputFile dir;
  EXPECT_FALSE(dir.Open(m_dir));
}

TEST_F(FileIoTest, ReadAtReadsFromAnOffsetWithoutMovingThePositionAndStopsAtTheEnd) {
  Spit(m_dir / "in", "0123456789");
  InputFile f;
  ASSERT_TRUE(f.Open(m_dir / "in"));
  char buffer[8] = {};
  const InputFile::ReadAtResult middle = f.ReadAt(3, buffer, 4);
  EXPECT_EQ(middle.bytes, 4u);
  EXPECT_EQ(middle.error, 0);
  EXPECT_EQ(std::string(buffer, 4), "3456");
  const InputFile::ReadAtResult tail = f.ReadAt(8, buffer, 8);
  EXPECT_EQ(tail.bytes, 2u);  // end of file, not an error
  EXPECT_EQ(tail.error, 0);
  EXPECT_EQ(std::string(buffer, 2), "89");
  ASSERT_EQ(f.Read(buffer, 2), 2);  // the position is still at the start
  EXPECT_EQ(std::string(buffer, 2), "01");
}

TEST_F(FileIoTest, SameFileSeesThroughDifferentSpellings) {
  Spit(m_dir / "a", "x");
  EXPECT_TRUE(SameFile(m_dir / "a", m_dir / "." / "a"));
  EXPECT_FALSE(SameFile(m_dir / "a", m_dir / "b"));
}

}  // namespace
}  // namespace tavrin
