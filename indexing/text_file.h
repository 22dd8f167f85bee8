// A text file read line by line, plain or gzip-compressed (told by its first bytes, not its
// name): molecule files and FPS files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/status.h"

namespace tavrin {

class TextFile {
 public:
  TextFile();
  ~TextFile();
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;

  // kIo with the system's reason when the path cannot be opened as a regular file.
  Status Open(const std::string& path);
  // The next line without its LF (nor a CR before it). False at the end, or on a read error
  // (then Error() is set). Lines may have any length.
  bool NextLine(std::string& line);
  const Status& Error() const { return m_error; }
  std::uint64_t LineNumber() const { return m_line; }  // 1-based number of the last line
  std::uint64_t StoredLength() const { return m_length; }
  std::uint64_t StoredBytesRead() const;  // compressed bytes consumed so far

 private:
  bool Fill();

  struct Gz;
  std::unique_ptr<Gz> m_gz;
  std::string m_buffer;
  std::size_t m_pos = 0;
  std::size_t m_end = 0;
  bool m_eof = false;
  std::uint64_t m_line = 0;
  std::uint64_t m_length = 0;
  Status m_error;
};

}  // namespace tavrin
