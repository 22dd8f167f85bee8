// Unity reader: any bytes. Every line kernel this CPU runs, over small read blocks so that
// lines and records straddle them, must give exactly the records of a plain line-by-line
// reading of the rules, with magnitudes equal to the bit counts.
//
// Input: one byte of options (read block size, record limit), then the text.
#include <atomic>
#include <bit>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "indexing/unity_reader.h"

namespace {

using tavrin::CFp;

struct PlainRead {
  std::vector<CFp> records;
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
      open = true;
      for (char c : line) {
        if (c == '1' && bit < tavrin::FP_BITS) fp.m_words[bit / 32] |= 1u << (bit % 32);
        ++bit;
      }
    } else {
      close();
    }
    start = end + 1;
  }
  close();
  return out;
}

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
