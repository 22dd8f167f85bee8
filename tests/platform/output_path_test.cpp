// Outputs that are not plain files: links, devices, FIFOs, our own descriptors; the mode and
// owner of a replaced file; the temporary file's name.
#include "platform/output_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "platform/file_io.h"
#include "tests/support/scratch_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

using OutputPathTest = ScratchDirTest;

bool WriteAll(const std::string& path, const std::string& bytes) {
  AtomicFileWriter w;
  return w.Open(path) && w.Write(bytes.data(), bytes.size()) && w.Commit();
}

struct stat Lstat(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

TEST_F(OutputPathTest, ALinkToAFileStaysALinkAndItsTargetGetsTheContents) {
  fs::create_directories(m_dir / "real");
  fs::create_directories(m_dir / "links");
  Spit(m_dir / "real" / "lib", "old");
  // A chain: an absolute link to a relative one.
  fs::create_symlink("../real/lib", m_dir / "links" / "relative");
  fs::create_symlink(m_dir / "links" / "relative", m_dir / "out");

  ASSERT_TRUE(WriteAll(m_dir / "out", "new"));
  EXPECT_TRUE(fs::is_symlink(m_dir / "out"));
  EXPECT_TRUE(fs::is_symlink(m_dir / "links" / "relative"));
  EXPECT_EQ(Slurp(m_dir / "real" / "lib"), "new");
  EXPECT_EQ(fs::directory_iterator(m_dir / "real")->path().filename(), "lib");
  EXPECT_EQ(std::distance(fs::directory_iterator(m_dir / "real"), fs::directory_iterator()), 1);
}

TEST_F(OutputPathTest, ADanglingLinkGetsItsTargetMadeAndStays) {
  fs::create_symlink("made", m_dir / "out");
  ASSERT_TRUE(WriteAll(m_dir / "out", "new"));
  EXPECT_TRUE(fs::is_symlink(m_dir / "out"));
  EXPECT_EQ(Slurp(m_dir / "made"), "new");
}

TEST_F(OutputPathTest, ACharacterDeviceIsWrittenInPlaceAndStaysADevice) {
  AtomicFileWriter w;
  ASSERT_TRUE(w.Open("/dev/null")) << w.Error();
  EXPECT_EQ(w.Target().kind, OutputKind::kStream);
  ASSERT_TRUE(w.Write("abc", 3));
  ASSERT_TRUE(w.Commit()) << w.Error();
  EXPECT_TRUE(S_ISCHR(Lstat("/dev/null").st_mode));
  fs::create_symlink("/dev/null", m_dir / "mynull");
  ASSERT_TRUE(WriteAll(m_dir / "mynull", "abc"));
  EXPECT_TRUE(fs::is_symlink(m_dir / "mynull"));
  EXPECT_EQ(Entries(), std::vector<std::string>{"mynull"});
}

TEST_F(OutputPathTest, AFifoIsStreamedToItsReader) {
  ASSERT_EQ(::mkfifo((m_dir / "fifo").c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] { received = Slurp(m_dir / "fifo"); });
  const std::string bytes(200000, 'x');  // more than a pipe holds: the reader must be live
  const bool written = WriteAll(m_dir / "fifo", bytes);
  reader.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(received, bytes);
  EXPECT_TRUE(S_ISFIFO(Lstat(m_dir / "fifo").st_mode));
  EXPECT_EQ(Entries(), std::vector<std::string>{"fifo"});
}

// A file opened on one of our descriptors, as a shell opens standard output: every way of
// naming the descriptor writes through it, at its offset, into the same file.
TEST_F(OutputPathTest, OurOwnDescriptorIsWrittenThroughNotRenamedOver) {
  const int fd = ::open((m_dir / "shell_opened").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "head;", 5), 5);
  const ino_t inode = Lstat(m_dir / "shell_opened").st_ino;
  const std::string n = std::to_string(fd);
  fs::create_symlink("/proc/self/fd/" + n, m_dir / "link_to_fd");
  for (const std::string& path :
       {"/proc/self/fd/" + n, "/dev/fd/" + n, (m_dir / "link_to_fd").string()}) {
    const OutputResolution r = ResolveOutputPath(path);
    ASSERT_TRUE(r.ok) << path << ": " << r.error;
    EXPECT_EQ(r.target.kind, OutputKind::kDescriptor) << path;
    EXPECT_EQ(r.target.descriptor, fd) << path;
    EXPECT_TRUE(WriteAll(path, "x;")) << path;
  }
  ::close(fd);
  EXPECT_EQ(Slurp(m_dir / "shell_opened"), "head;x;x;x;");
  EXPECT_EQ(Lstat(m_dir / "shell_opened").st_ino, inode);
  EXPECT_EQ(ResolveOutputPath("/dev/stdout").target.kind, OutputKind::kDescriptor);
}

