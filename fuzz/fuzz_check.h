// Helpers shared by the fuzz targets: a check that stops the run with a message (libFuzzer
// records the input as a crash), a scratch folder for targets that must go through files,
// and a little-endian reader over the fuzzer's bytes.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace tavrin::fuzz {

// One folder per process, in memory where the system has /dev/shm: the targets write a
// file on every run and disk speed would dominate. Removed when the process exits normally.
class ScratchFolderOwner {
 public:
  ScratchFolderOwner() {
    std::filesystem::path base = "/dev/shm";
    std::error_code ec;
    if (!std::filesystem::is_directory(base, ec)) base = std::filesystem::temp_directory_path();
    m_path = base / ("tavrin_fuzz_" + std::to_string(::getpid()));
    std::filesystem::create_directories(m_path);
  }
  ~ScratchFolderOwner() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  ScratchFolderOwner(const ScratchFolderOwner&) = delete;
  ScratchFolderOwner& operator=(const ScratchFolderOwner&) = delete;
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

inline const std::filesystem::path& ScratchFolder() {
  static const ScratchFolderOwner owner;
  return owner.path();
}

// Consumes the fuzzer's bytes front to back; reads past the end give zeros.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
  std::size_t Left() const { return m_size - m_pos; }
  std::uint8_t U8() { return m_pos < m_size ? m_data[m_pos++] : 0; }
  std::uint16_t U16() {
    const std::uint16_t lo = U8();
    return static_cast<std::uint16_t>(lo | (U8() << 8));
  }
  std::int32_t I32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(U8()) << (8 * i);
    return static_cast<std::int32_t>(v);
  }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_pos = 0;
};

}  // namespace tavrin::fuzz
