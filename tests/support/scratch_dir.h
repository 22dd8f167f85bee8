// A fresh folder per test (under the temp directory, named after the test and the process),
// removed with everything in it when the test ends: as an object (ScratchDir) or as a
// fixture (ScratchDirTest, with the file helpers the file tests share).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace tavrin {

namespace testing {

class ScratchDir {
 public:
  ScratchDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    m_path = std::filesystem::temp_directory_path() /
             ("tavrin_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::remove_all(m_path);
    std::filesystem::create_directories(m_path);
  }
  ~ScratchDir() {
    // A test may leave the folder read-only.
    std::error_code ignored;
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(m_path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

 private:
  std::filesystem::path m_path;
};

}  // namespace testing

class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_scratch.emplace();
    m_dir = m_scratch->path();
  }
  void TearDown() override { m_scratch.reset(); }
  static std::string Slurp(const std::filesystem::path& p) { return testing::Slurp(p); }
  static void Spit(const std::filesystem::path& p, const std::string& s) { testing::Spit(p, s); }
  // Names in the folder, sorted.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(m_dir)) {
      names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::optional<testing::ScratchDir> m_scratch;
  std::filesystem::path m_dir;
};

}  // namespace tavrin
