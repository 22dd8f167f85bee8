#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavrin {

std::string ErrnoText(int err) { return std::strerror(err); }

InputFile::~InputFile() { Close(); }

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
      if (errno == EINTR) continue;
      m_error = ErrnoText(errno);
      return -1;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(done);
}

InputFile::ReadAtResult InputFile::ReadAt(std::uint64_t offset, void* buffer,
                                          std::size_t n) const {
  auto* out = static_cast<char*>(buffer);
  ReadAtResult result;
  while (result.bytes < n) {
    ssize_t got = ::pread(m_fd, out + result.bytes, n - result.bytes,
                          static_cast<off_t>(offset + result.bytes));
    if (got < 0) {
      if (errno == EINTR) continue;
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

AtomicFileWriter::~AtomicFileWriter() { Abort(); }

bool AtomicFileWriter::Open(const std::string& path) {
  Abort();
  m_error.clear();
  m_failed = false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    m_error = "is a directory";
    return false;
  }
  m_path = path;
  m_temp_path = path + ".tmpXXXXXX";
  int fd = ::mkstemp(m_temp_path.data());
  if (fd < 0) {
    m_error = ErrnoText(errno);
    m_temp_path.clear();
    return false;
  }
  // mkstemp creates 0600; give the output the permissions an ordinary new file would get.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  m_fd = fd;
  return true;
}

bool AtomicFileWriter::Write(const void* data, std::size_t n) {
  if (m_fd < 0 || m_failed) return false;
  const auto* in = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t put = ::write(m_fd, in, n);
    if (put < 0) {
      if (errno == EINTR) continue;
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
  // fsync so that a rename never exposes a file whose data is not yet on disk.
  if (::fsync(m_fd) != 0 && errno != EINVAL && errno != EROFS) {
    m_error = ErrnoText(errno);
    Abort();
    return false;
  }
  if (::close(m_fd) != 0) {
    m_fd = -1;
    m_error = ErrnoText(errno);
    Abort();
    return false;
  }
  m_fd = -1;
  if (::rename(m_temp_path.c_str(), m_path.c_str()) != 0) {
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
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace tavrin
