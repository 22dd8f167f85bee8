// Library order: compounds in ascending magnitude, compounds of equal magnitude in the order
// they were given. Every library file holds its compounds in this order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "library/library_format.h"

namespace tavrin {

// The library order of n compounds as their indices: entry j is the index of the compound
// that stands at place j. magnitude_of(i) gives compound i's magnitude, which must lie in
// 0..992. A stable counting sort, linear in n plus the largest magnitude. Throws
// std::bad_alloc.
template <class MagnitudeOf>
std::vector<std::uint32_t> StableMagnitudeOrder(std::size_t n, MagnitudeOf magnitude_of) {
  std::array<std::size_t, FP_BITS + 2> start{};  // start[m + 1] counts magnitude m first
  for (std::size_t i = 0; i < n; ++i) ++start[static_cast<std::size_t>(magnitude_of(i)) + 1];
  for (std::size_t m = 1; m < start.size(); ++m) start[m] += start[m - 1];
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) {
    order[start[static_cast<std::size_t>(magnitude_of(i))]++] = static_cast<std::uint32_t>(i);
  }
  return order;
}

}  // namespace tavrin
