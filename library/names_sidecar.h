// Compound names beside a library file: LIBRARY.names holds, for every library position (the
// compound order of the file, ascending magnitude), the compound's record number in the input
// that was indexed (0-based, in file order) and its name. The library file itself is unchanged.
//
// File: a first line "#tavrin-names 1 COUNT BYTES DIGEST" (the library's compound count, its
// size and a 64-bit digest of its bytes, in hex), then COUNT lines "RECORD<TAB>NAME", LF-ended.
// Names never hold a tab, CR or LF. The first line ties the names to one library file: a file
// indexed again without its names, or copied over, shows as not matching.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "library/fingerprint_library.h"
#include "platform/status.h"

namespace tavrin {

// Names of the compounds of one library, by library position.
struct CompoundNames {
  std::vector<std::uint64_t> records;
  std::vector<std::string> names;
};

// "LIBRARY.names".
std::string NamesSidecarPath(const std::string& library_path);

// 64-bit digest of a file's bytes (not cryptographic: it tells files apart). kIo on a read error.
struct FileDigest {
  Status status;
  std::uint64_t bytes = 0;
  std::uint64_t digest = 0;
};
FileDigest DigestFile(const std::string& path);

// The same digest of the bytes a loaded library was read from (header, MagArray, Matrix in the
// role's layout), computed from its arrays: what ties names to the library as it was loaded,
// whatever has happened to its file since.
FileDigest LoadedLibraryDigest(const FingerprintLibrary& lib, LibraryRole role);

// Writes LIBRARY.names for the library file as it is now on disk, atomically. Names are
// written with runs of tabs, CR and LF made one space. kIo when it cannot be written.
Status WriteNamesSidecar(const std::string& library_path, const CompoundNames& names);

// The same for names held elsewhere: entry(j) is library position j's record and name.
struct NameEntry {
  std::uint64_t record = 0;
  std::string_view name;
};
Status WriteNamesSidecar(const std::string& library_path, std::size_t count,
                         const std::function<NameEntry(std::size_t)>& entry);

struct NamesLoad {
  bool present = false;  // LIBRARY.names exists
  Status status;         // when present: ok, or why the names do not go with the library
  CompoundNames names;   // filled when present and ok
  FileDigest library;    // the library file's digest, when it was taken
};

// Reads LIBRARY.names and checks it against the library file (count, size and digest) and
// against `compound_count`, the count of the library as loaded. `known`: the library's digest
// from an earlier load, so that a library read again for its names is not read again whole.
NamesLoad LoadNamesSidecar(const std::string& library_path, std::int64_t compound_count,
                           const FileDigest* known = nullptr);

// Whether `path` is a names file (its first line is that of one), whatever library it is for.
bool IsNamesFile(const std::string& path);

// Whether a regular file is at `path` that is not empty and not a names file: something of the
// user's that writing names there would destroy.
bool IsForeignNamesFile(const std::string& path);

}  // namespace tavrin
