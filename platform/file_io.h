// File services of the core: reading with 64-bit positions, and writing an output file so
// that a failed run never damages an existing file (temporary file beside it, renamed into
// place only when every byte is written and flushed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/output_path.h"

namespace tavrin {

// A file opened for reading. Open() fails for a missing file, a directory, or no permission.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Returns false and sets Error() when the path cannot be opened as a regular file.
  bool Open(const std::string& path);
  bool IsOpen() const { return m_fd >= 0; }
  // Length in bytes at open time.
  std::uint64_t Length() const { return m_length; }
  // Reads up to n bytes at the current position; returns the bytes read (0 at end) or -1 on
  // an I/O error. Short reads are retried until n bytes or end of file.
  std::int64_t Read(void* buffer, std::size_t n);
  bool Seek(std::uint64_t position);
  struct ReadAtResult {
    std::uint64_t bytes = 0;  // bytes read; fewer than asked only at end of file or on error
    int error = 0;            // errno of a failed read, 0 when none
  };
  // Reads up to n bytes from `offset` without moving the position; several threads may
  // call it at once on one file. Short reads are retried until n bytes or end of file.
  ReadAtResult ReadAt(std::uint64_t offset, void* buffer, std::size_t n) const;
  void Close();
  const std::string& Error() const { return m_error; }

 private:
  int m_fd = -1;
  std::uint64_t m_length = 0;
  std::string m_error;
};

// Where written bytes go, front to back: a file, memory, or anything else that takes them.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Appends n bytes. False on an error, with the reason in Error(); a sink that failed once
  // keeps failing.
  virtual bool Write(const void* data, std::size_t n) = 0;
  virtual std::string Error() const = 0;
};

// Collects the bytes in memory.
class MemoryByteSink : public ByteSink {
 public:
  bool Write(const void* data, std::size_t n) override;
  std::string Error() const override { return {}; }
  const std::string& Bytes() const { return m_bytes; }

 private:
  std::string m_bytes;
};

// Writes an output so that a failed run never damages an existing file. The path is resolved
// first (platform/output_path.h): symbolic links are followed, so the link stays and its
// target gets the new contents.
//   A regular file (new or existing): bytes go to a temporary file beside the real target
//     (TemporaryNamePrefix), and Commit() flushes it and renames it over the target. A
//     replaced file keeps its permission bits (not set-user-ID or set-group-ID), and its owner
//     and group where the process may set them; a new file gets 0666 less the umask. A file
//     with other hard links is replaced under this name only: its other names keep the old
//     contents. Destroying an uncommitted writer removes the temporary file.
//   A character device, a FIFO or a descriptor of this process (/dev/stdout, /proc/self/fd/N):
//     written directly, front to back; nothing can be taken back there.
class AtomicFileWriter : public ByteSink {
 public:
  AtomicFileWriter() = default;
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // Resolves the path and creates the temporary file (or opens the stream). False (with
  // Error()) when the path cannot take an output (ResolveOutputPath) or the folder is not
  // writable.
  bool Open(const std::string& path);
  // False (with Error()) on any write error, disk full included; later writes are ignored.
  bool Write(const void* data, std::size_t n) override;
  // Flush, close and rename into place. False (with Error()) leaves `path` untouched.
  bool Commit();
  // Drop the temporary file; `path` stays untouched.
  void Abort();
  std::string Error() const override { return m_error; }
  // Where the bytes go, once Open() succeeded.
  const OutputTarget& Target() const { return m_target; }

 private:
  bool Streaming() const { return !m_target.IsFile(); }

  int m_fd = -1;
  OutputTarget m_target;
  std::string m_temp_path;
  std::string m_error;
  bool m_failed = false;
};

// True when both paths name the same existing file (same device and inode).
bool SameFile(const std::string& a, const std::string& b);

// strerror text for an errno value, e.g. "No space left on device".
std::string ErrnoText(int err);

}  // namespace tavrin
