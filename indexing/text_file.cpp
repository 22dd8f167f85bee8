#include "indexing/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/file_io.h"

namespace tavrin {

namespace {

constexpr std::size_t kReadBlock = std::size_t{1} << 20;

}  // namespace

struct TextFile::Gz {
  gzFile file = nullptr;
  ~Gz() {
    if (file != nullptr) gzclose(file);
  }
};

TextFile::TextFile() = default;
TextFile::~TextFile() = default;

Status TextFile::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::Error(ErrorKind::kIo, ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return Status::Error(ErrorKind::kIo, err != 0 ? ErrnoText(err) : "not a regular file");
  }
  m_length = static_cast<std::uint64_t>(st.st_size);
  m_gz = std::make_unique<Gz>();
  // zlib reads plain files through unchanged, so one path serves both.
  m_gz->file = gzdopen(fd, "rb");
  if (m_gz->file == nullptr) {
    ::close(fd);
    return Status::Error(ErrorKind::kOutOfMemory, "out of memory");
  }
  gzbuffer(m_gz->file, 1u << 18);
  m_buffer.resize(kReadBlock);
  return Status::Ok();
}

std::uint64_t TextFile::StoredBytesRead() const {
  if (!m_gz || m_gz->file == nullptr) return 0;
  const z_off_t offset = gzoffset(m_gz->file);
  return offset < 0 ? 0 : static_cast<std::uint64_t>(offset);
}

bool TextFile::Fill() {
  if (m_eof || !m_error.ok()) return false;
  // Keep the unfinished line at the front; grow when one line fills the whole buffer.
  if (m_pos > 0) {
    std::memmove(m_buffer.data(), m_buffer.data() + m_pos, m_end - m_pos);
    m_end -= m_pos;
    m_pos = 0;
  }
  if (m_end == m_buffer.size()) m_buffer.resize(m_buffer.size() * 2);
  const unsigned want =
      static_cast<unsigned>(std::min<std::size_t>(m_buffer.size() - m_end, 1u << 30));
  const int n = gzread(m_gz->file, m_buffer.data() + m_end, want);
  if (n < 0) {
    int code = 0;
    const char* text = gzerror(m_gz->file, &code);
    m_error = Status::Error(ErrorKind::kIo,
                            code == Z_ERRNO ? ErrnoText(errno) : std::string("gzip: ") + text);
    return false;
  }
  if (n == 0) {
    // A gzip stream cut short reads as an end with an error, not as a shorter file.
    int code = 0;
    const char* text = gzerror(m_gz->file, &code);
    if (code != Z_OK) {
      m_error = Status::Error(ErrorKind::kIo, std::string("gzip: ") + text);
      return false;
    }
    m_eof = true;
    return false;
  }
  m_end += static_cast<std::size_t>(n);
  return true;
}

bool TextFile::NextLine(std::string& line) {
  if (!m_gz) return false;
  for (;;) {
    const void* nl = std::memchr(m_buffer.data() + m_pos, '\n', m_end - m_pos);
    if (nl != nullptr) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(nl) - m_buffer.data());
      std::size_t stop = at;
      if (stop > m_pos && m_buffer[stop - 1] == '\r') --stop;
      line.assign(m_buffer.data() + m_pos, stop - m_pos);
      m_pos = at + 1;
      ++m_line;
      return true;
    }
    if (!Fill()) {
      if (!m_error.ok() || m_pos == m_end) return false;
      // The last line, without LF.
      std::size_t stop = m_end;
      if (m_buffer[stop - 1] == '\r') --stop;
      line.assign(m_buffer.data() + m_pos, stop - m_pos);
      m_pos = m_end;
      ++m_line;
      return true;
    }
  }
}

}  // namespace tavrin
