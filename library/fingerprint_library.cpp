#include "library/fingerprint_library.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace tavrin {

const char* FormatName(std::uint32_t magic) {
  switch (magic) {
    case SPA_MAGIC:
      return "spa";
    case IFP_MAGIC:
      return "ifp";
    default:
      return "unknown";
  }
}

namespace {

// From this size on, arrays come straight from the kernel: its pages are zero already, so a
// large library is not written twice (zero fill, then the file's words), and huge pages cut
// the page faults of the first touch.
constexpr std::size_t kMapThresholdBytes = std::size_t{1} << 21;

std::shared_ptr<std::int32_t[]> MapZeroed(std::size_t bytes) {
  void* raw = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  ::madvise(raw, bytes, MADV_HUGEPAGE);  // advice only: failure changes nothing
  return std::shared_ptr<std::int32_t[]>(static_cast<std::int32_t*>(raw),
                                         [bytes](std::int32_t* p) { ::munmap(p, bytes); });
}

}  // namespace

std::shared_ptr<std::int32_t[]> AllocateZeroedInt32(std::size_t entries) {
  constexpr std::size_t kAlign = 64;  // one cache line, one 512-bit vector
  if (entries > (SIZE_MAX - kAlign) / sizeof(std::int32_t)) return nullptr;
  // An array of zero entries still counts as obtained: hand out one aligned line.
  std::size_t bytes = (entries * sizeof(std::int32_t) + kAlign - 1) / kAlign * kAlign;
  if (bytes == 0) bytes = kAlign;
  if (bytes >= kMapThresholdBytes) return MapZeroed(bytes);  // page aligned, zero-filled
  void* raw = std::aligned_alloc(kAlign, bytes);
  if (raw == nullptr) return nullptr;
  std::memset(raw, 0, bytes);
  return std::shared_ptr<std::int32_t[]>(static_cast<std::int32_t*>(raw),
                                         [](std::int32_t* p) { std::free(p); });
}

}  // namespace tavrin
