#include "indexing/indexer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>

#include "library/fingerprint_library.h"
#include "library/library_format.h"
#include "platform/file_io.h"

namespace tavrin {

static_assert(std::endian::native == std::endian::little,
              "library files are little-endian and written straight from memory");

namespace {

constexpr char kCannotOpenInput[] = "cannot open raw unity fingerprint file.";
constexpr char kCannotOpenOutput[] = "cannot open output file.";
constexpr char kAllocationFailed[] = "Memory Allocation Failed for Fingerprint Array.";

enum class Format { kSparse, kCompressed };

std::uint64_t FileBytes(std::uint64_t count, std::uint64_t dim) {
  return kHeaderBytes + 4 * count * (dim + 1);
}

// Most compounds a file of this format can hold whatever their bits: a .spa file needs at
// least 4 bytes per compound, a .ifp file 128.
std::uint64_t MaxCompounds(Format format) {
  const std::uint64_t per_compound = format == Format::kSparse ? 4 : 4 * (FP_WORDS + 1);
  return std::min<std::uint64_t>((kMaxLibraryFileBytes - kHeaderBytes) / per_compound, INT32_MAX);
}

std::string NoFingerprintReason(const UnityReadResult& read) {
  std::string text = "no fingerprint found, the library holds 0 compounds: ";
  if (read.bytes_read == 0) return text + "the file is empty.";
  if (read.crlf_lines > 0) {
    return text +
           "the file has CR LF (Windows) line ends, and a line ending in CR is never a "
           "fingerprint line. Convert the file to LF line ends (e.g. with dos2unix) and index "
           "it again.";
  }
  return text +
         "no line of the file consists of '0' and '1' characters only (at least 2). Is it a "
         "Unity fingerprint file?";
}

// Puts the records into library order in place, one permutation cycle at a time, so that
// the passes below read them front to back. `order` is used up (left as the identity).
void ApplyOrder(FpList& records, std::vector<std::uint32_t>& order) {
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    const CFp saved = records[start];
    std::size_t j = start;
    while (order[j] != start) {
      const std::size_t from = order[j];
      records[j] = records[from];
      order[j] = static_cast<std::uint32_t>(j);
      j = from;
    }
    records[j] = saved;
    order[j] = static_cast<std::uint32_t>(j);
  }
}

// The matrix goes out a band of rows at a time, so no layout needs it whole in memory.
constexpr std::size_t kBandEntries = std::size_t{1} << 22;  // 16 MiB

// Compound-major band: compounds [first, last), `dim` entries each.
void FillCompoundRows(Format format, const FpList& records, std::size_t first, std::size_t last,
                      std::size_t dim, std::int32_t* band) {
  std::fill_n(band, (last - first) * dim, 0);
  for (std::size_t j = first; j < last; ++j) {
    const CFp& fp = records[j];
    std::int32_t* row = band + (j - first) * dim;
    if (format == Format::kCompressed) {
      std::memcpy(row, fp.m_words, sizeof fp.m_words);
      continue;
    }
    std::size_t s = 0;
    for (int w = 0; w < FP_WORDS; ++w) {
      for (std::uint32_t bits = fp.m_words[w]; bits != 0; bits &= bits - 1) {
        row[s++] = w * 32 + std::countr_zero(bits);
      }
    }
  }
}

// Where each compound's next set bit is looked for when sparse dimension-major rows are
// produced band after band.
struct SparseCursors {
  std::vector<std::uint8_t> word;
  std::vector<std::uint32_t> rest;  // bits of `word` not yet emitted
};

// Dimension-major band: entry rows [r0, r1), one entry per compound each.
void FillEntryRows(Format format, const FpList& records, const std::int32_t* mags, std::size_t r0,
                   std::size_t r1, std::int32_t* band, SparseCursors& cursors) {
  const std::size_t count = records.size();
  std::fill_n(band, (r1 - r0) * count, 0);
  if (format == Format::kCompressed) {
    for (std::size_t j = 0; j < count; ++j) {
      for (std::size_t r = r0; r < r1; ++r) {
        band[(r - r0) * count + j] = static_cast<std::int32_t>(records[j].m_words[r]);
      }
    }
    return;
  }
  // Magnitudes ascend, so the compounds that have an entry r0 are a suffix.
  const auto first = static_cast<std::size_t>(
      std::upper_bound(mags, mags + count, static_cast<std::int32_t>(r0)) - mags);
  for (std::size_t j = first; j < count; ++j) {
    const CFp& fp = records[j];
    std::uint32_t word = cursors.word[j];
    std::uint32_t rest = cursors.rest[j];
    const std::size_t end = std::min(r1, static_cast<std::size_t>(mags[j]));
    for (std::size_t r = r0; r < end; ++r) {
      while (rest == 0) rest = fp.m_words[++word];  // r < magnitude: a set bit remains
      band[(r - r0) * count + j] = static_cast<std::int32_t>(word * 32) + std::countr_zero(rest);
      rest &= rest - 1;
    }
    cursors.word[j] = static_cast<std::uint8_t>(word);
    cursors.rest[j] = rest;
  }
}

enum class WriteOutcome { kWritten, kNoMemory, kWriteFailed };

// Header, MagArray and Matrix of `records` (in library order) into `out`, then Commit().
WriteOutcome WriteLibrary(AtomicFileWriter& out, Format format, bool reference,
                          const FpList& records, std::uint64_t dim) {
  const std::uint64_t count = records.size();
  // A band holds whole rows: compounds (candidate) or entry numbers (reference).
  const std::uint64_t rows = reference ? dim : count;
  const std::uint64_t row_entries = reference ? count : dim;
  const std::uint64_t rows_per_band =
      std::max<std::uint64_t>(1, kBandEntries / std::max<std::uint64_t>(row_entries, 1));
  const std::uint64_t band_entries = std::min(rows, rows_per_band) * row_entries;
  const auto mag = AllocateZeroedInt32(count);
  const auto band = AllocateZeroedInt32(band_entries);
  SparseCursors cursors;
  bool allocated = mag && band;
  if (allocated && reference && format == Format::kSparse) {
    try {
      cursors.word.assign(count, 0);
      cursors.rest.resize(count);
    } catch (const std::bad_alloc&) {
      allocated = false;
    }
  }
  if (!allocated) return WriteOutcome::kNoMemory;
  for (std::size_t j = 0; j < count; ++j) {
    mag[j] = records[j].m_nMag;
    if (!cursors.rest.empty()) cursors.rest[j] = records[j].m_words[0];
  }

  const std::uint32_t magic = format == Format::kSparse ? SPA_MAGIC : IFP_MAGIC;
  const auto n_count = static_cast<std::int32_t>(count);
  const auto n_dim = static_cast<std::int32_t>(dim);
  std::array<char, kHeaderBytes> header{};
  std::memcpy(header.data(), &magic, 4);
  header[4] = reference ? 1 : 0;
  std::memcpy(header.data() + 5, &n_count, 4);
  std::memcpy(header.data() + 9, &n_dim, 4);
  bool written = out.Write(header.data(), header.size()) && out.Write(mag.get(), 4 * count);
  for (std::uint64_t first = 0; first < rows && written; first += rows_per_band) {
    const std::uint64_t last = std::min(rows, first + rows_per_band);
    if (reference) {
      FillEntryRows(format, records, mag.get(), first, last, band.get(), cursors);
    } else {
      FillCompoundRows(format, records, first, last, dim, band.get());
    }
    written = out.Write(band.get(), 4 * (last - first) * row_entries);
  }
  return written && out.Commit() ? WriteOutcome::kWritten : WriteOutcome::kWriteFailed;
}

IndexResult IndexSource(Format format, std::atomic<std::int32_t>& progress, bool reference,
                        ByteSource& input, const std::string& input_name,
                        const std::string& output_path, MessageSink& sink) {
  IndexResult result;
  AtomicFileWriter out;
  if (!out.Open(output_path)) {
    sink.Message(output_path, kCannotOpenOutput);
    sink.Message(output_path, out.Error());
    return result;
  }

  UnityReadOptions options;
  options.max_records = MaxCompounds(format);
  progress.store(0);
  UnityReadResult read = ReadUnityFingerprints(input, progress, options);
  result.bytes_read = read.bytes_read;
  result.kernel = LineKernelName(read.kernel);
  if (read.read_error) {
    sink.Message(input_name,
                 "reading the file failed (" + read.error + "); the library file was not written.");
    return result;
  }
  if (read.out_of_memory) {
    sink.Message(input_name, kAllocationFailed);
    sink.Message(input_name, "out of memory after " + std::to_string(read.records.size()) +
                                 " fingerprints; the library file was not written.");
    return result;
  }
  if (read.limit_reached) {
    sink.Message(output_path, "more than " + std::to_string(options.max_records) +
                                  " compounds: a library file must stay below 4 GiB. Split "
                                  "the Unity file and index the parts separately.");
    return result;
  }
  if (read.records.empty()) sink.Message(input_name, NoFingerprintReason(read));

  try {
    std::vector<std::uint32_t> order = OrderByMagnitude(read.records);
    ApplyOrder(read.records, order);
  } catch (const std::bad_alloc&) {
    sink.Message(output_path, kAllocationFailed);
    return result;
  }
  const FpList& records = read.records;
  const std::uint64_t count = records.size();
  std::uint64_t dim = FP_WORDS;
  if (format == Format::kSparse) dim = count > 0 ? records[count - 1].m_nMag : 0;
  const std::uint64_t file_bytes = FileBytes(count, dim);
  if (file_bytes > kMaxLibraryFileBytes) {
    sink.Message(output_path, "the library would be " + std::to_string(file_bytes) +
                                  " bytes, but a library file must stay below 4 GiB (" +
                                  std::to_string(kMaxLibraryFileBytes + 1) +
                                  " bytes). Split the Unity file and index the parts "
                                  "separately.");
    return result;
  }

  switch (WriteLibrary(out, format, reference, records, dim)) {
    case WriteOutcome::kNoMemory:
      sink.Message(output_path, kAllocationFailed);
      return result;
    case WriteOutcome::kWriteFailed:
      sink.Message(output_path, "writing the library file failed (" + out.Error() +
                                    "); the file was left as it was.");
      return result;
    case WriteOutcome::kWritten:
      break;
  }
  result.ok = true;
  result.nCount = static_cast<std::int32_t>(count);
  result.nDim = static_cast<std::int32_t>(dim);
  return result;
}

IndexResult IndexPath(Format format, std::atomic<std::int32_t>& progress, bool reference,
                      const std::string& input_path, const std::string& output_path,
                      MessageSink& sink) {
  InputFile in;
  if (!in.Open(input_path)) {
    sink.Message(input_path, kCannotOpenInput);
    sink.Message(input_path, in.Error());
    return {};
  }
  if (SameFile(input_path, output_path)) {
    sink.Message(output_path, kCannotOpenOutput);
    sink.Message(output_path, "it is the input file itself; choose another output file.");
    return {};
  }
  FileByteSource source(in);
  return IndexSource(format, progress, reference, source, input_path, output_path, sink);
}

}  // namespace

