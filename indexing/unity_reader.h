// Reader of Unity fingerprint text: raw bytes, LF the only line end (CR is an ordinary
// character). A bit line has at least 2 characters, all '0' or '1'; every other line (empty,
// one character, anything else, NUL included) is a separator. A record is a maximal run of
// bit lines; its bit string is their concatenation, character k being bit k, and only
// characters 0..991 count (missing ones are 0). A record still open at the end of the input
// is kept, and a last line without LF is a line like any other. Lines may have any length.
//
// Each record is packed into 31 words as it closes; no text is kept.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "indexing/fingerprint_records.h"
#include "indexing/line_scan.h"
#include "library/library_format.h"
#include "platform/file_io.h"

namespace tavrin {

// Bytes read front to back: a file, or anything that can stream (a generated input).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Bytes expected in all; used for progress only, 0 when unknown.
  virtual std::uint64_t Length() const = 0;
  // Reads up to n bytes into `buffer`; returns the count (0 at the end) or -1 on error.
  virtual std::int64_t Read(char* buffer, std::size_t n) = 0;
  // Why the last Read failed.
  virtual std::string Error() const = 0;
};

// An opened InputFile, read from its start. A file that ends before the length
// it had when opened (truncated by someone else meanwhile) is a read error, not a shorter
// input: indexing half a file without a word would lose compounds silently.
class FileByteSource : public ByteSource {
 public:
  explicit FileByteSource(InputFile& file) : m_file(file) {}
  std::uint64_t Length() const override { return m_file.Length(); }
  std::int64_t Read(char* buffer, std::size_t n) override;
  std::string Error() const override { return m_error.empty() ? m_file.Error() : m_error; }

 private:
  InputFile& m_file;
  std::uint64_t m_read = 0;
  std::string m_error;
};

// Bytes held by the caller, who keeps them alive while the source is read.
class MemoryByteSource : public ByteSource {
 public:
  explicit MemoryByteSource(std::string_view bytes) : m_bytes(bytes) {}
  std::uint64_t Length() const override { return m_bytes.size(); }
  std::int64_t Read(char* buffer, std::size_t n) override;
  std::string Error() const override { return {}; }

 private:
  std::string_view m_bytes;
  std::size_t m_pos = 0;
};

struct UnityReadOptions {
  // Default: the fastest this CPU runs. A kernel this CPU cannot run falls back to the
  // portable one.
  std::optional<LineKernel> kernel;
  std::size_t block_bytes = std::size_t{1} << 20;
  // Reading stops once this many records are closed and one more is found.
  std::uint64_t max_records = INT32_MAX;
  // Keep each record's name: the last non-blank separator line before its first bit line.
  bool keep_names = false;
  // When set, gets the bytes read so far after every block: the only progress there is for
  // an input of unknown length (a pipe).
  std::atomic<std::uint64_t>* bytes_read = nullptr;
  // Polled before every block: once set, reading stops and the result says it was cancelled.
  const std::atomic<bool>* cancel = nullptr;
};

// Record names, one after another: name i is text[ends[i - 1], ends[i]) (ends[-1] = 0).
// Names are at most kMaxNameBytes long, without leading or trailing whitespace.
struct RecordNames {
  std::string text;
  std::vector<std::uint64_t> ends;
  std::string_view operator[](std::size_t i) const {
    const std::uint64_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(begin, ends[i] - begin);
  }
};
inline constexpr std::size_t kMaxNameBytes = 4096;

// Records whose bit string is not exactly 992 characters: cut to 992, or padded with 0 bits,
// but most likely not what the file meant (a stray space or CR splits a fingerprint in two).
struct RecordLengths {
  std::uint64_t other_length = 0;  // how many records
  std::uint64_t first_line = 0;    // line (from 1) where the first of them begins; 0 = none
  std::uint64_t first_bits = 0;    // its length in bits
};

struct UnityReadResult {
  FpList records;     // in file order
  RecordNames names;  // per record, with keep_names
  // With keep_names: the name a record right after the source would take (the last name line
  // after its last record, or in the whole source when it has none; empty when there is
  // none). Lets a reader of consecutive pieces of one input name a record whose name line
  // ended the piece before.
  std::string trailing_name;
  std::uint64_t bytes_read = 0;
  std::uint64_t crlf_lines = 0;  // lines whose last character is CR
  RecordLengths lengths;
  bool read_error = false;  // the source failed; `error` says why
  std::string error;
  bool out_of_memory = false;  // records could not be stored; reading stopped
  bool limit_reached = false;  // more than max_records records; reading stopped
  bool cancelled = false;      // UnityReadOptions::cancel was set; reading stopped
  LineKernel kernel = LineKernel::kPortable;
};

// Reads the whole source. `progress` gets floor(bytes_read * 100 / Length()) after every
// block (never above 100; unchanged while Length() is 0), then 101 when reading has ended.
UnityReadResult ReadUnityFingerprints(ByteSource& source, std::atomic<std::int32_t>& progress,
                                      const UnityReadOptions& options = {});

}  // namespace tavrin
