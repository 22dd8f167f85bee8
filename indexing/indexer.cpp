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

// Entries of a compound's fingerprint: its set-bit numbers (sparse) or its words (packed).
void FillSparse(const FpList& records, const std::vector<std::uint32_t>& order, bool reference,
                std::size_t dim, std::int32_t* mag, std::int32_t* matrix) {
  const std::size_t count = order.size();
  for (std::size_t j = 0; j < count; ++j) {
    const CFp& fp = records[order[j]];
    mag[j] = fp.m_nMag;
    std::size_t s = 0;
    for (int w = 0; w < FP_WORDS; ++w) {
      for (std::uint32_t bits = fp.m_words[w]; bits != 0; bits &= bits - 1) {
        const std::int32_t k = w * 32 + std::countr_zero(bits);
        matrix[reference ? s * count + j : j * dim + s] = k;
        ++s;
      }
    }
  }
}

void FillPacked(const FpList& records, const std::vector<std::uint32_t>& order, bool reference,
                std::int32_t* mag, std::int32_t* matrix) {
  const std::size_t count = order.size();
  for (std::size_t j = 0; j < count; ++j) {
    const CFp& fp = records[order[j]];
    mag[j] = fp.m_nMag;
    if (reference) {
      for (std::size_t w = 0; w < FP_WORDS; ++w) {
        matrix[w * count + j] = static_cast<std::int32_t>(fp.m_words[w]);
      }
    } else {
      std::memcpy(matrix + j * FP_WORDS, fp.m_words, sizeof fp.m_words);
    }
  }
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

  std::vector<std::uint32_t> order;
  try {
    order = OrderByMagnitude(read.records);
  } catch (const std::bad_alloc&) {
    sink.Message(output_path, kAllocationFailed);
    return result;
  }
  const std::uint64_t count = order.size();
  std::uint64_t dim = FP_WORDS;
  if (format == Format::kSparse) {
    dim = 0;
    if (count > 0) dim = static_cast<std::uint64_t>(read.records[order.back()].m_nMag);
  }
  const std::uint64_t file_bytes = FileBytes(count, dim);
  if (file_bytes > kMaxLibraryFileBytes) {
    sink.Message(output_path, "the library would be " + std::to_string(file_bytes) +
                                  " bytes, but a library file must stay below 4 GiB (" +
                                  std::to_string(kMaxLibraryFileBytes + 1) +
                                  " bytes). Split the Unity file and index the parts "
                                  "separately.");
    return result;
  }

  const auto mag = AllocateZeroedInt32(count);
  const auto matrix = AllocateZeroedInt32(count * dim);
  if (!mag || !matrix) {
    sink.Message(output_path, kAllocationFailed);
    sink.Message(output_path, "the library arrays need " +
                                  std::to_string(file_bytes - kHeaderBytes) + " bytes.");
    return result;
  }
  if (format == Format::kSparse) {
    FillSparse(read.records, order, reference, dim, mag.get(), matrix.get());
  } else {
    FillPacked(read.records, order, reference, mag.get(), matrix.get());
  }

  const std::uint32_t magic = format == Format::kSparse ? SPA_MAGIC : IFP_MAGIC;
  const auto n_count = static_cast<std::int32_t>(count);
  const auto n_dim = static_cast<std::int32_t>(dim);
  std::array<char, kHeaderBytes> header{};
  std::memcpy(header.data(), &magic, 4);
  header[4] = reference ? 1 : 0;
  std::memcpy(header.data() + 5, &n_count, 4);
  std::memcpy(header.data() + 9, &n_dim, 4);
  const bool written = out.Write(header.data(), header.size()) && out.Write(mag.get(), 4 * count) &&
                       out.Write(matrix.get(), 4 * count * dim) && out.Commit();
  if (!written) {
    sink.Message(output_path, "writing the library file failed (" + out.Error() +
                                  "); the file was left as it was.");
    return result;
  }
  result.ok = true;
  result.nCount = n_count;
  result.nDim = n_dim;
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
