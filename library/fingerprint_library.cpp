#include "library/fingerprint_library.h"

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

std::shared_ptr<std::int32_t[]> AllocateZeroedInt32(std::size_t entries) {
  constexpr std::size_t kAlign = 64;  // one cache line, one 512-bit vector
  if (entries > (SIZE_MAX - kAlign) / sizeof(std::int32_t)) return nullptr;
  // An array of zero entries still counts as obtained: hand out one aligned line.
  std::size_t bytes = (entries * sizeof(std::int32_t) + kAlign - 1) / kAlign * kAlign;
  if (bytes == 0) bytes = kAlign;
  void* raw = std::aligned_alloc(kAlign, bytes);
  if (raw == nullptr) return nullptr;
  std::memset(raw, 0, bytes);
  return std::shared_ptr<std::int32_t[]>(static_cast<std::int32_t*>(raw),
                                         [](std::int32_t* p) { std::free(p); });
}

}  // namespace tavrin
