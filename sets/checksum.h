// XXH3-64, the checksum of library set shards and checkpoint blocks (Debian's libxxhash,
// inlined): fast enough to check a shard as it loads.
#pragma once

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstddef>
#include <cstdint>

namespace tavrin {

// XXH3-64 of bytes given in pieces: the same value as of the pieces joined.
class Checksum {
 public:
  Checksum() : m_state(XXH3_createState()) { XXH3_64bits_reset(m_state); }
  ~Checksum() { XXH3_freeState(m_state); }
  Checksum(const Checksum&) = delete;
  Checksum& operator=(const Checksum&) = delete;
  void Add(const void* data, std::size_t n) { XXH3_64bits_update(m_state, data, n); }
  std::uint64_t Value() const { return XXH3_64bits_digest(m_state); }

 private:
  XXH3_state_t* m_state;
};

inline std::uint64_t ChecksumOf(const void* data, std::size_t n) {
  return XXH3_64bits(data, n);
}

}  // namespace tavrin
