#include "indexing/line_scan.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAVRIN_HAVE_X86 1
#endif

namespace tavrin {
namespace {

constexpr std::uint64_t kPackLimit = 992;  // bits of one fingerprint

// ORs up to 32 bits into the row at bit `offset` (< 992, so word + 1 stays in the padding).
inline void OrBits(std::uint32_t* words, std::uint64_t offset, std::uint64_t bits) {
  const std::uint64_t shifted = bits << (offset & 31);
  words[offset >> 5] |= static_cast<std::uint32_t>(shifted);
  words[(offset >> 5) + 1] |= static_cast<std::uint32_t>(shifted >> 32);
}

// Eight characters at a time: '0' is 0x30 and '1' is 0x31, so a character is a bit character
// exactly when (c & 0xFE) == 0x30, and its value is c & 1.
constexpr std::uint64_t kLowBits = 0x0101010101010101ull;
constexpr std::uint64_t kNotLow = 0xFEFEFEFEFEFEFEFEull;
constexpr std::uint64_t kZeros = 0x3030303030303030ull;
// Gathers bit 0 of each byte into the top byte, byte i to bit 56 + i (no carries).
constexpr std::uint64_t kGather = 0x0102040810204080ull;

inline std::uint64_t Load8(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

bool ScanPortable(const char* p, std::size_t n, std::uint64_t off, std::uint32_t* words) {
  std::uint64_t bad = 0;
  std::size_t i = 0;
  for (; i + 8 <= n && off + i < kPackLimit; i += 8) {
    const std::uint64_t x = Load8(p + i);
    bad |= (x & kNotLow) ^ kZeros;
    OrBits(words, off + i, ((x & kLowBits) * kGather) >> 56);
  }
  for (; i < n && off + i < kPackLimit; ++i) {
    const auto c = static_cast<std::uint8_t>(p[i]);
    bad |= static_cast<std::uint64_t>((c & 0xFEu) ^ 0x30u);
    OrBits(words, off + i, c & 1u);
  }
  // Past bit 991 the characters only decide whether the line is a bit line.
  for (; i + 64 <= n && bad == 0; i += 64) {
    std::uint64_t acc = 0;
    for (std::size_t k = 0; k < 64; k += 8) acc |= (Load8(p + i + k) & kNotLow) ^ kZeros;
    bad |= acc;
  }
  for (; i < n && bad == 0; ++i) {
    bad |= static_cast<std::uint64_t>((static_cast<std::uint8_t>(p[i]) & 0xFEu) ^ 0x30u);
  }
  return bad == 0;
}

#ifdef TAVRIN_HAVE_X86
__attribute__((target("avx2"))) inline std::uint32_t BitCharMask(__m256i v) {
  const __m256i is_bit =
      _mm256_cmpeq_epi8(_mm256_and_si256(v, _mm256_set1_epi8(char(0xFE))), _mm256_set1_epi8('0'));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(is_bit));
}

// Bit 0 of every byte, moved to the byte's sign bit so movemask collects it.
__attribute__((target("avx2"))) inline std::uint32_t OnesMask(__m256i v) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(v, 7)));
}

// A tail shorter than 32 characters, padded with '0' so the padding is neither bad nor set.
__attribute__((target("avx2"))) inline __m256i LoadTail(const char* p, std::size_t n) {
  alignas(32) char tmp[32];
  std::memset(tmp, '0', sizeof tmp);
  std::memcpy(tmp, p, n);
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(tmp));
}

__attribute__((target("avx2"))) bool ScanAvx2(const char* p, std::size_t n, std::uint64_t off,
                                              std::uint32_t* words) {
  std::uint32_t ok = ~0u;
  std::size_t i = 0;
  for (; i + 32 <= n && off + i < kPackLimit; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    ok &= BitCharMask(v);
    OrBits(words, off + i, OnesMask(v));
  }
  if (i < n && off + i < kPackLimit && n - i < 32) {
    const __m256i v = LoadTail(p + i, n - i);
    ok &= BitCharMask(v);
    OrBits(words, off + i, OnesMask(v));
    i = n;
  }
  for (; i + 32 <= n && ok == ~0u; i += 32) {
    ok &= BitCharMask(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
  }
  if (i < n && ok == ~0u) ok &= BitCharMask(LoadTail(p + i, n - i));
  return ok == ~0u;
}
#endif

bool CpuHasAvx2() {
#ifdef TAVRIN_HAVE_X86
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}  // namespace

LineScanFn LineScanFunction(LineKernel kernel) {
#ifdef TAVRIN_HAVE_X86
  if (kernel == LineKernel::kAvx2) return ScanAvx2;
#endif
  (void)kernel;
  return ScanPortable;
}

const char* LineKernelName(LineKernel kernel) {
  return kernel == LineKernel::kAvx2 ? "avx2" : "portable";
}

std::vector<LineKernel> AvailableLineKernels() {
  std::vector<LineKernel> kernels{LineKernel::kPortable};
  if (CpuHasAvx2()) kernels.push_back(LineKernel::kAvx2);
  return kernels;
}

bool ParseLineKernel(const std::string& name, LineKernel& kernel) {
  for (LineKernel k : AvailableLineKernels()) {
    if (name == LineKernelName(k)) {
      kernel = k;
      return true;
    }
  }
  return false;
}

LineKernel DefaultLineKernel() {
  LineKernel kernel = AvailableLineKernels().back();
  if (const char* forced = std::getenv("TAVRIN_INDEX_KERNEL")) ParseLineKernel(forced, kernel);
  return kernel;
}

}  // namespace tavrin
