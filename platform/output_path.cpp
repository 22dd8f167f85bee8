#include "platform/output_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tavrin {

namespace {

// As the kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;
constexpr std::size_t kTemporaryNameBytes = 64;

void SetIdentity(OutputTarget& target, const struct stat& st) {
  target.exists = true;
  target.device = st.st_dev;
  target.inode = st.st_ino;
  target.mode = st.st_mode;
  target.owner = st.st_uid;
  target.group = st.st_gid;
}

OutputResolution Refused(std::string error) {
  OutputResolution r;
  r.error = std::move(error);
  return r;
}

bool AllDigits(const std::string& s) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The folder that holds this process's descriptors, as realpath() spells it.
const std::string& OwnDescriptorFolder() {
  static const std::string folder = "/proc/" + std::to_string(::getpid()) + "/fd";
  return folder;
}

}  // namespace

OutputTarget DescriptorTarget(int descriptor) {
  OutputTarget target;
  target.kind = OutputKind::kDescriptor;
  target.descriptor = descriptor;
  struct stat st {};
  if (::fstat(descriptor, &st) == 0) SetIdentity(target, st);
  return target;
}

OutputResolution ResolveOutputPath(const std::string& path) {
  if (path.empty()) return Refused("no file name given");
  if (path.back() == '/') return Refused("names a folder, not a file");
  std::string current = path;
  for (int links = 0; links <= kMaxLinks; ++links) {
    const std::size_t slash = current.rfind('/');
    const std::string folder_given = slash == std::string::npos ? "."
                                     : slash == 0               ? "/"
                                                                : current.substr(0, slash);
    const std::string name = slash == std::string::npos ? current : current.substr(slash + 1);
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder_given.c_str(), nullptr),
                                                     &std::free);
    if (!real) {
      return Refused(std::strerror(errno));
    }
    const std::string folder = real.get();
    // /dev/stdout, /dev/fd/N and /proc/self/fd/N lead here: write to what the descriptor is
    // open on (a pipe, a terminal, or a file the shell opened), never rename over it.
    if (folder == OwnDescriptorFolder() && AllDigits(name)) {
      OutputResolution r;
      r.target = DescriptorTarget(std::atoi(name.c_str()));
      if (!r.target.exists) return Refused("descriptor " + name + " is not open");
      r.ok = true;
      return r;
    }
    const std::string full = folder == "/" ? "/" + name : folder + "/" + name;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) {
      if (errno != ENOENT) return Refused(std::strerror(errno));
      OutputResolution r;
      r.ok = true;
      r.target.kind = OutputKind::kNewFile;
      r.target.path = full;
      return r;
    }
    if (S_ISLNK(st.st_mode)) {
      std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      const ssize_t n = ::readlink(full.c_str(), link.data(), link.size());
      if (n < 0) return Refused(std::strerror(errno));
      if (static_cast<std::size_t>(n) >= link.size()) return Refused("a link changed while read");
      link.resize(static_cast<std::size_t>(n));
      if (link.empty()) return Refused("is an empty symbolic link");
      current = link.front() == '/' ? link : folder + "/" + link;
      if (current.back() == '/') return Refused("is a link to a folder");
      continue;
    }
    OutputResolution r;
    r.target.path = full;
    SetIdentity(r.target, st);
    if (S_ISREG(st.st_mode)) {
      r.target.kind = OutputKind::kRegularFile;
    } else if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
      r.target.kind = OutputKind::kStream;
    } else if (S_ISDIR(st.st_mode)) {
      return Refused("is a directory");
    } else if (S_ISBLK(st.st_mode)) {
      return Refused("is a block device; choose a file");
    } else {
      return Refused("is neither a file, a character device nor a FIFO");
    }
    r.ok = true;
    return r;
  }
  return Refused(std::strerror(ELOOP));
}

bool SameTarget(const OutputTarget& output, const OutputTarget& other) {
  if (output.exists && other.exists) {
    return output.device == other.device && output.inode == other.inode;
  }
  if (output.exists || other.exists) return false;
  return !output.path.empty() && output.path == other.path;
}

std::string TemporaryNamePrefix(const std::string& target_path) {
  const std::size_t slash = target_path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : target_path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target_path : target_path.substr(slash + 1);
  if (name.size() > kTemporaryNameBytes) {
    std::size_t cut = kTemporaryNameBytes;
    // Never end in the middle of a UTF-8 character.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return folder + name + ".tavrin-";
}

}  // namespace tavrin
