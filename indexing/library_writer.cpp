#include "indexing/library_writer.h"

#include <algorithm>
#include <bit>
#include <new>
#include <string>

#include "library/fingerprint_library.h"
#include "library/library_file.h"
#include "library/library_matrix.h"

namespace tavrin {

static_assert(std::endian::native == std::endian::little,
              "library files are little-endian and written straight from memory");

namespace {

// The matrix goes out a band of rows at a time, so no layout needs it whole in memory.
constexpr std::size_t kBandEntries = std::size_t{1} << 22;  // 16 MiB

Status Invalid(std::string message) {
  return Status::Error(ErrorKind::kInvalidArgument, std::move(message));
}

}  // namespace

LibraryWriteResult WriteLibrary(const FpList& records, std::uint32_t format, LibraryRole role,
                                ByteSink& out, const LibraryWriteControl& control) {
  LibraryWriteResult result;
  if (format != SPA_MAGIC && format != IFP_MAGIC) {
    result.status = Invalid("unknown library format " + std::to_string(format));
    return result;
  }
  const std::uint64_t count = records.size();
  for (std::size_t j = 1; j < count; ++j) {
    if (records[j].m_nMag < records[j - 1].m_nMag) {
      result.status = Invalid("the fingerprints are not in library order (ascending magnitude)");
      return result;
    }
  }
  std::uint64_t dim = FP_WORDS;
  if (format == SPA_MAGIC) dim = count > 0 ? records[count - 1].m_nMag : 0;
  const std::int64_t file_bytes = count > static_cast<std::uint64_t>(INT32_MAX)
                                      ? INT64_MAX
                                      : ExpectedLibraryFileLength(static_cast<std::int32_t>(count),
                                                                  static_cast<std::int32_t>(dim));
  if (static_cast<std::uint64_t>(file_bytes) > kMaxLibraryFileBytes) {
    result.status = Invalid("the library would be " + std::to_string(file_bytes) +
                            " bytes, but a library file must stay below 4 GiB (" +
                            std::to_string(kMaxLibraryFileBytes + 1) + " bytes).");
    return result;
  }

  const bool reference = role == ROLE_REFERENCE;
  // A band holds whole rows: compounds (candidate) or entry numbers (reference).
  const std::uint64_t rows = reference ? dim : count;
  const std::uint64_t row_entries = reference ? count : dim;
  const std::uint64_t rows_per_band =
      std::max<std::uint64_t>(1, kBandEntries / std::max<std::uint64_t>(row_entries, 1));
  const std::uint64_t band_entries = std::min(rows, rows_per_band) * row_entries;
  const auto mag = AllocateZeroedInt32(count);
  const auto band = AllocateZeroedInt32(band_entries);
  const auto words_of = [&records](std::size_t j) { return records[j].m_words; };
  for (std::size_t j = 0; mag && j < count; ++j) mag[j] = records[j].m_nMag;
  std::unique_ptr<DimensionRowEncoder> dimension_rows;
  try {
    if (mag && reference) {
      dimension_rows = std::make_unique<DimensionRowEncoder>(format, count, mag.get(), words_of);
    }
  } catch (const std::bad_alloc&) {
    dimension_rows.reset();
  }
  if (!mag || !band || (reference && !dimension_rows)) {
    result.status =
        Status::Error(ErrorKind::kOutOfMemory, "Memory Allocation Failed for Fingerprint Array.");
    return result;
  }
  result.nCount = static_cast<std::int32_t>(count);
  result.nDim = static_cast<std::int32_t>(dim);

  const auto header = EncodeLibraryHeader(
      {format, static_cast<std::uint8_t>(reference ? 1 : 0), result.nCount, result.nDim});
  bool written = out.Write(header.data(), header.size()) && out.Write(mag.get(), 4 * count);
  for (std::uint64_t first = 0; first < rows && written; first += rows_per_band) {
    if (control.cancel != nullptr && control.cancel->load(std::memory_order_relaxed)) {
      result.status = Status::Error(ErrorKind::kCancelled, "the write was stopped");
      return result;
    }
    const std::uint64_t last = std::min(rows, first + rows_per_band);
    if (reference) {
      dimension_rows->Rows(words_of, first, last, band.get(), count);
    } else {
      EncodeCompoundRows(format, words_of, first, last, dim, band.get(), dim);
    }
    written = out.Write(band.get(), 4 * (last - first) * row_entries);
    if (control.progress) control.progress(static_cast<std::int32_t>(last * 100 / rows));
  }
  if (!written) result.status = Status::Error(ErrorKind::kIo, out.Error());
  return result;
}

}  // namespace tavrin
