#include "library/loader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "library/library_content.h"
#include "library/library_file.h"
#include "platform/file_io.h"
#include "platform/parallel.h"
#include "platform/texts.h"

namespace tavrin {

// The words of a library file are copied into the arrays unconverted.
static_assert(std::endian::native == std::endian::little, "library files are little-endian");

namespace {

// Narrow rows go through a buffer of this size that stays in cache.
constexpr std::size_t kBounceBytes = std::size_t{1} << 20;

// Below this a second thread costs more than it saves.
constexpr std::uint64_t kParallelMinBytes = std::uint64_t{4} << 20;

// Where the payload's bytes go. Contiguous pieces (the magnitudes, an unpadded matrix, rows
// wider than the bounce buffer) are read straight into place; narrow padded rows are read in
// blocks into a buffer that stays in cache and scattered from there, one system call per
// block instead of one per row.
struct Piece {
  std::uint64_t offset;  // in the file
  char* destination;
  std::uint64_t bytes;
};

struct ScatteredRows {
  std::uint64_t offset = 0;  // of row 0 in the file; rows lie back to back there
  std::int32_t* destination = nullptr;
  std::size_t rows = 0;
  std::size_t width = 0;   // words per row in the file
  std::size_t stride = 0;  // words from one row to the next in memory
};

struct ReadPlan {
  std::vector<Piece> pieces;
  ScatteredRows scattered;  // rows == 0: none
  std::uint64_t Bytes() const {
    std::uint64_t total = scattered.rows * scattered.width * sizeof(std::int32_t);
    for (const Piece& p : pieces) total += p.bytes;
    return total;
  }
};

// `rows` rows of `width` words from `offset` on, into rows `stride` words apart.
void PlanRows(ReadPlan& plan, std::uint64_t offset, std::int32_t* destination, std::size_t rows,
              std::size_t width, std::size_t stride) {
  if (rows == 0 || width == 0) return;
  const std::size_t row_bytes = width * sizeof(std::int32_t);
  if (width == stride) {
    plan.pieces.push_back({offset, reinterpret_cast<char*>(destination), rows * row_bytes});
  } else if (row_bytes >= kBounceBytes) {
    for (std::size_t r = 0; r < rows; ++r) {
      plan.pieces.push_back(
          {offset + r * row_bytes, reinterpret_cast<char*>(destination + r * stride), row_bytes});
    }
  } else {
    plan.scattered = {offset, destination, rows, width, stride};
  }
}

// Reads exactly n bytes at offset; false with `error` set when the file ends early or fails.
bool ReadExactAt(const InputFile& file, std::uint64_t offset, void* destination, std::uint64_t n,
                 std::string& error) {
  const InputFile::ReadAtResult got = file.ReadAt(offset, destination, n);
  if (got.error != 0) {
    error = "Reading the library failed: " + ErrnoText(got.error) + ".";
    return false;
  }
  if (got.bytes != n) {
    error = "The library file ended before all its data was read; was it changed while loading?";
    return false;
  }
  return true;
}

// A copy of known size is inlined as a few vector moves; a call to memcpy per 124-byte row
// would cost more than the copy itself.
template <std::size_t kWidth>
void ScatterRows(const std::int32_t* in, std::size_t rows, std::int32_t* out, std::size_t stride) {
  for (std::size_t i = 0; i < rows; ++i) {
    std::memcpy(out + i * stride, in + i * kWidth, kWidth * sizeof(std::int32_t));
  }
}

// Rows [first, last) of the scattered block.
bool ReadScattered(const InputFile& file, const ScatteredRows& s, std::size_t first,
                   std::size_t last, std::string& error) {
  if (first >= last) return true;
  const std::size_t row_bytes = s.width * sizeof(std::int32_t);
  const std::size_t rows_per_block = std::max<std::size_t>(1, kBounceBytes / row_bytes);
  auto bounce = std::make_unique_for_overwrite<std::int32_t[]>(rows_per_block * s.width);
  for (std::size_t r = first; r < last; r += rows_per_block) {
    const std::size_t n = std::min(rows_per_block, last - r);
    if (!ReadExactAt(file, s.offset + r * row_bytes, bounce.get(), n * row_bytes, error)) {
      return false;
    }
    std::int32_t* out = s.destination + r * s.stride;
    if (s.width == FP_WORDS) {
      ScatterRows<FP_WORDS>(bounce.get(), n, out, s.stride);
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(out + i * s.stride, bounce.get() + i * s.width, row_bytes);
      }
    }
  }
  return true;
}

// Part `part` of `parts` of the plan: an equal share of the piece bytes and of the rows.
bool ReadPart(const InputFile& file, const ReadPlan& plan, unsigned part, unsigned parts,
              std::string& error) {
  std::uint64_t total = 0;
  for (const Piece& p : plan.pieces) total += p.bytes;
  const std::uint64_t begin = total * part / parts;
  const std::uint64_t end = total * (part + 1) / parts;
  std::uint64_t piece_begin = 0;
  for (const Piece& p : plan.pieces) {
    const std::uint64_t from = std::max(begin, piece_begin);
    const std::uint64_t to = std::min(end, piece_begin + p.bytes);
    if (from < to && !ReadExactAt(file, p.offset + (from - piece_begin),
                                  p.destination + (from - piece_begin), to - from, error)) {
      return false;
    }
    piece_begin += p.bytes;
  }
  const std::size_t rows = plan.scattered.rows;
  return ReadScattered(file, plan.scattered, rows * part / parts, rows * (part + 1) / parts, error);
}

// Reads the plan on `threads` threads, the caller's among them; returns the first error or
// an empty string. Fresh pages cost as much to fault in as to fill, and both spread over cores.
std::string ReadPlanned(const InputFile& file, const ReadPlan& plan, unsigned threads) {
  const unsigned parts = plan.Bytes() >= kParallelMinBytes ? std::max(1u, threads) : 1u;
  std::vector<std::string> errors(parts);
  ParallelRanges(parts, static_cast<int>(parts), [&](unsigned first, unsigned last) {
    for (unsigned part = first; part < last; ++part)
      ReadPart(file, plan, part, parts, errors[part]);
  });
  for (const std::string& e : errors) {
    if (!e.empty()) return e;
  }
  return {};
}

void Clear(FingerprintLibrary& lib, LibraryRole role) {
  lib.nFormat = 0;
  lib.content_hash = 0;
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
  // Refused before an open that could wait for ever (a FIFO without a writer).
  if (const std::string why = NotARegularFile(path); !why.empty()) {
    sink.Message(path, kCannotOpenLibraryText, why);
    return LoadOutcome::kOpenFailed;
  }
  InputFile file;
  if (!file.Open(path)) {
    sink.Message(path, kCannotOpenLibraryText);
    return LoadOutcome::kOpenFailed;
  }
  lib.nFormat = 0;
  lib.content_hash = 0;

  const DecodedLibraryHeader header = ReadLibraryHeader(file);
  // Derived before any check: a rejected header still leaves the padded counts behind.
  SetLibraryShape(lib, role, header.fields.nCount, header.fields.nDim);
  const bool reference = role == ROLE_REFERENCE;

  bool ok = true;
  if (!header.HasMagic() || header.fields.nMagic != magic) {
    sink.Message(path, kBadMagicText);
    ok = false;
  }
  // A file too short to hold the kind byte is left to the length check alone.
  if (ok && header.HasKind()) {
    const int wanted_kind = reference ? 1 : 0;
    if (header.fields.bReference != wanted_kind) {
      sink.Message(path, reference ? kNotReferenceText : kNotCandidateText);
      ok = false;
    }
  }
  if (!LibraryFileLengthMatches(header.fields, file.Length())) {
    sink.Message(path, kBadLengthText);
    ok = false;
  }
  if (!ok) {
    Clear(lib, role);
    return LoadOutcome::kRejected;
  }
  // A dimension no indexer writes: an empty library could otherwise make the arrays of a
  // compare gigabytes wide, and a .ifp row that is not 31 words is no fingerprint.
  if (const std::string problem = DimensionProblem(magic, lib.nDim); !problem.empty()) {
    sink.Message(path, "the library is damaged: " + problem + ". Index its Unity file again.");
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
  lib.pMatrix = options.allocate(lib.MatrixEntries());
  if (!lib.pMagArray || !lib.pMatrix) {
    sink.Message(path, kLibraryAllocationText);
    return LoadOutcome::kAllocationFailed;
  }

  // Reference: nDim rows of nCount words, padded to nPaddedCount; candidate: nCount rows of
  // nDim words, padded to nPaddedDim.
  ReadPlan plan;
  const std::uint64_t matrix_offset = LibraryMatrixOffset(count);
  PlanRows(plan, kMagArrayOffset, lib.pMagArray.get(), 1, count, count);
  if (reference) {
    PlanRows(plan, matrix_offset, lib.pMatrix.get(), dim, count, padded_count);
  } else {
    PlanRows(plan, matrix_offset, lib.pMatrix.get(), count, dim, padded_dim);
  }
  const auto threads = static_cast<unsigned>(ThreadsOrAll(options.threads));
  const std::string error = ReadPlanned(file, plan, threads);
  if (!error.empty()) {
    sink.Message(path, error);
    Clear(lib, role);
    return LoadOutcome::kReadFailed;
  }
  lib.nFormat = static_cast<std::int32_t>(magic);
  // Every engine relies on magnitudes that count the bits, and on sparse positions that
  // ascend within a fingerprint: a library that breaks this would give Tc values outside
  // 0..1 and answers that depend on pruning.
  const LibraryContent content = CheckLibraryContent(lib, role, static_cast<int>(threads));
  if (!content.status.ok()) {
    sink.Message(path, content.status.message);
    lib.pMagArray.reset();
    lib.pMatrix.reset();
    Clear(lib, role);
    return LoadOutcome::kRejected;
  }
  lib.content_hash = content.hash;
  return LoadOutcome::kLoaded;
}

}  // namespace tavrin
