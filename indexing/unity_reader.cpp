#include "indexing/unity_reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tavrin {

std::int64_t FileByteSource::Read(char* buffer, std::size_t n) {
  const std::int64_t got = m_file.Read(buffer, n);
  if (got > 0) m_read += static_cast<std::uint64_t>(got);
  if (got == 0 && n > 0 && m_read < m_file.Length()) {
    m_error = "the file ended after " + std::to_string(m_read) + " of its " +
              std::to_string(m_file.Length()) + " bytes: it was cut short while being read";
    return -1;
  }
  return got;
}

std::int64_t MemoryByteSource::Read(char* buffer, std::size_t n) {
  const std::size_t take = std::min(n, m_bytes.size() - m_pos);
  std::memcpy(buffer, m_bytes.data() + m_pos, take);
  m_pos += take;
  return static_cast<std::int64_t>(take);
}

namespace {

constexpr std::uint64_t kFpBits = FP_BITS;

// Line state carried across read blocks, so that a line or a record may span any number
// of blocks and a line may be of any length.
class UnityParser {
 public:
  UnityParser(LineKernel kernel, FpList& records, std::uint64_t max_records, RecordNames* names)
      : m_kernel(LineKernelFunctions(kernel)),
        m_records(records),
        m_max_records(max_records),
        m_names(names) {}

  // Consumes one block of the input; false when reading must stop.
  bool Block(const char* p, const char* end) {
    m_line_start = p;
    const bool go_on = Lines(p, end);
    // A line that goes on in the next block: keep what a name needs of it.
    if (go_on && m_names != nullptr) Carry(m_line_start, end);
    return go_on;
  }

  bool Lines(const char* p, const char* end) {
    while (p < end) {
      if (m_line_bits) {
        // Bits are packed speculatively at the record's end; a line that turns out to be a
        // separator is masked off when the record closes.
        const std::size_t run = m_kernel.scan(p, static_cast<std::size_t>(end - p),
                                              m_record_bits + m_line_len, m_scratch);
        m_line_len += run;
        p += run;
        if (p == end) return true;
        if (*p == '\n') {
          if (!EndLine(p)) return false;
          m_line_start = ++p;
          continue;
        }
        m_line_bits = false;
      }
      const auto* nl =
          static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      const char* stop = nl != nullptr ? nl : end;
      if (stop > p) {
        m_line_len += static_cast<std::uint64_t>(stop - p);
        m_last_char = stop[-1];
      }
      if (nl == nullptr) return true;
      if (!EndLine(nl)) return false;
      p = nl + 1;
      m_line_start = p;
    }
    return true;
  }

  // The current line has ended (at `stop` in the block, an LF, or at the end of the input
  // with `stop` null). False when reading must stop.
  bool EndLine(const char* stop) {
    if (m_line_len > 0 && m_last_char == '\r') ++m_crlf_lines;
    bool go_on = true;
    if (m_line_bits && m_line_len >= 2) {
      if (m_record_bits == 0 && m_names != nullptr) m_open_name.swap(m_pending_name);
      if (m_record_bits == 0) m_record_line = m_line_number;
      m_record_bits += m_line_len;
    } else {
      if (m_record_bits > 0) go_on = CloseRecord();
      std::memset(m_scratch, 0, sizeof m_scratch);
      if (m_names != nullptr) TakeName(stop);
    }
    m_carry.clear();
    ++m_line_number;
    m_line_len = 0;
    m_line_bits = true;
    m_last_char = 0;
    return go_on;
  }

  // End of input: a record still open is kept.
  bool Finish() {
    if (m_line_len > 0 && !EndLine(nullptr)) return false;
    return m_record_bits == 0 || CloseRecord();
  }

  std::uint64_t crlf_lines() const { return m_crlf_lines; }
  const RecordLengths& lengths() const { return m_lengths; }
  bool out_of_memory() const { return m_out_of_memory; }
  bool limit_reached() const { return m_limit_reached; }
  const std::string& pending_name() const { return m_pending_name; }

 private:
  void Carry(const char* from, const char* to) {
    const auto room = kMaxNameBytes - std::min(kMaxNameBytes, m_carry.size());
    m_carry.append(from, std::min(static_cast<std::size_t>(to - from), room));
  }

  static bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
  }

  // A separator line: a non-blank one names the next record.
  void TakeName(const char* stop) {
    if (stop != nullptr) Carry(m_line_start, stop);
    std::size_t b = 0;
    std::size_t e = m_carry.size();
    while (b < e && IsSpace(m_carry[b])) ++b;
    while (e > b && IsSpace(m_carry[e - 1])) --e;
    if (b < e) m_pending_name.assign(m_carry, b, e - b);
  }

