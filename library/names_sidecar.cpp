#include "library/names_sidecar.h"

#include <bit>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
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

FileDigest DigestFile(const std::string& path) {
  FileDigest out;
  InputFile file;
  if (!file.Open(path)) {
    out.status = Status::Error(ErrorKind::kIo, file.Error());
    return out;
  }
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  const auto buffer = std::make_unique<std::uint64_t[]>(kBlock / 8 + 1);
  std::uint64_t h = 0x243F6A8885A308D3ull;
  for (;;) {
    const std::int64_t n = file.Read(buffer.get(), kBlock);
    if (n < 0) {
      out.status = Status::Error(ErrorKind::kIo, file.Error());
      return out;
    }
    if (n == 0) break;
    const auto bytes = static_cast<std::size_t>(n);
    // A short last block: the bytes past it hash as zeros, and the length is mixed in below.
    std::memset(reinterpret_cast<char*>(buffer.get()) + bytes, 0, 8 - bytes % 8);
    for (std::size_t i = 0; i < (bytes + 7) / 8; ++i) h = Mix(h, buffer[i]);
    out.bytes += bytes;
    if (bytes < kBlock) break;
  }
  out.digest = Mix(h, out.bytes);
  return out;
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

}  // namespace tavrin
