// Fingerprint records as indexing holds them between its stages: a reader makes them in
// input order, the order stage puts them into library order, the writer turns them into a
// library file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "library/library_format.h"
#include "platform/status.h"

namespace tavrin {

// One fingerprint: bit k (0..991) in m_words[k / 32] at value 2^(k % 32); m_nMag set bits.
struct CFp {
  std::uint32_t m_words[FP_WORDS] = {};
  std::int32_t m_nMag = 0;
};
static_assert(sizeof(CFp) == 128, "two cache lines per record");

// Records in the order they were added. Stored in fixed blocks so that growing never moves
// or copies the records already read once the first block is full (peak memory stays at the
// packed bits).
class FpList {
 public:
  std::size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  const CFp& operator[](std::size_t i) const { return m_blocks[i / kBlock][i % kBlock]; }
  CFp& operator[](std::size_t i) { return m_blocks[i / kBlock][i % kBlock]; }
  // Throws std::bad_alloc when a new block cannot be obtained.
  void push_back(const CFp& fp);

 private:
  static constexpr std::size_t kBlock = 8192;  // 1 MiB of records per block
  void Grow();

  std::vector<std::unique_ptr<CFp[]>> m_blocks;
  std::size_t m_capacity = 0;
  std::size_t m_size = 0;
};

// Library order as indices into `records`: ascending m_nMag, ties in list order (a stable
// counting sort, linear in the records plus the largest magnitude). Throws std::bad_alloc.
std::vector<std::uint32_t> OrderByMagnitude(const FpList& records);

// The order stage: moves the records into library order in place, with 4 bytes of memory per
// record besides them. kOutOfMemory (the records untouched) when that memory is not there.
Status PutInLibraryOrder(FpList& records);

}  // namespace tavrin
