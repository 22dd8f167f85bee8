// The program on a really full disk: a small tmpfs mounted in a private user and mount
// namespace (`unshare -rm`), filled up before the run. Whatever fails to fit, the old output
// must stay as it was, no temporary file may be left, the message names the output and says
// why, and the exit code is 1.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "library/library_format.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/unity_text.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

using testing::Slurp;

// Runs `script` with sh in a new user and mount namespace; its exit status, -1 if none.
int RunUnshared(const std::string& script, const fs::path& script_file) {
  std::ofstream(script_file) << script;
  const std::string command = "unshare -rm sh " + script_file.string() + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool CanMountATmpfs(const ScratchDir& dir) {
  const fs::path mnt = dir / "probe";
  fs::create_directories(mnt);
  return RunUnshared("mount -t tmpfs -o size=64k tmpfs '" + mnt.string() + "'\n",
                     dir / "probe.sh") == 0;
}

// 300 compounds of about 100 bits: a library of tens of kilobytes in either format.
void WriteUnity(const fs::path& path) {
  std::mt19937 rng(7);
  std::bernoulli_distribution bit(0.1);
  std::string text;
  for (int n = 1; n <= 300; ++n) {
    std::string line(FP_BITS, '0');
    for (char& c : line) c = bit(rng) ? '1' : '0';
    text += testing::UnityRecord("compound " + std::to_string(n), line);
  }
  testing::Spit(path, text + "\n");
}

// The old output: a library of ours by its first bytes (index replaces no other file).
const std::string kOldOutput = "\x15\x05\x88\x19precious";
constexpr const char* kOldOutputPrintf = "\\025\\005\\210\\031precious";

struct FullDiskCase {
  const char* name;
  // The program's arguments after the program; OUT stands for the output on the full disk.
  std::vector<std::string> args;
  const char* says;  // the reason in the message after "OUT: "
};

void PrintTo(const FullDiskCase& c, std::ostream* os) {
  *os << c.name;
}

class FullDisk : public ::testing::TestWithParam<FullDiskCase> {};

TEST_P(FullDisk, LeavesTheOldOutputAndNoTemporaryFileAndSaysWhy) {
  const ScratchDir dir;
  if (!CanMountATmpfs(dir)) GTEST_SKIP() << "cannot mount a tmpfs in a user namespace here";
  const std::string tavrin = std::string(TAVRIN_BINARY_DIR) + "/tavrin";
  WriteUnity(dir / "in.txt");
  for (const char* lib : {"ref.spa", "cand.spa"}) {
    const std::string role = lib[0] == 'r' ? "reference" : "candidate";
    const std::string index = tavrin + " index --format spa --role " + role + " " +
                              (dir / "in.txt").string() + " " + (dir / lib).string() +
                              " >/dev/null 2>&1";
    ASSERT_EQ(std::system(index.c_str()), 0);
  }

  const fs::path disk = dir / "disk";
  fs::create_directories(disk);
  const std::string out = (disk / "out").string();
  std::string command = tavrin;
  for (const std::string& a : GetParam().args) {
    std::string arg = a;
    if (arg == "OUT") arg = out;
    if (arg == "IN" || arg == "REF" || arg == "CAND") {
      arg = (dir / (arg == "IN" ? "in.txt" : arg == "REF" ? "ref.spa" : "cand.spa")).string();
    }
    command.append(" ").append(arg);
  }
  // The mount lives only inside the namespace: the script reports what it saw on the disk.
  const std::string d = disk.string();
  const std::string report = dir.path().string();
  const std::string script =
      "set -u\n"
      "mount -t tmpfs -o size=64k tmpfs '" +
      d +
      "' || exit 99\n"
      "printf '" +
      std::string(kOldOutputPrintf) + "' > '" + out +
      "'\n"
      "dd if=/dev/zero of='" +
      d +
      "/filler' bs=4k >/dev/null 2>&1\n"
      "[ -f '" +
      d + "/filler' ] || exit 98\n" + command + " >'" + report + "/stdout' 2>'" + report +
      "/stderr'\n"
      "echo $? > '" +
      report +
      "/exit'\n"
      "ls -A '" +
      d + "' > '" + report +
      "/listing'\n"
      "cat '" +
      out + "' > '" + report + "/old'\n";
  ASSERT_EQ(RunUnshared(script, dir / "run.sh"), 0) << script;

  EXPECT_EQ(Slurp(dir / "exit"), "1\n");
  EXPECT_EQ(Slurp(dir / "listing"), "filler\nout\n") << "a temporary file was left";
  EXPECT_EQ(Slurp(dir / "old"), kOldOutput);
  // Other lines (a note about the libraries) may come first; the output's line says why.
  const std::string err = Slurp(dir / "stderr");
  const std::size_t at = err.rfind("\n" + out + ": ") + 1;  // npos + 1 = 0: the first line
  ASSERT_EQ(err.compare(at, out.size() + 2, out + ": "), 0) << err;
  EXPECT_NE(err.find(GetParam().says, at), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, FullDisk,
    ::testing::Values(
        FullDiskCase{"IndexSparse",
                     {"index", "--format", "spa", "--role", "reference", "IN", "OUT"},
                     "writing the library file failed (No space left on device); the file was "
                     "left as it was."},
        FullDiskCase{"IndexCompressed",
                     {"index", "--format", "ifp", "--role", "candidate", "IN", "OUT"},
                     "writing the library file failed (No space left on device); the file was "
                     "left as it was."},
        FullDiskCase{"CompareExport",
                     {"compare", "--engine", "host", "--export", "OUT", "REF", "CAND"},
                     "No space left on device"},
        FullDiskCase{"CompareMatches",
                     {"compare", "--engine", "host", "--matches", "OUT", "REF", "CAND"},
                     "No space left on device"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tavrin