std::vector<std::uint32_t> OrderByMagnitude(const FpList& records) {
  std::array<std::size_t, FP_BITS + 2> start{};  // start[m + 1] counts magnitude m first
  for (std::size_t i = 0; i < records.size(); ++i) ++start[records[i].m_nMag + 1];
  for (std::size_t m = 1; m < start.size(); ++m) start[m] += start[m - 1];
  std::vector<std::uint32_t> order(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    order[start[records[i].m_nMag]++] = static_cast<std::uint32_t>(i);
  }
  return order;
}

IndexResult IndexSparseArray(std::atomic<std::int32_t>& progress, bool reference,
                             const std::string& input_path, const std::string& output_path,
                             MessageSink& sink) {
  return IndexPath(Format::kSparse, progress, reference, input_path, output_path, sink);
}

IndexResult IndexCompressedFingerprint(std::atomic<std::int32_t>& progress, bool reference,
                                       const std::string& input_path,
                                       const std::string& output_path, MessageSink& sink) {
  return IndexPath(Format::kCompressed, progress, reference, input_path, output_path, sink);
}

IndexResult IndexSparseArray(std::atomic<std::int32_t>& progress, bool reference, ByteSource& input,
                             const std::string& input_name, const std::string& output_path,
                             MessageSink& sink) {
  return IndexSource(Format::kSparse, progress, reference, input, input_name, output_path, sink);
}

IndexResult IndexCompressedFingerprint(std::atomic<std::int32_t>& progress, bool reference,
                                       ByteSource& input, const std::string& input_name,
                                       const std::string& output_path, MessageSink& sink) {
  return IndexSource(Format::kCompressed, progress, reference, input, input_name, output_path,
                     sink);
}

}  // namespace tavrin
