#include "indexing/fingerprint_records.h"

#include <algorithm>
#include <new>
#include <string>

#include "library/library_order.h"

namespace tavrin {

void FpList::push_back(const CFp& fp) {
  if (m_size == m_capacity) Grow();
  m_blocks[m_size / kBlock][m_size % kBlock] = fp;
  ++m_size;
}

void FpList::Grow() {
  if (m_capacity < kBlock) {
    // The first block doubles up to its full size, so a small file costs no whole block.
    const std::size_t capacity = m_capacity == 0 ? 16 : m_capacity * 2;
    auto block = std::make_unique<CFp[]>(capacity);
    std::copy_n(m_blocks.empty() ? nullptr : m_blocks[0].get(), m_size, block.get());
    if (m_blocks.empty()) m_blocks.emplace_back();
    m_blocks[0] = std::move(block);
    m_capacity = capacity;
    return;
  }
  m_blocks.reserve(m_blocks.size() + 1);
  m_blocks.push_back(std::make_unique<CFp[]>(kBlock));
  m_capacity += kBlock;
}

std::vector<std::uint32_t> OrderByMagnitude(const FpList& records) {
  return StableMagnitudeOrder(records.size(), [&](std::size_t i) { return records[i].m_nMag; });
}

namespace {

// Applies `order` one permutation cycle at a time, so the records move in place. `order` is
// used up (left as the identity).
void ApplyOrder(FpList& records, std::vector<std::uint32_t>& order) {
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    const CFp saved = records[start];
    std::size_t j = start;
    while (order[j] != start) {
      const std::size_t from = order[j];
      records[j] = records[from];
      order[j] = static_cast<std::uint32_t>(j);
      j = from;
    }
    records[j] = saved;
    order[j] = static_cast<std::uint32_t>(j);
  }
}

}  // namespace

Status PutInLibraryOrder(FpList& records) {
  try {
    std::vector<std::uint32_t> order = OrderByMagnitude(records);
    ApplyOrder(records, order);
  } catch (const std::bad_alloc&) {
    return Status::Error(
        ErrorKind::kOutOfMemory,
        "no memory to put " + std::to_string(records.size()) + " fingerprints in library order");
  }
  return Status::Ok();
}

}  // namespace tavrin
