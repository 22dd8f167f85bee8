// Unity reader: any bytes. Every line kernel this CPU runs, over small read blocks so that
// lines and records straddle them, must give exactly the records of a plain line-by-line
// reader written for the fuzzer, with magnitudes equal to the bit counts.
//
// Input: one byte of options (read block size, record limit, a read error halfway), then
// the text.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "indexing/unity_reader.h"

namespace {

using tavrin::CFp;

struct PlainRead {
  std::vector<CFp> records;
  std::vector<std::string> names;  // the last non-blank separator line before each record
  std::uint64_t crlf_lines = 0;
};

bool IsBitLine(std::string_view line) {
  if (line.size() < 2) return false;
  for (char c : line) {
    if (c != '0' && c != '1') return false;
  }
  return true;
}

PlainRead ReadPlainly(std::string_view text) {
  PlainRead out;
  bool open = false;
  CFp fp;
  std::uint64_t bit = 0;
  std::string pending;
  auto trimmed = [](std::string_view line) {
    line = line.substr(0, tavrin::kMaxNameBytes);
    const char* space = " \t\r\v\f";
    const auto b = line.find_first_not_of(space);
    if (b == std::string_view::npos) return std::string();
    return std::string(line.substr(b, line.find_last_not_of(space) - b + 1));
  };
  auto close = [&] {
    if (!open) return;
    for (std::uint32_t w : fp.m_words) fp.m_nMag += std::popcount(w);
    out.records.push_back(fp);
    fp = CFp{};
    bit = 0;
    open = false;
  };
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') ++out.crlf_lines;
    if (IsBitLine(line)) {
      if (!open) {
        out.names.push_back(pending);
        pending.clear();
      }
      open = true;
      for (char c : line) {
        if (c == '1' && bit < tavrin::FP_BITS) fp.m_words[bit / 32] |= 1u << (bit % 32);
        ++bit;
      }
    } else {
      close();
      if (std::string name = trimmed(line); !name.empty()) pending = std::move(name);
    }
    start = end + 1;
  }
  close();
  return out;
}

// Hands out the text in reads of varying, often short, lengths, as pipes and network files
// do; fails at `fail_at` when that lies inside the text.
class ChoppySource : public tavrin::ByteSource {
 public:
  ChoppySource(std::string_view text, std::size_t fail_at, std::uint8_t seed)
      : m_text(text), m_fail_at(fail_at), m_seed(seed) {}
  std::uint64_t Length() const override { return m_text.size(); }
  std::int64_t Read(char* buffer, std::size_t n) override {
    if (m_pos == m_fail_at) return -1;
    std::size_t take = std::min({n, m_text.size() - m_pos, 1 + (m_pos * 31 + m_seed) % 97});
    if (m_fail_at < m_text.size()) take = std::min(take, m_fail_at - m_pos);
    std::memcpy(buffer, m_text.data() + m_pos, take);
    m_pos += take;
    return static_cast<std::int64_t>(take);
  }
  std::string Error() const override { return "the device went away"; }

 private:
  std::string_view m_text;
  std::size_t m_fail_at;
  std::uint8_t m_seed;
  std::size_t m_pos = 0;
};

bool SameRecord(const CFp& a, const CFp& b) {
  if (a.m_nMag != b.m_nMag) return false;
  for (int w = 0; w < tavrin::FP_WORDS; ++w) {
    if (a.m_words[w] != b.m_words[w]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t options = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const PlainRead expected = ReadPlainly(text);

  tavrin::UnityReadOptions read_options;
  read_options.block_bytes = 1 + (options & 0x3F);  // 1..64 bytes a block
  read_options.keep_names = true;
  if (options & 0x40) read_options.max_records = (options >> 4) & 0x3;

  for (tavrin::LineKernel kernel : tavrin::AvailableLineKernels()) {
    read_options.kernel = kernel;
    tavrin::MemoryByteSource source(text);
    std::atomic<std::int32_t> progress{0};
    const tavrin::UnityReadResult got =
        tavrin::ReadUnityFingerprints(source, progress, read_options);
    FUZZ_CHECK(!got.read_error && !got.out_of_memory);
    FUZZ_CHECK(got.kernel == kernel);
    FUZZ_CHECK(progress.load() == 101);
    FUZZ_CHECK(got.names.ends.size() == got.records.size());
    for (std::size_t i = 0; i < got.records.size() && i < expected.names.size(); ++i) {
      FUZZ_CHECK(got.names[i] == expected.names[i]);
    }

    // Also through short reads, and a source that fails halfway: what was read before the
    // failure is kept, except a record still open.
    const std::size_t fail_at = (options & 0x80) ? text.size() / 2 : text.size() + 1;
    ChoppySource choppy(text, fail_at, options);
    const tavrin::UnityReadResult chopped =
        tavrin::ReadUnityFingerprints(choppy, progress, read_options);
    if (options & 0x80) {
      // Records closed before the failure are those of the whole text.
      const std::size_t kept = chopped.records.size();
      FUZZ_CHECK(kept <= expected.records.size() && kept <= read_options.max_records);
      for (std::size_t i = 0; i < kept; ++i) {
        FUZZ_CHECK(SameRecord(chopped.records[i], expected.records[i]));
      }
      if (!chopped.limit_reached) {
        FUZZ_CHECK(chopped.read_error && !chopped.error.empty());
        FUZZ_CHECK(chopped.bytes_read == fail_at);
        const std::size_t before = ReadPlainly(text.substr(0, fail_at)).records.size();
        FUZZ_CHECK(kept + 1 >= before);
      }
    } else {
      FUZZ_CHECK(!chopped.read_error && chopped.records.size() == got.records.size());
      for (std::size_t i = 0; i < chopped.records.size(); ++i) {
        FUZZ_CHECK(SameRecord(chopped.records[i], got.records[i]));
      }
    }

    const bool over = expected.records.size() > read_options.max_records;
    FUZZ_CHECK(got.limit_reached == over);
    const std::size_t want = over ? read_options.max_records : expected.records.size();
    FUZZ_CHECK(got.records.size() == want);
    if (!over) {
      FUZZ_CHECK(got.bytes_read == text.size());
      FUZZ_CHECK(got.crlf_lines == expected.crlf_lines);
    }
    for (std::size_t i = 0; i < want; ++i) {
      FUZZ_CHECK(SameRecord(got.records[i], expected.records[i]));
    }
  }
  return 0;
}
