#include "indexing/line_scan.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAVRIN_HAVE_X86 1
#endif

namespace tavrin {
namespace {

constexpr std::uint64_t kPackLimit = 992;  // bits of one fingerprint
constexpr int kFpWords = 31;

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

std::size_t ScanPortable(const char* p, std::size_t n, std::uint64_t off, std::uint32_t* words) {
  std::size_t i = 0;
  for (; i < n; i += 8) {
    std::uint64_t x = kZeros;  // a short tail is padded with '0'
    if (n - i >= 8) {
      std::memcpy(&x, p + i, 8);
    } else {
      std::memcpy(&x, p + i, n - i);
    }
    const std::uint64_t bad = (x & kNotLow) ^ kZeros;
    std::uint64_t ones = ((x & kLowBits) * kGather) >> 56;
    if (bad != 0) {
      const unsigned good = static_cast<unsigned>(std::countr_zero(bad)) / 8;
      ones &= (1u << good) - 1;
      if (off + i < kPackLimit) OrBits(words, off + i, ones);
      return i + good;
    }
    if (off + i < kPackLimit) OrBits(words, off + i, ones);
  }
  return n;
}

std::int32_t CountBitsPortable(const std::uint32_t* words) {
  int count = 0;
  for (int w = 0; w < kFpWords; ++w) count += std::popcount(words[w]);
  return count;
}

#ifdef TAVRIN_HAVE_X86
// Bit k set when byte k is '0' or '1'.
__attribute__((target("avx2"))) inline std::uint32_t BitCharMask(__m256i v) {
  const __m256i is_bit =
      _mm256_cmpeq_epi8(_mm256_and_si256(v, _mm256_set1_epi8(char(0xFE))), _mm256_set1_epi8('0'));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(is_bit));
}

// Bit 0 of every byte, moved to the byte's sign bit so movemask collects it.
__attribute__((target("avx2"))) inline std::uint32_t OnesMask(__m256i v) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(v, 7)));
}

__attribute__((target("avx2"))) std::size_t ScanAvx2(const char* p, std::size_t n,
                                                     std::uint64_t off, std::uint32_t* words) {
  std::size_t i = 0;
  for (; i < n; i += 32) {
    __m256i v;
    if (n - i >= 32) {
      v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    } else {  // a short tail, padded with '0' so the padding is neither bad nor set
      alignas(32) char tmp[32];
      std::memset(tmp, '0', sizeof tmp);
      std::memcpy(tmp, p + i, n - i);
      v = _mm256_load_si256(reinterpret_cast<const __m256i*>(tmp));
    }
    const std::uint32_t bad = ~BitCharMask(v);
    std::uint32_t ones = OnesMask(v);
    if (bad != 0) {
      const auto good = static_cast<unsigned>(std::countr_zero(bad));
      ones &= static_cast<std::uint32_t>((std::uint64_t{1} << good) - 1);
      if (off + i < kPackLimit) OrBits(words, off + i, ones);
      return i + good;
    }
    if (off + i < kPackLimit) OrBits(words, off + i, ones);
  }
  return n;
}

__attribute__((target("popcnt"))) std::int32_t CountBitsPopcnt(const std::uint32_t* words) {
  int count = 0;
  for (int w = 0; w < kFpWords; ++w) count += __builtin_popcount(words[w]);
  return count;
}
#endif

bool CpuHasAvx2() {
#ifdef TAVRIN_HAVE_X86
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#else
  return false;
#endif
}

}  // namespace

LineKernelOps LineKernelFunctions(LineKernel kernel) {
#ifdef TAVRIN_HAVE_X86
  if (kernel == LineKernel::kAvx2) return {ScanAvx2, CountBitsPopcnt};
#endif
  (void)kernel;
  return {ScanPortable, CountBitsPortable};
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
  return AvailableLineKernels().back();
}

std::optional<LineKernel> LineKernelNamed(const std::string& name) {
  LineKernel kernel = LineKernel::kPortable;
  if (!ParseLineKernel(name, kernel)) return std::nullopt;
  return kernel;
}

}  // namespace tavrin
