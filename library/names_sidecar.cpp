#include "library/names_sidecar.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "library/library_file.h"
#include "platform/file_io.h"

namespace tavrin {

namespace {

constexpr char kMagicLine[] = "#tavrin-names 1";

std::uint64_t Mix(std::uint64_t h, std::uint64_t word) {
  h ^= word * 0x9E3779B97F4A7C15ull;
  return std::rotl(h, 29) * 0xBF58476D1CE4E5B9ull;
}

// Appends `name` with tabs, CR and LF (which would break the line format) as spaces, runs
// of them made one.
void AppendClean(std::string& out, std::string_view name) {
  bool space = false;
  for (const char c : name) {
    if (c == '\t' || c == '\r' || c == '\n') {
      space = true;
      continue;
    }
    if (space && !out.empty() && out.back() != ' ' && out.back() != '\t') out += ' ';
    space = false;
    out += c;
  }
}

std::string Header(std::uint64_t count, const FileDigest& digest) {
  char line[128];
  std::snprintf(line, sizeof line, "%s %" PRIu64 " %" PRIu64 " %016" PRIx64 "\n", kMagicLine, count,
                digest.bytes, digest.digest);
  return line;
}

}  // namespace

std::string NamesSidecarPath(const std::string& library_path) {
  return library_path + ".names";
}

namespace {

// The digest of a byte stream: its 8-byte little-endian words mixed in order, a short last
// word padded with zeros, then the length.
class DigestStream {
 public:
  void Add(const void* data, std::size_t n) {
    const auto* in = static_cast<const unsigned char*>(data);
    m_bytes += n;
    while (n > 0 && m_pending > 0) {
      m_word[m_pending++] = *in++;
      --n;
      if (m_pending == 8) Flush();
    }
    for (; n >= 8; in += 8, n -= 8) {
      std::uint64_t word;
      std::memcpy(&word, in, 8);
      m_h = Mix(m_h, word);
    }
    while (n > 0) {
      m_word[m_pending++] = *in++;
      --n;
    }
  }
  FileDigest Finish() {
    if (m_pending > 0) {
      std::memset(m_word + m_pending, 0, 8 - m_pending);
      Flush();
    }
    FileDigest out;
    out.bytes = m_bytes;
    out.digest = Mix(m_h, m_bytes);
    return out;
  }

