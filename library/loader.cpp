#include "library/loader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "platform/file_io.h"

namespace tavrin {

// The words of a library file are copied into the arrays unconverted.
static_assert(std::endian::native == std::endian::little, "library files are little-endian");

namespace {

constexpr char kCannotOpen[] = "cannot open indexed fingerprint";
constexpr char kBadMagic[] = "File format does not comply with the standard of the program!";
constexpr char kNotReference[] = "This file is not a reference library";
constexpr char kNotCandidate[] = "This file is not a candidate library";
constexpr char kBadLength[] = "File size is not correct. Please check the file format!";
constexpr char kAllocationFailed[] = "Memory Allocation Failed!\n";

// Every length the 32-bit sizes of the format can describe lies below this.
constexpr std::uint64_t kMaxFileLength = std::uint64_t{1} << 32;

// Narrow rows go through a buffer that stays in cache and are scattered from there: one
// system call per megabyte instead of one per row.
constexpr std::size_t kBounceBytes = std::size_t{1} << 20;

struct RawHeader {
  std::uint32_t magic = 0;
  std::uint8_t kind = 0;
  bool has_magic = false;
  bool has_kind = false;
  std::int32_t count = 0;
  std::int32_t dim = 0;
};

std::uint32_t LittleEndian32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// Bytes a short file cannot supply read as 0; a file without all 4 magic bytes fails the
// magic check.
RawHeader ParseHeader(const unsigned char (&bytes)[kHeaderBytes], std::size_t got) {
  RawHeader header;
  header.has_magic = got >= 4;
  header.has_kind = got >= 5;
  header.magic = LittleEndian32(bytes);
  header.kind = bytes[4];
  header.count = static_cast<std::int32_t>(LittleEndian32(bytes + 5));
  header.dim = static_cast<std::int32_t>(LittleEndian32(bytes + 9));
  return header;
}

std::size_t ReadHeaderBytes(InputFile& file, unsigned char (&bytes)[kHeaderBytes]) {
  std::memset(bytes, 0, sizeof bytes);
  std::int64_t got = file.Read(bytes, sizeof bytes);
  return got < 0 ? 0 : static_cast<std::size_t>(got);
}

bool LengthMatches(const RawHeader& header, std::uint64_t file_length) {
  if (header.count < 0 || header.dim < 0 || file_length >= kMaxFileLength) return false;
  // Exact in 64 bits: at most 4 * (2^31 - 1) * 2^31 + 13 < 2^64.
  const std::uint64_t expected = kHeaderBytes + 4 * static_cast<std::uint64_t>(header.count) *
                                                    (static_cast<std::uint64_t>(header.dim) + 1);
  return expected == file_length;
}

// Reads exactly n bytes; false with `error` set when the file ends early or fails.
bool ReadExact(InputFile& file, void* destination, std::size_t n, std::string& error) {
  if (n == 0) return true;
  const std::int64_t got = file.Read(destination, n);
  if (got < 0) {
    error = "Reading the library failed: " + file.Error() + ".";
    return false;
  }
  if (static_cast<std::size_t>(got) != n) {
    error = "The library file ended before all its data was read; was it changed while loading?";
    return false;
  }
  return true;
}

// Reads `rows` rows of `width` words, stored back to back in the file, into rows `stride`
// words apart in `destination`. The gaps are left as they are (zero).
bool ReadRows(InputFile& file, std::int32_t* destination, std::size_t rows, std::size_t width,
              std::size_t stride, std::string& error) {
  if (rows == 0 || width == 0) return true;
  const std::size_t row_bytes = width * sizeof(std::int32_t);
  if (width == stride) return ReadExact(file, destination, rows * row_bytes, error);
  if (row_bytes >= kBounceBytes) {
    for (std::size_t r = 0; r < rows; ++r) {
      if (!ReadExact(file, destination + r * stride, row_bytes, error)) return false;
    }
    return true;
  }
  const std::size_t rows_per_block = kBounceBytes / row_bytes;
  auto bounce = std::make_unique_for_overwrite<std::int32_t[]>(rows_per_block * width);
  for (std::size_t first = 0; first < rows; first += rows_per_block) {
    const std::size_t n = std::min(rows_per_block, rows - first);
    if (!ReadExact(file, bounce.get(), n * row_bytes, error)) return false;
    for (std::size_t i = 0; i < n; ++i) {
      std::memcpy(destination + (first + i) * stride, bounce.get() + i * width, row_bytes);
    }
  }
  return true;
}

void Clear(FingerprintLibrary& lib, LibraryRole role) {
  lib.nFormat = 0;
  lib.nCount = 0;
  lib.nDim = 0;
  if (role == ROLE_REFERENCE) lib.nPaddedDim = 0;
}

}  // namespace

LoadOutcome LoadFingerprintLibrary(const std::string& path, std::uint32_t magic, LibraryRole role,
                                   FingerprintLibrary& lib, MessageSink& sink) {
  return LoadFingerprintLibrary(path, magic, role, lib, sink, LoadOptions{});
}

LoadOutcome LoadFingerprintLibrary(const std::string& path, std::uint32_t magic, LibraryRole role,
                                   FingerprintLibrary& lib, MessageSink& sink,
                                   const LoadOptions& options) {
  InputFile file;
  if (!file.Open(path)) {
    sink.Message(path, kCannotOpen);
    return LoadOutcome::kOpenFailed;
  }
  lib.nFormat = 0;

  unsigned char bytes[kHeaderBytes];
  const RawHeader header = ParseHeader(bytes, ReadHeaderBytes(file, bytes));
  lib.nCount = header.count;
  lib.nDim = header.dim;
  // Derived before any check: a rejected header still leaves these behind.
  const bool reference = role == ROLE_REFERENCE;
  lib.nPaddedCount = reference ? PadTo16(header.count) : header.count;
  lib.nPaddedDim = reference ? header.dim : PadTo16(header.dim);

  bool ok = true;
  if (!header.has_magic || header.magic != magic) {
    sink.Message(path, kBadMagic);
    ok = false;
  }
  // A file too short to hold the kind byte is left to the length check alone.
  if (ok && header.has_kind) {
    const int wanted_kind = reference ? 1 : 0;
    if (header.kind != wanted_kind) {
      sink.Message(path, reference ? kNotReference : kNotCandidate);
      ok = false;
    }
  }
  if (!LengthMatches(header, file.Length())) {
    sink.Message(path, kBadLength);
    ok = false;
  }
  if (!ok) {
    Clear(lib, role);
    return LoadOutcome::kRejected;
  }

  // The length check passed, so every size below is bounded by the file's length.
  lib.pMagArray.reset();
  lib.pMatrix.reset();
  const auto count = static_cast<std::size_t>(lib.nCount);
  const auto dim = static_cast<std::size_t>(lib.nDim);
  const auto padded_count = static_cast<std::size_t>(lib.nPaddedCount);
  const auto padded_dim = static_cast<std::size_t>(lib.nPaddedDim);
  lib.pMagArray = options.allocate(padded_count);
  lib.pMatrix = options.allocate(reference ? padded_count * dim : count * padded_dim);
  if (!lib.pMagArray || !lib.pMatrix) {
    sink.Message(path, kAllocationFailed);
    return LoadOutcome::kAllocationFailed;
  }

  std::string error;
  bool read_ok = ReadExact(file, lib.pMagArray.get(), count * sizeof(std::int32_t), error);
  if (read_ok) {
    // Reference: nDim rows of nCount words, padded to nPaddedCount; candidate: nCount rows
    // of nDim words, padded to nPaddedDim.
    read_ok = reference ? ReadRows(file, lib.pMatrix.get(), dim, count, padded_count, error)
                        : ReadRows(file, lib.pMatrix.get(), count, dim, padded_dim, error);
  }
  if (!read_ok) {
    sink.Message(path, error);
    Clear(lib, role);
    return LoadOutcome::kReadFailed;
  }
  lib.nFormat = static_cast<std::int32_t>(magic);
  return LoadOutcome::kLoaded;
}

bool ReadLibraryHeader(const std::string& path, LibraryHeader& header) {
  InputFile file;
  if (!file.Open(path)) return false;
  unsigned char bytes[kHeaderBytes];
  const std::size_t got = ReadHeaderBytes(file, bytes);
  const RawHeader raw = ParseHeader(bytes, got);
  header.nMagic = raw.magic;
  header.bReference = raw.kind;
  header.nCount = raw.count;
  header.nDim = raw.dim;
  header.file_length = file.Length();
  return got == kHeaderBytes;
}

}  // namespace tavrin
