// Writes library files for tests: a header as given (it may lie) and either the payload its
// counts call for, with good and recognisable contents, or an exact length of zeros.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "library/library_file.h"

namespace tavrin::testing {

struct LibraryFileShape {
  std::uint32_t magic = SPA_MAGIC;
  std::uint8_t kind = 1;
  std::int32_t count = 0;
  std::int32_t dim = 0;
  // When set, the file is the header cut or zero-extended (sparsely) to exactly this length.
  std::optional<std::uint64_t> length;
};

// Payload words (index as for PayloadWordAt) to write over the good contents.
using PayloadDamage = std::vector<std::pair<std::size_t, std::int32_t>>;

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

inline LibraryFileShape Spa(std::uint8_t kind, std::int32_t count = 17, std::int32_t dim = 3) {
  return {SPA_MAGIC, kind, count, dim, std::nullopt};
}
inline LibraryFileShape Ifp(std::uint8_t kind, std::int32_t count = 17) {
  return {IFP_MAGIC, kind, count, FP_WORDS, std::nullopt};
}
inline LibraryFileShape WithLength(LibraryFileShape shape, std::uint64_t length) {
  shape.length = length;
  return shape;
}

// A recognisable 32-bit value for each p: distinct, some negative.
inline std::int32_t PayloadWord(std::size_t p) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p) * 2654435761u + 1u);
}

// The contents WriteLibraryFile gives a file of `shape`: fingerprints that pass the loader's
// checks, different in every compound and word.
//   .ifp: word w of compound i is PayloadWord(i * 31 + w); the magnitude counts their bits.
//   .spa: compound i has i % (nDim + 1) positions, entry s at s * step + i % step with
//         step = 992 / nDim, so they ascend within 0..991; entries past them are 0.
inline std::int32_t CompoundMagnitude(const LibraryFileShape& shape, std::size_t i) {
  if (shape.magic == IFP_MAGIC) {
    std::int32_t bits = 0;
    for (std::int32_t w = 0; w < shape.dim; ++w) {
      bits += __builtin_popcount(static_cast<std::uint32_t>(PayloadWord(i * FP_WORDS + w)));
    }
    return bits;
  }
  return static_cast<std::int32_t>(i % (static_cast<std::size_t>(shape.dim) + 1));
}

inline std::int32_t CompoundEntry(const LibraryFileShape& shape, std::size_t i, std::size_t s) {
  if (shape.magic == IFP_MAGIC) return PayloadWord(i * FP_WORDS + s);
  if (s >= static_cast<std::size_t>(CompoundMagnitude(shape, i))) return 0;
  const std::size_t step = FP_BITS / std::max<std::size_t>(static_cast<std::size_t>(shape.dim), 1);
  return static_cast<std::int32_t>(s * step + i % step);
}

// Word p of the payload (MagArray, then Matrix: dimension-major when the kind byte says
// reference, else compound-major).
inline std::int32_t PayloadWordAt(const LibraryFileShape& shape, std::size_t p) {
  const auto count = static_cast<std::size_t>(shape.count);
  const auto dim = static_cast<std::size_t>(shape.dim);
  if (p < count) return CompoundMagnitude(shape, p);
  const std::size_t e = p - count;
  return shape.kind == 1 ? CompoundEntry(shape, e % count, e / count)
                         : CompoundEntry(shape, e / dim, e % dim);
}

inline std::vector<unsigned char> HeaderBytes(const LibraryFileShape& shape) {
  const auto header = EncodeLibraryHeader({shape.magic, shape.kind, shape.count, shape.dim});
  return {header.begin(), header.end()};
}

inline void WriteLibraryFile(const std::string& path, const LibraryFileShape& shape,
                             const PayloadDamage& damage = {}) {
  std::vector<unsigned char> bytes = HeaderBytes(shape);
  if (!shape.length) {
    const std::size_t words =
        static_cast<std::size_t>(shape.count) * (static_cast<std::size_t>(shape.dim) + 1);
    bytes.reserve(bytes.size() + 4 * words);
    for (std::size_t p = 0; p < words; ++p) {
      auto w = static_cast<std::uint32_t>(PayloadWordAt(shape, p));
      for (const auto& [at, value] : damage) {
        if (at == p) w = static_cast<std::uint32_t>(value);
      }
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
