// Writes library files for tests: a header as given (it may lie) and either the payload its
// counts call for, with recognisable words, or an exact length of zeros.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "library/library_file.h"

namespace tavrin::testing {

struct LibraryFileSpec {
  std::uint32_t magic = SPA_MAGIC;
  std::uint8_t kind = 1;
  std::int32_t count = 0;
  std::int32_t dim = 0;
  // When set, the file is the header cut or zero-extended (sparsely) to exactly this length.
  std::optional<std::uint64_t> length;
};

// The loader's texts, spelled out here rather than taken from the code under test.
inline constexpr char kCannotOpen[] = "cannot open indexed fingerprint";
inline constexpr char kBadMagic[] = "File format does not comply with the standard of the program!";
inline constexpr char kNotReference[] = "This file is not a reference library";
inline constexpr char kNotCandidate[] = "This file is not a candidate library";
inline constexpr char kBadLength[] = "File size is not correct. Please check the file format!";
inline constexpr char kAllocationFailed[] = "Memory Allocation Failed!\n";

// nFormat of a loaded library.
inline constexpr auto kSpa = static_cast<std::int32_t>(SPA_MAGIC);
inline constexpr auto kIfp = static_cast<std::int32_t>(IFP_MAGIC);

inline LibraryFileSpec Spa(std::uint8_t kind, std::int32_t count = 17, std::int32_t dim = 3) {
  return {SPA_MAGIC, kind, count, dim, std::nullopt};
}
inline LibraryFileSpec Ifp(std::uint8_t kind, std::int32_t count = 17) {
  return {IFP_MAGIC, kind, count, FP_WORDS, std::nullopt};
}
inline LibraryFileSpec WithLength(LibraryFileSpec shape, std::uint64_t length) {
  shape.length = length;
  return shape;
}

// Word p of the payload (MagArray then Matrix, in file order). Distinct, some negative.
inline std::int32_t PayloadWord(std::size_t p) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p) * 2654435761u + 1u);
}

inline std::vector<unsigned char> HeaderBytes(const LibraryFileSpec& shape) {
  const auto header = EncodeLibraryHeader({shape.magic, shape.kind, shape.count, shape.dim});
  return {header.begin(), header.end()};
}

inline void WriteLibraryFile(const std::string& path, const LibraryFileSpec& shape) {
  std::vector<unsigned char> bytes = HeaderBytes(shape);
  if (!shape.length) {
    const std::size_t words =
        static_cast<std::size_t>(shape.count) * (static_cast<std::size_t>(shape.dim) + 1);
    bytes.reserve(bytes.size() + 4 * words);
    for (std::size_t p = 0; p < words; ++p) {
      const auto w = static_cast<std::uint32_t>(PayloadWord(p));
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(w >> (8 * i)));
    }
  } else if (*shape.length < bytes.size()) {
    bytes.resize(*shape.length);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  const bool written =
      ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
      (!shape.length || ::ftruncate(fd, static_cast<off_t>(*shape.length)) == 0);
  ::close(fd);
  if (!written) throw std::runtime_error("cannot write " + path);
}

}  // namespace tavrin::testing
