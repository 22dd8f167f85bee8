#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/stop_signals.h"

namespace tavrin {

std::string ErrnoText(int err) {
  return std::strerror(err);
}

InputFile::~InputFile() {
  Close();
}

bool InputFile::Open(const std::string& path) {
  Close();
  m_error.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    m_error = ErrnoText(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    m_error = ErrnoText(errno);
    ::close(fd);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    m_error = "is a directory";
    ::close(fd);
    return false;
  }
  m_fd = fd;
  m_length = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  return true;
}

std::int64_t InputFile::Read(void* buffer, std::size_t n) {
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::read(m_fd, out + done, n - done);
    if (got < 0) {
      if (errno == EINTR && !StopSignalArrived()) continue;
      m_error = ErrnoText(errno);
      return -1;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(done);
}

InputFile::ReadAtResult InputFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t n) const {
  auto* out = static_cast<char*>(buffer);
  ReadAtResult result;
  while (result.bytes < n) {
    ssize_t got = ::pread(m_fd, out + result.bytes, n - result.bytes,
                          static_cast<off_t>(offset + result.bytes));
    if (got < 0) {
      if (errno == EINTR && !StopSignalArrived()) continue;
      result.error = errno;
      break;
    }
    if (got == 0) break;
    result.bytes += static_cast<std::uint64_t>(got);
  }
  return result;
}

bool InputFile::Seek(std::uint64_t position) {
  if (::lseek(m_fd, static_cast<off_t>(position), SEEK_SET) < 0) {
    m_error = ErrnoText(errno);
    return false;
  }
  return true;
}

void InputFile::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

bool MemoryByteSink::Write(const void* data, std::size_t n) {
  m_bytes.append(static_cast<const char*>(data), n);
  return true;
}

AtomicFileWriter::~AtomicFileWriter() {
  Abort();
}

namespace {

// Creates a new file `prefix` + six random characters with `mode` (less the umask), O_EXCL so
// that nothing already there is opened. The fd, or -1 with errno set.
int CreateTemporary(const std::string& prefix, mode_t mode, std::string& path) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = prefix;
    for (int i = 0; i < 6; ++i) path.push_back(kChars[random() % (sizeof kChars - 1)]);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

bool AtomicFileWriter::Open(const std::string& path) {
  Abort();
  m_error.clear();
  m_failed = false;
  const OutputResolution resolved = ResolveOutputPath(path);
  if (!resolved.ok) {
    m_error = resolved.error;
    return false;
  }
  m_target = resolved.target;
  int fd = -1;
  switch (m_target.kind) {
    case OutputKind::kDescriptor:
      // What was printed before comes first.
      if (m_target.descriptor == STDOUT_FILENO) std::fflush(stdout);
      fd = ::fcntl(m_target.descriptor, F_DUPFD_CLOEXEC, 0);
      break;
    case OutputKind::kStream:
      fd = ::open(m_target.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      break;
    case OutputKind::kRegularFile:
      // Private until Commit() gives it the mode of the file it replaces: that file may be
      // readable by its owner only.
      fd = CreateTemporary(TemporaryNamePrefix(m_target.path), 0600, m_temp_path);
      break;
    case OutputKind::kNewFile:
      fd = CreateTemporary(TemporaryNamePrefix(m_target.path), 0666, m_temp_path);
      break;
  }
  if (fd < 0) {
    m_error = ErrnoText(errno);
    m_temp_path.clear();
    return false;
  }
  m_fd = fd;
  return true;
}

bool AtomicFileWriter::Write(const void* data, std::size_t n) {
  if (m_fd < 0 || m_failed) return false;
  const auto* in = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t put = ::write(m_fd, in, n);
    if (put < 0) {
      if (errno == EINTR && !StopSignalArrived()) continue;
      m_error = ErrnoText(errno);
      m_failed = true;
      return false;
    }
    in += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

bool AtomicFileWriter::Commit() {
  if (m_fd < 0 || m_failed) {
    if (m_error.empty()) m_error = "file not open";
    Abort();
    return false;
  }
  if (Streaming()) {
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0 && errno != EINTR) {
      m_error = ErrnoText(errno);
      return false;
    }
    return true;
  }
  // fsync so that a rename never exposes a file whose data is not yet on disk.
  if (::fsync(m_fd) != 0 && errno != EINVAL && errno != EROFS) {
    m_error = ErrnoText(errno);
    Abort();
    return false;
  }
  if (m_target.kind == OutputKind::kRegularFile) {
    // The file as it is now, in case someone changed it meanwhile.
    struct stat now {};
    const struct stat* old = nullptr;
    if (::stat(m_target.path.c_str(), &now) == 0 && S_ISREG(now.st_mode)) old = &now;
    const uid_t owner = old != nullptr ? old->st_uid : m_target.owner;
    const gid_t group = old != nullptr ? old->st_gid : m_target.group;
    const mode_t mode = old != nullptr ? old->st_mode : m_target.mode;
    // Owner first: a change of owner clears the mode's special bits. Only a privileged
    // process may give a file away; anyone may pick one of their own groups.
    if (::fchown(m_fd, owner, group) != 0) (void)::fchown(m_fd, static_cast<uid_t>(-1), group);
    // Permission bits and the sticky bit; set-user-ID and set-group-ID are dropped, as the
    // kernel drops them when anyone rewrites a file.
    if (::fchmod(m_fd, mode & 01777) != 0) {
      m_error = ErrnoText(errno);
      Abort();
      return false;
    }
  }
  if (::close(m_fd) != 0) {
    m_fd = -1;
    m_error = ErrnoText(errno);
    Abort();
    return false;
  }
  m_fd = -1;
  if (::rename(m_temp_path.c_str(), m_target.path.c_str()) != 0) {
    m_error = ErrnoText(errno);
    Abort();
    return false;
  }
  m_temp_path.clear();
  return true;
}

void AtomicFileWriter::Abort() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  if (!m_temp_path.empty()) ::unlink(m_temp_path.c_str());
  m_temp_path.clear();
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace tavrin