 private:
  void Flush() {
    std::uint64_t word;
    std::memcpy(&word, m_word, 8);
    m_h = Mix(m_h, word);
    m_pending = 0;
  }
  std::uint64_t m_h = 0x243F6A8885A308D3ull;
  std::uint64_t m_bytes = 0;
  unsigned char m_word[8] = {};
  std::size_t m_pending = 0;
};

}  // namespace

FileDigest DigestFile(const std::string& path) {
  InputFile file;
  if (!file.Open(path)) {
    FileDigest out;
    out.status = Status::Error(ErrorKind::kIo, file.Error());
    return out;
  }
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  const auto buffer = std::make_unique<char[]>(kBlock);
  DigestStream stream;
  for (;;) {
    const std::int64_t n = file.Read(buffer.get(), kBlock);
    if (n < 0) {
      FileDigest out;
      out.status = Status::Error(ErrorKind::kIo, file.Error());
      return out;
    }
    if (n == 0) break;
    stream.Add(buffer.get(), static_cast<std::size_t>(n));
  }
  return stream.Finish();
}

FileDigest LoadedLibraryDigest(const FingerprintLibrary& lib, LibraryRole role) {
  DigestStream stream;
  const auto header = EncodeLibraryHeader(
      {static_cast<std::uint32_t>(lib.nFormat),
       static_cast<std::uint8_t>(role == ROLE_REFERENCE ? 1 : 0), lib.nCount, lib.nDim});
  stream.Add(header.data(), header.size());
  const auto count = static_cast<std::size_t>(std::max(lib.nCount, 0));
  const auto dim = static_cast<std::size_t>(std::max(lib.nDim, 0));
  if (count > 0) stream.Add(lib.pMagArray.get(), 4 * count);
  const std::int32_t* matrix = lib.pMatrix.get();
  if (role == ROLE_REFERENCE) {
    const auto stride = static_cast<std::size_t>(lib.nPaddedCount);
    for (std::size_t w = 0; w < dim && count > 0; ++w) stream.Add(matrix + w * stride, 4 * count);
  } else {
    const auto stride = static_cast<std::size_t>(lib.nPaddedDim);
    for (std::size_t i = 0; i < count && dim > 0; ++i) stream.Add(matrix + i * stride, 4 * dim);
  }
  return stream.Finish();
}

Status WriteNamesSidecar(const std::string& library_path, const CompoundNames& names) {
  return WriteNamesSidecar(library_path, names.records.size(), [&](std::size_t j) -> NameEntry {
    return {names.records[j], j < names.names.size() ? std::string_view(names.names[j]) : ""};
  });
}

Status WriteNamesSidecar(const std::string& library_path, std::size_t count,
                         const std::function<NameEntry(std::size_t)>& entry) {
  const std::string path = NamesSidecarPath(library_path);
  const FileDigest digest = DigestFile(library_path);
  if (!digest.status.ok()) return digest.status;
  AtomicFileWriter out;
  if (!out.Open(path)) return Status::Error(ErrorKind::kIo, out.Error());
  std::string chunk = Header(count, digest);
  for (std::size_t i = 0; i < count; ++i) {
    const NameEntry e = entry(i);
    chunk += std::to_string(e.record);
    chunk += '\t';
    AppendClean(chunk, e.name);
    chunk += '\n';
    if (chunk.size() >= (1u << 16)) {
      if (!out.Write(chunk.data(), chunk.size())) break;
      chunk.clear();
    }
  }
  if (!out.Write(chunk.data(), chunk.size()) || !out.Commit()) {
    return Status::Error(ErrorKind::kIo, out.Error());
  }
  return Status::Ok();
}

NamesLoad LoadNamesSidecar(const std::string& library_path, std::int64_t compound_count,
                           const FileDigest* known) {
  NamesLoad load;
  const std::string path = NamesSidecarPath(library_path);
  // A FIFO here would hold a comparison until a writer came.
  if (const std::string why = NotARegularFile(path); !why.empty()) {
    load.present = true;
    load.status = Status::Error(ErrorKind::kBadInput, why);
    return load;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return load;
  load.present = true;
  const auto bad = [&](const std::string& why) {
    load.status = Status::Error(ErrorKind::kBadInput, why);
    load.names = {};
    return load;
  };
  std::string line;
  if (!std::getline(in, line) || line.compare(0, sizeof kMagicLine - 1, kMagicLine) != 0) {
    return bad("is not a names file of tavrin (its first line should start \"" +
               std::string(kMagicLine) + "\")");
  }
  unsigned long long count = 0, bytes = 0, digest = 0;
  if (std::sscanf(line.c_str() + sizeof kMagicLine - 1, " %llu %llu %llx", &count, &bytes,
                  &digest) != 3) {
    return bad("its first line is damaged");
  }
  load.library = known != nullptr ? *known : DigestFile(library_path);
  const FileDigest& actual = load.library;
  if (!actual.status.ok()) return bad("cannot read " + library_path + ": " + actual.status.message);
  if (count != static_cast<unsigned long long>(compound_count) || bytes != actual.bytes ||
      digest != actual.digest) {
    return bad("does not go with " + library_path +
               " (the library was written again since the names were); index the input again "
               "to have names");
  }
  load.names.records.reserve(count);
  load.names.names.reserve(count);
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    std::uint64_t record = 0;
    const auto parsed =
        std::from_chars(line.data(), line.data() + (tab == std::string::npos ? 0 : tab), record);
    if (tab == std::string::npos || parsed.ec != std::errc() || parsed.ptr != line.data() + tab) {
      return bad("line " + std::to_string(load.names.records.size() + 2) +
                 " is not RECORD<TAB>NAME");
    }
    load.names.records.push_back(record);
    load.names.names.push_back(line.substr(tab + 1));
  }
  if (load.names.records.size() != count) {
    return bad("holds " + std::to_string(load.names.records.size()) + " names for " +
               std::to_string(count) + " compounds");
  }
  return load;
}

bool IsNamesFile(const std::string& path) {
  if (!NotARegularFile(path).empty()) return false;
  std::ifstream in(path, std::ios::binary);
  char start[sizeof kMagicLine - 1];
  return in.read(start, sizeof start) && std::memcmp(start, kMagicLine, sizeof start) == 0;
}

bool IsForeignNamesFile(const std::string& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::is_regular_file(status)) return false;
  return std::filesystem::file_size(path, error) > 0 && !error && !IsNamesFile(path);
}

}  // namespace tavrin
