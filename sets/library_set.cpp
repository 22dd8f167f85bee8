#include "sets/library_set.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "library/library_builder.h"
#include "library/library_content.h"
#include "library/library_file.h"
#include "library/loader.h"
#include "platform/file_io.h"
#include "sets/checksum.h"

namespace tavrin {

namespace {

// A manifest is a few lines per shard; anything far larger is not one.
constexpr std::uintmax_t kMaxManifestBytes = std::uintmax_t{64} << 20;

Status Bad(const std::string& text) {
  return Status::Error(ErrorKind::kBadInput, text);
}

// The folder of the file `path` leads to: when it is a symbolic link, its target's (the folder
// part is kept as given otherwise, so that shards are named as the user named the manifest).
std::string FolderOf(const std::string& path) {
  // As the kernel's own limit on links followed in one lookup.
  constexpr int kMaxLinks = 40;
  std::filesystem::path file(path);
  std::error_code ec;
  for (int links = 0; links < kMaxLinks && std::filesystem::is_symlink(file, ec); ++links) {
    const std::filesystem::path target = std::filesystem::read_symlink(file, ec);
    if (ec) break;
    file = target.is_absolute() ? target : file.parent_path() / target;
  }
  const std::filesystem::path parent = file.parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// A shard must be a file beside the manifest: no folder part, so a manifest cannot send the
// program to read files elsewhere.
bool PlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool ParseInt64(const std::string& text, std::int64_t* value) {
  if (text.empty() || text.size() > 19) return false;
  std::int64_t v = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  *value = v;
  return true;
}

bool ParseInt32(const std::string& text, std::int32_t* value) {
  std::int64_t v = 0;
  if (!ParseInt64(text, &v) || v > INT32_MAX) return false;
  *value = static_cast<std::int32_t>(v);
  return true;
}

}  // namespace

FingerprintLibrary LibrarySet::Shape() const {
  FingerprintLibrary lib;
  lib.nCount = static_cast<std::int32_t>(std::min<std::int64_t>(count, INT32_MAX));
  lib.nDim = dim;
  const bool reference = role == ROLE_REFERENCE;
  lib.nPaddedCount = reference ? PadTo16(lib.nCount) : lib.nCount;
  lib.nPaddedDim = reference ? dim : PadTo16(dim);
  lib.nFormat = static_cast<std::int32_t>(format);
  return lib;
}

bool IsLibrarySetManifest(const std::string& path) {
  InputFile file;
  if (!NotARegularFile(path).empty() || !file.Open(path)) return false;
  const std::size_t n = std::strlen(kSetManifestFirstLine);
  std::string start(n, '\0');
  return file.Read(start.data(), n) == static_cast<std::int64_t>(n) &&
         start == kSetManifestFirstLine;
}

Status ReadLibrarySetManifest(const std::string& path, LibrarySet& set) {
  set = LibrarySet{};
  set.path = path;
  set.manifest = true;
  if (const std::string why = NotARegularFile(path); !why.empty()) return Bad(why);
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return Status::Error(ErrorKind::kIo, "cannot read the manifest: " + ec.message());
  if (size > kMaxManifestBytes) return Bad("is too large to be a library set manifest");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error(ErrorKind::kIo, "cannot read the manifest");

  std::string line;
  int line_number = 0;
  bool has_format = false, has_role = false, has_count = false, has_shards = false;
  std::int64_t declared_shards = 0;
  const std::string folder = FolderOf(path);
  auto at = [&](const std::string& text) {
    return Bad("manifest line " + std::to_string(line_number) + ": " + text);
  };
  while (std::getline(in, line)) {
    ++line_number;
    if (line_number == 1) {
      if (line != kSetManifestFirstLine) {
        return Bad(std::string("is not a library set manifest (its first line must be \"") +
                   kSetManifestFirstLine + "\")");
      }
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string key;
    words >> key;
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(w);
    if (key == "format" && fields.size() == 1) {
      if (fields[0] == "spa") {
        set.format = SPA_MAGIC;
      } else if (fields[0] == "ifp") {
        set.format = IFP_MAGIC;
      } else {
        return at("unknown format \"" + fields[0] + "\" (spa or ifp)");
      }
      has_format = true;
    } else if (key == "role" && fields.size() == 1) {
      if (fields[0] == "reference") {
        set.role = ROLE_REFERENCE;
      } else if (fields[0] == "candidate") {
        set.role = ROLE_CANDIDATE;
      } else {
        return at("unknown role \"" + fields[0] + "\" (reference or candidate)");
      }
      has_role = true;
    } else if (key == "compounds" && fields.size() == 1) {
      if (!ParseInt64(fields[0], &set.count)) return at("bad compound count");
      has_count = true;
    } else if (key == "shards" && fields.size() == 1) {
      if (!ParseInt64(fields[0], &declared_shards)) return at("bad shard count");
      has_shards = true;
    } else if (key == "shard" && fields.size() == 6) {
      ShardInfo shard;
      shard.file = fields[0];
      if (!PlainFileName(shard.file)) {
        return at("shard \"" + shard.file + "\" must be a file name beside the manifest");
      }
      shard.path = folder + "/" + shard.file;
      if (!ParseInt32(fields[1], &shard.count) || !ParseInt32(fields[2], &shard.dim) ||
          !ParseInt32(fields[3], &shard.min_magnitude) ||
          !ParseInt32(fields[4], &shard.max_magnitude)) {
        return at("bad numbers for shard " + shard.file);
      }
      if (!ParseChecksum(fields[5], &shard.checksum)) {
        return at("bad checksum for shard " + shard.file + " (xxh3-64: and 16 hex digits)");
      }
      shard.has_checksum = true;
      if (shard.max_magnitude > FP_BITS || shard.min_magnitude > shard.max_magnitude) {
        return at("impossible magnitudes for shard " + shard.file);
      }
      shard.first = set.shards.empty() ? 0 : set.shards.back().first + set.shards.back().count;
      if (!set.shards.empty() && shard.count > 0) {
        // Library order across shards: magnitudes never fall from one shard to the next.
        for (auto it = set.shards.rbegin(); it != set.shards.rend(); ++it) {
          if (it->count == 0) continue;
          if (it->max_magnitude > shard.min_magnitude) {
            return at("shard " + shard.file + " starts below the magnitudes of " + it->file +
                      ": the shards are not in library order");
          }
          break;
        }
      }
      set.dim = std::max(set.dim, shard.dim);
      set.shards.push_back(std::move(shard));
    } else {
      return at("not understood: \"" + line + "\"");
    }
  }
  if (!has_format || !has_role || !has_count || !has_shards) {
    return Bad("the manifest lacks its format, role, compounds or shards line");
  }
  if (declared_shards != static_cast<std::int64_t>(set.shards.size()) || set.shards.empty()) {
    return Bad("the manifest announces " + std::to_string(declared_shards) + " shards but lists " +
               std::to_string(set.shards.size()));
  }
  const std::int64_t sum = set.shards.back().first + set.shards.back().count;
  if (sum != set.count) {
    return Bad("the shards hold " + std::to_string(sum) + " compounds, the manifest says " +
               std::to_string(set.count));
  }
  if (set.format == IFP_MAGIC) {
    for (const ShardInfo& s : set.shards) {
      if (s.dim != FP_WORDS) return Bad("shard " + s.file + " of an ifp set must have nDim 31");
    }
  }
  return Status::Ok();
}

std::string FormatLibrarySetManifest(const LibrarySet& set) {
  std::ostringstream out;
  out << kSetManifestFirstLine << '\n';
  out << "format " << FormatName(set.format) << '\n';
  out << "role " << (set.role == ROLE_REFERENCE ? "reference" : "candidate") << '\n';
  out << "compounds " << set.count << '\n';
  out << "shards " << set.shards.size() << '\n';
  out << "# file compounds nDim lowest-magnitude highest-magnitude checksum\n";
  for (const ShardInfo& s : set.shards) {
    out << "shard " << s.file << ' ' << s.count << ' ' << s.dim << ' ' << s.min_magnitude << ' '
        << s.max_magnitude << ' ' << FormatChecksum(s.checksum) << '\n';
  }
  return out.str();
}

Status WriteLibrarySetManifest(const std::string& path, const LibrarySet& set) {
  const std::string text = FormatLibrarySetManifest(set);
  AtomicFileWriter writer;
  if (!writer.Open(path) || !writer.Write(text.data(), text.size()) || !writer.Commit()) {
    return Status::Error(ErrorKind::kIo, "cannot write the manifest: " + writer.Error());
  }
  return Status::Ok();
}

Status OpenLibrarySet(const std::string& path, LibrarySet& set) {
  if (const std::string why = NotARegularFile(path); !why.empty()) return Bad(why);
  if (IsLibrarySetManifest(path)) return ReadLibrarySetManifest(path, set);
  set = LibrarySet{};
  set.path = path;
  LibraryHeader header;
  ReadLibraryHeader(path, header);
  set.format = header.nMagic;
  set.role = header.bReference == 1 ? ROLE_REFERENCE : ROLE_CANDIDATE;
  ShardInfo shard;
  shard.file = path;
  shard.path = path;
  shard.count = std::max(header.nCount, 0);
  shard.dim = std::max(header.nDim, 0);
  shard.max_magnitude = FP_BITS;  // unknown until loaded: never a reason to skip it
  set.count = shard.count;
  set.dim = shard.dim;
  set.shards.push_back(shard);
  return Status::Ok();
}

std::string ShardFileName(const std::string& set_path, std::size_t index, std::uint32_t format) {
  char number[32];
  std::snprintf(number, sizeof number, ".%05zu.", index);
  return std::filesystem::path(set_path).filename().string() + number + FormatName(format);
}

std::string ShardFileName(const std::string& set_path, std::uint64_t generation, std::size_t index,
                          std::uint32_t format) {
  char number[48];
  std::snprintf(number, sizeof number, ".g%" PRIu64 ".%05zu.", generation, index);
  return std::filesystem::path(set_path).filename().string() + number + FormatName(format);
}

std::string FormatChecksum(std::uint64_t checksum) {
  char text[32];
  std::snprintf(text, sizeof text, "xxh3-64:%016" PRIx64, checksum);
  return text;
}

bool ParseChecksum(const std::string& text, std::uint64_t* checksum) {
  constexpr std::string_view kPrefix = "xxh3-64:";
  if (text.size() != kPrefix.size() + 16 || text.compare(0, kPrefix.size(), kPrefix) != 0) {
    return false;
  }
  std::uint64_t v = 0;
  for (std::size_t i = kPrefix.size(); i < text.size(); ++i) {
    const char ch = text[i];
    int digit;
    if (ch >= '0' && ch <= '9') {
      digit = ch - '0';
    } else if (ch >= 'a' && ch <= 'f') {
      digit = ch - 'a' + 10;
    } else {
      return false;
    }
    v = v << 4 | static_cast<std::uint64_t>(digit);
  }
  *checksum = v;
  return true;
}

std::uint64_t LibraryFileChecksum(const FingerprintLibrary& lib, LibraryRole role) {
  Checksum hash;
  const auto header = EncodeLibraryHeader(
      {static_cast<std::uint32_t>(lib.nFormat),
       static_cast<std::uint8_t>(role == ROLE_REFERENCE ? 1 : 0), lib.nCount, lib.nDim});
  hash.Add(header.data(), header.size());
  const auto count = static_cast<std::size_t>(lib.nCount);
  const auto dim = static_cast<std::size_t>(lib.nDim);
  hash.Add(lib.pMagArray.get(), 4 * count);
  const std::int32_t* matrix = lib.pMatrix.get();
  if (role == ROLE_REFERENCE) {
    const auto stride = static_cast<std::size_t>(lib.nPaddedCount);
    for (std::size_t w = 0; w < dim && count > 0; ++w) hash.Add(matrix + w * stride, 4 * count);
  } else {
    const auto stride = static_cast<std::size_t>(lib.nPaddedDim);
    if (stride == dim) {
      hash.Add(matrix, 4 * count * dim);
    } else {
      for (std::size_t i = 0; i < count && dim > 0; ++i) hash.Add(matrix + i * stride, 4 * dim);
    }
  }
  return hash.Value();
}

Status FileChecksum(const std::string& path, std::uint64_t* checksum) {
  InputFile file;
  if (!file.Open(path)) return Status::Error(ErrorKind::kIo, "cannot open: " + file.Error());
  Checksum hash;
  std::vector<char> buffer(std::size_t{4} << 20);
  for (;;) {
    const std::int64_t got = file.Read(buffer.data(), buffer.size());
    if (got < 0) return Status::Error(ErrorKind::kIo, "cannot read: " + file.Error());
    if (got == 0) break;
    hash.Add(buffer.data(), static_cast<std::size_t>(got));
  }
  *checksum = hash.Value();
  return Status::Ok();
}

Status LoadLibrarySetShards(const LibrarySet& set, std::size_t first, std::size_t last,
                            std::uint32_t format, LibraryRole role, FingerprintLibrary& lib,
                            MessageSink& sink, int threads) {
  lib = FingerprintLibrary{};
  std::int64_t total = 0;
  std::int32_t dim = 0;
  for (std::size_t s = first; s < last; ++s) {
    total += set.shards[s].count;
    dim = std::max(dim, set.shards[s].dim);
  }
  // Every failure is told to the sink, naming the file; the status carries the same text.
  auto fail = [&sink](ErrorKind kind, const std::string& file, const std::string& text) {
    sink.Message(file, text);
    return Status::Error(kind, text);
  };
  if (total > INT32_MAX) {
    return fail(ErrorKind::kInvalidArgument, set.path,
                "more than 2147483647 compounds at once: comparisons number compounds with "
                "32-bit indices");
  }
  const bool reference = role == ROLE_REFERENCE;
  const auto n = static_cast<std::int32_t>(total);
  FingerprintLibrary whole;
  whole.nCount = n;
  whole.nDim = dim;
  whole.nPaddedCount = reference ? PadTo16(n) : n;
  whole.nPaddedDim = reference ? dim : PadTo16(dim);
  const bool single = last - first == 1;
  if (!single) {
    whole.pMagArray = AllocateZeroedInt32(static_cast<std::size_t>(whole.nPaddedCount));
    whole.pMatrix = AllocateZeroedInt32(whole.MatrixEntries());
    if (!whole.pMagArray || !whole.pMatrix) {
      return fail(ErrorKind::kOutOfMemory, set.path, "Memory Allocation Failed!\n");
    }
  }
  LoadOptions options;
  options.threads = threads;
  std::size_t at = 0;  // first compound of the shard in `whole`
  for (std::size_t s = first; s < last; ++s) {
    const ShardInfo& info = set.shards[s];
    FingerprintLibrary shard;
    const LoadOutcome outcome =
        LoadFingerprintLibrary(info.path, format, role, shard, sink, options);
    if (outcome != LoadOutcome::kLoaded) {
      return Status::Error(outcome == LoadOutcome::kAllocationFailed ? ErrorKind::kOutOfMemory
                                                                     : ErrorKind::kBadInput,
                           "the library did not load");
    }
    if (set.manifest) {
      const std::int32_t low = shard.nCount > 0 ? shard.pMagArray[0] : info.min_magnitude;
      const std::int32_t high =
          shard.nCount > 0 ? shard.pMagArray[shard.nCount - 1] : info.max_magnitude;
      if (shard.nCount != info.count || shard.nDim != info.dim || low != info.min_magnitude ||
          high != info.max_magnitude) {
        return fail(ErrorKind::kBadInput, info.path,
                    "does not match its manifest " + set.path + ": it holds " +
                        std::to_string(shard.nCount) + " compounds of " +
                        std::to_string(shard.nDim) + " entries, magnitudes " + std::to_string(low) +
                        " to " + std::to_string(high) + "; the manifest says " +
                        std::to_string(info.count) + " of " + std::to_string(info.dim) + ", " +
                        std::to_string(info.min_magnitude) + " to " +
                        std::to_string(info.max_magnitude));
      }
      const std::uint64_t checksum = LibraryFileChecksum(shard, role);
      if (info.has_checksum && checksum != info.checksum) {
        return fail(ErrorKind::kBadInput, info.path,
                    "its checksum is " + FormatChecksum(checksum) + ", but the manifest " +
                        set.path + " says " + FormatChecksum(info.checksum) +
                        ": the file changed since the set was written");
      }
    }
    if (single) {
      lib = std::move(shard);
      return Status::Ok();
    }
    const auto count = static_cast<std::size_t>(shard.nCount);
    std::copy_n(shard.pMagArray.get(), count, whole.pMagArray.get() + at);
    if (reference) {
      const auto wide = static_cast<std::size_t>(whole.nPaddedCount);
      const auto narrow = static_cast<std::size_t>(shard.nPaddedCount);
      for (std::size_t w = 0; w < static_cast<std::size_t>(shard.nDim); ++w) {
        std::copy_n(shard.pMatrix.get() + w * narrow, count, whole.pMatrix.get() + w * wide + at);
      }
    } else {
      const auto wide = static_cast<std::size_t>(whole.nPaddedDim);
      const auto narrow = static_cast<std::size_t>(shard.nPaddedDim);
      const auto words = static_cast<std::size_t>(shard.nDim);
      for (std::size_t i = 0; i < count; ++i) {
        std::copy_n(shard.pMatrix.get() + i * narrow, words, whole.pMatrix.get() + (at + i) * wide);
      }
    }
    at += count;
  }
  whole.nFormat = static_cast<std::int32_t>(format);
  lib = std::move(whole);
  return Status::Ok();
}

Status LoadLibrarySetShardsAs(const LibrarySet& set, std::size_t first, std::size_t last,
                              std::uint32_t format, LibraryRole role, FingerprintLibrary& lib,
                              MessageSink& sink, int threads) {
  if (set.role == role)
    return LoadLibrarySetShards(set, first, last, format, role, lib, sink, threads);
  FingerprintLibrary loaded;
  if (Status status =
          LoadLibrarySetShards(set, first, last, format, set.role, loaded, sink, threads);
      !status.ok()) {
    return status;
  }
  LibraryBuildResult turned = TransposeLibrary(loaded, set.role);
  if (!turned.status.ok()) {
    sink.Message(set.path, std::string("cannot lay the library out as a ") +
                               (role == ROLE_REFERENCE ? "reference" : "candidate") + ": " +
                               turned.status.message);
    return turned.status;
  }
  lib = std::move(turned.library);
  return Status::Ok();
}

Status LibrarySetContentHash(const LibrarySet& set, std::uint32_t format, LibraryRole role,
                             MessageSink& sink, std::uint64_t* hash) {
  std::uint64_t compounds = 0;
  for (std::size_t s = 0; s < set.shards.size(); ++s) {
    FingerprintLibrary shard;
    const Status loaded = LoadLibrarySetShards(set, s, s + 1, format, role, shard, sink);
    if (!loaded.ok()) return loaded;
    compounds += CheckLibraryContent(shard, role, 0, set.shards[s].first).compounds;
  }
  *hash = LibraryHash(set.count, format, compounds);
  return Status::Ok();
}

LoadOutcome LoadLibraryOrSet(const std::string& path, std::uint32_t magic, LibraryRole role,
                             FingerprintLibrary& lib, MessageSink& sink) {
  if (!IsLibrarySetManifest(path)) return LoadFingerprintLibrary(path, magic, role, lib, sink);
  LibrarySet set;
  Status status = ReadLibrarySetManifest(path, set);
  if (status.ok() && set.format != magic) {
    status = Bad(std::string("is a set of ") + FormatName(set.format) + " libraries, not " +
                 FormatName(magic));
  } else if (status.ok() && set.role != role) {
    status = Bad(std::string("is a set of ") +
                 (set.role == ROLE_REFERENCE ? "reference" : "candidate") + " libraries");
  }
  if (!status.ok()) {
    sink.Message(path, status.message);
    return LoadOutcome::kRejected;
  }
  FingerprintLibrary whole;
  status = LoadLibrarySetShards(set, 0, set.shards.size(), magic, role, whole, sink);
  if (!status.ok()) {
    return status.kind == ErrorKind::kOutOfMemory ? LoadOutcome::kAllocationFailed
                                                  : LoadOutcome::kRejected;
  }
  lib = std::move(whole);
  return LoadOutcome::kLoaded;
}

}  // namespace tavrin
