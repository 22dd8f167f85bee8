#include "sets/set_generation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string_view>

#include "library/library_file.h"
#include "library/names_sidecar.h"

namespace tavrin {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWorkSuffix = "writing";
// In the work folder: the file names of the set that the commit replaced, one a line.
constexpr char kReplacedList[] = "replaced";
constexpr std::string_view kNamesSuffix = ".names";

// Opens and flocks the folder `path`; the descriptor (closing it lets go), or -1 when it
// cannot be opened or, without `wait`, another holds it.
int LockFolder(const std::string& path, bool wait) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void Unlock(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool AllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "<base>.g<N>.<rest>": a file of generation N of the set named base.
struct GenerationName {
  bool ok = false;
  std::uint64_t number = 0;
  std::string rest;
};

GenerationName ParseGenerationName(const std::string& name, const std::string& base) {
  const std::string prefix = base + ".g";
  if (name.compare(0, prefix.size(), prefix) != 0) return {};
  const std::size_t dot = name.find('.', prefix.size());
  const std::string_view digits = std::string_view(name).substr(prefix.size(), dot - prefix.size());
  if (dot == std::string::npos || digits.size() > 18 || !AllDigits(digits)) return {};
  return {true, std::stoull(std::string(digits)), name.substr(dot + 1)};
}

// What a generation places beside the manifest: "NNNNN.spa", "NNNNN.ifp" and their names files.
bool IsPlacedRest(std::string_view rest) {
  if (rest.ends_with(kNamesSuffix)) rest.remove_suffix(kNamesSuffix.size());
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot < 5 || !AllDigits(rest.substr(0, dot))) return false;
  const std::string_view extension = rest.substr(dot + 1);
  return extension == "spa" || extension == "ifp";
}

// The file names that the manifest at `path` names (its shards and their names files). False
// when a manifest there does not read: nothing beside it is known to be free then.
bool NamedFiles(const std::string& path, std::set<std::string>* names) {
  if (!IsLibrarySetManifest(path)) return true;
  LibrarySet set;
  if (!ReadLibrarySetManifest(path, set).ok()) return false;
  for (const ShardInfo& shard : set.shards) {
    names->insert(shard.file);
    names->insert(NamesSidecarPath(shard.file));
  }
  return true;
}

// Removes a file of a replaced or abandoned set: a library file or a names file, never a file
// of the user's that a manifest happened to name.
void RemoveSetFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const bool names = std::string_view(path).ends_with(kNamesSuffix);
  if (names ? IsNamesFile(path) : !IsForeignFile(path)) ::unlink(path.c_str());
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Removes what killed runs on the set `base` left in `folder`: their work folders, the files
// their generations placed, and the files of a set that one of them replaced before it died.
// Nothing the manifest names, nothing of a run that still holds its work folder. The caller
// holds the folder's lock.
void RemoveKilledRuns(const std::string& folder, const std::string& base,
                      const std::string& manifest) {
  std::set<std::string> named;
  const bool known = NamedFiles(manifest, &named);
  const std::vector<std::string> entries = FolderEntries(folder);
  std::set<std::uint64_t> live;
  for (const std::string& name : entries) {
    const GenerationName generation = ParseGenerationName(name, base);
    if (!generation.ok || generation.rest != kWorkSuffix) continue;
    const std::string work = folder + "/" + name;
    int lock = LockFolder(work, false);
    if (lock < 0) {
      live.insert(generation.number);
      continue;
    }
    if (known) {
      std::ifstream replaced(work + "/" + kReplacedList);
      for (std::string file; std::getline(replaced, file);) {
        if (!file.empty() && file.find('/') == std::string::npos && !named.count(file)) {
          RemoveSetFile(folder + "/" + file);
        }
      }
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    Unlock(lock);
  }
  if (!known) return;
  for (const std::string& name : entries) {
    const GenerationName generation = ParseGenerationName(name, base);
    if (generation.ok && !live.count(generation.number) && IsPlacedRest(generation.rest) &&
        !named.count(name)) {
      RemoveSetFile(folder + "/" + name);
    }
  }
}

// Moves `from` to `to` unless something is at `to`.
bool MoveWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  // File systems without the flag (NFS among them) still link only to a free name.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

// Makes renames inside `folder` survive a power loss before the manifest's rename does.
void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string SetWorkFolderName(const std::string& set_path, std::uint64_t generation) {
  return fs::path(set_path).filename().string() + ".g" + std::to_string(generation) + "." +
         std::string(kWorkSuffix);
}

SetGeneration::~SetGeneration() {
  if (m_committed) {
    Finish();
  } else {
    Abandon();
  }
}

Status SetGeneration::Claim(const std::string& set_path) {
  const OutputResolution resolved = ResolveOutputPath(set_path);
  if (!resolved.ok) return Status::Error(ErrorKind::kIo, resolved.error);
  if (!resolved.target.IsFile()) {
    return Status::Error(ErrorKind::kIo,
                         "a set's manifest must be a file, with its shards in its folder");
  }
  m_manifest = resolved.target.path;
  const std::size_t slash = m_manifest.rfind('/');
  m_folder = slash == 0 ? "/" : m_manifest.substr(0, slash);
  m_base = m_manifest.substr(slash + 1);

  // Without the lock (a file system that has none) runs on one set at once may clash.
  int lock = LockFolder(m_folder, true);
  RemoveKilledRuns(m_folder, m_base, m_manifest);
  std::uint64_t highest = 0;
  for (const std::string& name : FolderEntries(m_folder)) {
    const GenerationName generation = ParseGenerationName(name, m_base);
    if (generation.ok) highest = std::max(highest, generation.number);
  }
  for (m_number = highest + 1;; ++m_number) {
    m_work = m_folder + "/" + SetWorkFolderName(m_base, m_number);
    if (::mkdir(m_work.c_str(), 0700) == 0) break;
    if (errno != EEXIST) {
      const int err = errno;
      m_work.clear();
      Unlock(lock);
      return Status::Error(ErrorKind::kIo,
                           "cannot make a work folder beside it: " + ErrnoText(err));
    }
  }
  m_work_lock = LockFolder(m_work, false);

  // What the new files look like: as the old set's, or else as the file at the manifest's path.
  auto look_of = [](const std::string& path) {
    Look look;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      look = {true, st.st_mode, st.st_uid, st.st_gid};
    }
    return look;
  };
  LibrarySet old;
  if (IsLibrarySetManifest(m_manifest) && ReadLibrarySetManifest(m_manifest, old).ok()) {
    for (const ShardInfo& shard : old.shards) {
      m_shard_look = look_of(shard.path);
      m_names_look = look_of(NamesSidecarPath(shard.path));
      if (m_shard_look.known) break;
    }
  }
  if (!m_shard_look.known) m_shard_look = look_of(m_manifest);
  if (!m_names_look.known) m_names_look = m_shard_look;
  Unlock(lock);
  return Status::Ok();
}

std::string SetGeneration::ShardFile(std::size_t index, std::uint32_t format) const {
  return ShardFileName(m_manifest, m_number, index, format);
}

Status SetGeneration::Place(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    const std::string from = m_work + "/" + file;
    const std::string to = m_folder + "/" + file;
    const Look& look = std::string_view(file).ends_with(kNamesSuffix) ? m_names_look : m_shard_look;
    if (look.known) {
      // Owner first: a change of owner clears the mode's special bits. Only a privileged
      // process may give a file away; anyone may pick one of their own groups.
      if (::chown(from.c_str(), look.owner, look.group) != 0) {
        (void)::chown(from.c_str(), static_cast<uid_t>(-1), look.group);
      }
      if (::chmod(from.c_str(), look.mode & 01777) != 0) {
        return Status::Error(
            ErrorKind::kIo,
            "cannot give " + file + " the mode of the set it replaces: " + ErrnoText(errno));
      }
    }
    if (!MoveWithoutReplacing(from, to)) {
      return Status::Error(ErrorKind::kIo,
                           "cannot put " + file + " beside the manifest: " + ErrnoText(errno));
    }
    m_placed.push_back(to);
  }
  SyncFolder(m_folder);
  return Status::Ok();
}