struct RefusedCase {
  const char* name;
  std::string path;  // "{dir}" stands for the test's folder
  std::string says;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

class OutputPathRefusals : public ScratchDirTest,
                           public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(OutputPathRefusals, SayWhyAndLeaveNothing) {
  fs::create_directories(m_dir / "folder");
  fs::create_symlink("loop_b", m_dir / "loop_a");
  fs::create_symlink("loop_a", m_dir / "loop_b");
  std::string path = GetParam().path;
  if (const auto at = path.find("{dir}"); at != std::string::npos) path.replace(at, 5, m_dir);
  const auto before = Entries();
  AtomicFileWriter w;
  EXPECT_FALSE(w.Open(path));
  EXPECT_NE(w.Error().find(GetParam().says), std::string::npos) << w.Error();
  EXPECT_EQ(Entries(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputPathRefusals,
    ::testing::Values(RefusedCase{"Empty", "", "no file name"},
                      RefusedCase{"TrailingSlash", "{dir}/new/", "folder"},
                      RefusedCase{"Directory", "{dir}/folder", "directory"},
                      RefusedCase{"MissingFolder", "{dir}/none/out", "No such file or directory"},
                      RefusedCase{"LinkLoop", "{dir}/loop_a", "symbolic links"},
                      RefusedCase{"ClosedDescriptor", "/proc/self/fd/987654", "not open"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(OutputPathTest, AReplacedFileKeepsItsModeAndANewOneGetsTheUmask) {
  for (const mode_t mode : {0600, 0640, 0444, 01755}) {
    Spit(m_dir / "private", "old");
    ASSERT_EQ(::chmod((m_dir / "private").c_str(), mode), 0);
    ASSERT_TRUE(WriteAll(m_dir / "private", "new"));
    EXPECT_EQ(Lstat(m_dir / "private").st_mode & 07777, mode) << std::oct << mode;
    fs::remove(m_dir / "private");
  }
  const mode_t saved = ::umask(027);
  const bool written = WriteAll(m_dir / "fresh", "new");
  ::umask(saved);
  ASSERT_TRUE(written);
  EXPECT_EQ(Lstat(m_dir / "fresh").st_mode & 07777, 0640u);
}

TEST_F(OutputPathTest, AReplacedFileKeepsSetIdBitsOff) {
  Spit(m_dir / "program", "old");
  ASSERT_EQ(::chmod((m_dir / "program").c_str(), 06755), 0);
  ASSERT_TRUE(WriteAll(m_dir / "program", "new"));
  EXPECT_EQ(Lstat(m_dir / "program").st_mode & 07777, 0755u);
}

TEST_F(OutputPathTest, AReplacedFileKeepsItsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
  Spit(m_dir / "theirs", "old");
  ASSERT_EQ(::chown((m_dir / "theirs").c_str(), 12345, 23456), 0);
  ASSERT_EQ(::chmod((m_dir / "theirs").c_str(), 0600), 0);
  ASSERT_TRUE(WriteAll(m_dir / "theirs", "new"));
  const struct stat st = Lstat(m_dir / "theirs");
  EXPECT_EQ(st.st_uid, 12345u);
  EXPECT_EQ(st.st_gid, 23456u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(OutputPathTest, AHardLinkedFileIsReplacedUnderThisNameOnly) {
  Spit(m_dir / "one", "old");
  fs::create_hard_link(m_dir / "one", m_dir / "two");
  ASSERT_TRUE(WriteAll(m_dir / "one", "new"));
  EXPECT_EQ(Slurp(m_dir / "one"), "new");
  EXPECT_EQ(Slurp(m_dir / "two"), "old");
}

TEST_F(OutputPathTest, TheTemporaryNameIsShortAndRecognisable) {
  // 250 bytes: with a suffix appended to the whole name it would pass the 255-byte limit.
  const std::string long_name = std::string(248, 'n') + ".x";
  AtomicFileWriter w;
  ASSERT_TRUE(w.Open(m_dir / long_name)) << w.Error();
  const auto names = Entries();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].size(), 64u + 14u) << names[0];
  EXPECT_EQ(names[0].rfind(std::string(64, 'n') + ".tavrin-", 0), 0u) << names[0];
  ASSERT_TRUE(w.Write("new", 3));
  ASSERT_TRUE(w.Commit()) << w.Error();
  EXPECT_EQ(Entries(), std::vector<std::string>{long_name});

  // A multi-byte character is never cut in half.
  const std::string accents = std::string(63, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(TemporaryNamePrefix("/d/" + accents), "/d/" + std::string(63, 'a') + ".tavrin-");
}

TEST_F(OutputPathTest, SameTargetSeesThroughSpellingsAndLinksAlsoBeforeTheFileExists) {
  fs::create_directories(m_dir / "sub");
  fs::create_symlink("x", m_dir / "link_to_x");
  const auto resolve = [](const fs::path& p) { return ResolveOutputPath(p).target; };
  // Neither exists yet.
  EXPECT_TRUE(SameTarget(resolve(m_dir / "x"), resolve(m_dir / "." / "x")));
  EXPECT_TRUE(SameTarget(resolve(m_dir / "x"), resolve(m_dir / "sub" / ".." / "x")));
  EXPECT_TRUE(SameTarget(resolve(m_dir / "x"), resolve(m_dir / "link_to_x")));
  EXPECT_FALSE(SameTarget(resolve(m_dir / "x"), resolve(m_dir / "y")));
  // Existing: by device and inode, also across hard links.
  Spit(m_dir / "x", "1");
  fs::create_hard_link(m_dir / "x", m_dir / "hard");
  EXPECT_TRUE(SameTarget(resolve(m_dir / "x"), resolve(m_dir / "hard")));
  EXPECT_TRUE(SameTarget(resolve(m_dir / "link_to_x"), resolve(m_dir / "x")));
  EXPECT_FALSE(SameTarget(resolve(m_dir / "x"), resolve(m_dir / "y")));
}

}  // namespace
}  // namespace tavrin
