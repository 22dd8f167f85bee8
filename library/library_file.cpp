#include "library/library_file.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/file_io.h"
#include "platform/output_path.h"

namespace tavrin {

namespace {

constexpr std::size_t kKindOffset = 4;
constexpr std::size_t kCountOffset = 5;
constexpr std::size_t kDimOffset = 9;

void Put32(unsigned char* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint32_t Get32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

}  // namespace

std::array<unsigned char, kHeaderBytes> EncodeLibraryHeader(const LibraryFileHeader& header) {
  std::array<unsigned char, kHeaderBytes> bytes{};
  Put32(bytes.data(), header.nMagic);
  bytes[kKindOffset] = header.bReference;
  Put32(bytes.data() + kCountOffset, static_cast<std::uint32_t>(header.nCount));
  Put32(bytes.data() + kDimOffset, static_cast<std::uint32_t>(header.nDim));
  return bytes;
}

DecodedLibraryHeader DecodeLibraryHeader(std::span<const unsigned char> bytes) {
  DecodedLibraryHeader decoded;
  decoded.bytes = std::min<std::size_t>(bytes.size(), kHeaderBytes);
  // A short file's missing bytes read as 0, field by field.
  std::array<unsigned char, kHeaderBytes> padded{};
  std::copy_n(bytes.begin(), decoded.bytes, padded.begin());
  decoded.fields.nMagic = Get32(padded.data());
  decoded.fields.bReference = padded[kKindOffset];
  decoded.fields.nCount = static_cast<std::int32_t>(Get32(padded.data() + kCountOffset));
  decoded.fields.nDim = static_cast<std::int32_t>(Get32(padded.data() + kDimOffset));
  return decoded;
}

DecodedLibraryHeader ReadLibraryHeader(InputFile& file) {
  unsigned char bytes[kHeaderBytes] = {};
  const std::int64_t got = file.Read(bytes, sizeof bytes);
  return DecodeLibraryHeader(std::span(bytes, got < 0 ? 0 : static_cast<std::size_t>(got)));
}

bool ReadLibraryHeader(const std::string& path, LibraryHeader& header) {
  InputFile file;
  if (!NotARegularFile(path).empty() || !file.Open(path)) return false;
  const DecodedLibraryHeader decoded = ReadLibraryHeader(file);
  static_cast<LibraryFileHeader&>(header) = decoded.fields;
  header.file_length = file.Length();
  return decoded.Complete();
}

std::string NotARegularFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return "is a folder, not a file";
  if (S_ISFIFO(st.st_mode)) return "is a FIFO (a named pipe), not a file";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "is a device, not a file";
  return "is not a regular file";
}

bool IsForeignFile(const std::string& path) {
  const OutputResolution resolved = ResolveOutputPath(path);
  if (!resolved.ok || resolved.target.kind != OutputKind::kRegularFile) return false;
  InputFile file;
  if (!file.Open(resolved.target.path) || file.Length() == 0) return false;
  unsigned char magic[4] = {};
  if (file.Read(magic, sizeof magic) != static_cast<std::int64_t>(sizeof magic)) return true;
  const std::uint32_t value = std::uint32_t{magic[0]} | std::uint32_t{magic[1]} << 8 |
                              std::uint32_t{magic[2]} << 16 | std::uint32_t{magic[3]} << 24;
  return value != SPA_MAGIC && value != IFP_MAGIC;
}

}  // namespace tavrin