Status SetGeneration::Commit(AtomicFileWriter& manifest, const LibrarySet& set) {
  m_folder_lock = LockFolder(m_folder, true);
  std::set<std::string> replaced;
  NamedFiles(m_manifest, &replaced);
  m_replaced.assign(replaced.begin(), replaced.end());
  std::string list;
  for (const std::string& file : m_replaced) list += file + '\n';
  AtomicFileWriter replaced_list;
  if (!replaced_list.Open(m_work + "/" + kReplacedList) ||
      !replaced_list.Write(list.data(), list.size()) || !replaced_list.Commit() ||
      !manifest.Commit()) {
    const std::string error =
        replaced_list.Error().empty() ? manifest.Error() : replaced_list.Error();
    Unlock(m_folder_lock);
    return Status::Error(ErrorKind::kIo, error);
  }
  m_committed = true;
  for (const ShardInfo& shard : set.shards) {
    m_new.push_back(shard.file);
    m_new.push_back(NamesSidecarPath(shard.file));
  }
  return Status::Ok();
}

void SetGeneration::Finish() {
  if (m_work.empty()) return;
  const std::set<std::string> keep(m_new.begin(), m_new.end());
  for (const std::string& file : m_replaced) {
    if (!keep.count(file)) RemoveSetFile(m_folder + "/" + file);
  }
  std::error_code ec;
  fs::remove_all(m_work, ec);
  m_work.clear();
  m_placed.clear();
  Unlock(m_work_lock);
  Unlock(m_folder_lock);
}

void SetGeneration::Abandon() {
  for (const std::string& path : m_placed) ::unlink(path.c_str());
  m_placed.clear();
  if (!m_work.empty()) {
    std::error_code ec;
    fs::remove_all(m_work, ec);
    m_work.clear();
  }
  Unlock(m_work_lock);
  Unlock(m_folder_lock);
}

}  // namespace tavrin