  bool CloseRecord() {
    CFp fp;
    const std::uint64_t valid = std::min(m_record_bits, kFpBits);
    const auto full_words = static_cast<std::size_t>(valid / 32);
    std::memcpy(fp.m_words, m_scratch, full_words * sizeof(std::uint32_t));
    if (full_words < FP_WORDS) {
      const auto rest = static_cast<unsigned>(valid % 32);
      fp.m_words[full_words] = m_scratch[full_words] & ((std::uint32_t{1} << rest) - 1);
    }
    fp.m_nMag = m_kernel.count_bits(fp.m_words);
    if (m_record_bits != kFpBits && m_lengths.other_length++ == 0) {
      m_lengths.first_line = m_record_line;
      m_lengths.first_bits = m_record_bits;
    }
    m_record_bits = 0;
    if (m_records.size() >= m_max_records) {
      m_limit_reached = true;
      return false;
    }
    try {
      m_records.push_back(fp);
      if (m_names != nullptr) {
        m_names->text += m_open_name;
        m_names->ends.push_back(m_names->text.size());
        m_open_name.clear();
      }
    } catch (const std::bad_alloc&) {
      m_out_of_memory = true;
      return false;
    }
    return true;
  }

  LineKernelOps m_kernel;
  FpList& m_records;
  std::uint64_t m_max_records;
  std::uint32_t m_scratch[kScratchWords] = {};
  std::uint64_t m_record_bits = 0;  // bit characters in the open record; 0 = outside
  std::uint64_t m_line_number = 1;  // of the current line, from 1
  std::uint64_t m_record_line = 0;  // where the open record began
  RecordLengths m_lengths;
  std::uint64_t m_line_len = 0;
  bool m_line_bits = true;  // every character of the current line so far is '0' or '1'
  char m_last_char = 0;
  std::uint64_t m_crlf_lines = 0;
  bool m_out_of_memory = false;
  bool m_limit_reached = false;
  // Names (when kept): where the current line began in this block, the part of it carried
  // over from earlier blocks, the last name line seen and the name of the open record.
  RecordNames* m_names;
  const char* m_line_start = nullptr;
  std::string m_carry;
  std::string m_pending_name;
  std::string m_open_name;
};

std::int32_t Percent(std::uint64_t pos, std::uint64_t length) {
  if (pos >= length) return 100;
  // pos * 100 fits unless the input is beyond 2^57 bytes.
  const std::uint64_t pct = pos <= UINT64_MAX / 100 ? pos * 100 / length : pos / (length / 100);
  return static_cast<std::int32_t>(pct);
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

UnityReadResult ReadUnityFingerprints(ByteSource& source, std::atomic<std::int32_t>& progress,
                                      const UnityReadOptions& options) {
  UnityReadResult result;
  result.kernel = options.kernel.value_or(DefaultLineKernel());
  const auto available = AvailableLineKernels();
  if (std::find(available.begin(), available.end(), result.kernel) == available.end()) {
    result.kernel = LineKernel::kPortable;  // never run instructions this CPU lacks
  }
  UnityParser parser(result.kernel, result.records, options.max_records,
                     options.keep_names ? &result.names : nullptr);

  const std::uint64_t length = source.Length();
  const std::size_t block = std::max<std::size_t>(options.block_bytes, 1);
  std::unique_ptr<char, FreeDeleter> buffer(
      static_cast<char*>(std::aligned_alloc(64, (block + 63) / 64 * 64)));
  if (!buffer) {
    result.out_of_memory = true;
    progress.store(101);
    return result;
  }

  bool go_on = true;
  while (go_on) {
    if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed)) {
      result.cancelled = true;
      break;
    }
    const std::int64_t got = source.Read(buffer.get(), block);
    if (got < 0) {
      result.read_error = true;
      result.error = source.Error();
      break;
    }
    if (got == 0) {
      go_on = parser.Finish();
      break;
    }
    go_on = parser.Block(buffer.get(), buffer.get() + got);
    result.bytes_read += static_cast<std::uint64_t>(got);
    if (length > 0) progress.store(Percent(result.bytes_read, length));
    if (options.bytes_read != nullptr) {
      options.bytes_read->store(result.bytes_read, std::memory_order_relaxed);
    }
  }
  result.crlf_lines = parser.crlf_lines();
  result.lengths = parser.lengths();
  result.out_of_memory = parser.out_of_memory();
  result.limit_reached = parser.limit_reached();
  if (options.keep_names) result.trailing_name = parser.pending_name();
  progress.store(101);
  return result;
}

}  // namespace tavrin
