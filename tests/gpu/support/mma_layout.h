// The 1-bit tensor-core MMA as the PTX ISA defines mma.sync.aligned.m8n8k128.row.col.s32.b1.b1
// .s32.and.popc, for the shim to run on the host: D = C + A B over 8 x 8 results, where A is
// 8 x 128 (row-major), B is 128 x 8 (column-major), and a product of bits is their AND. The
// fragments follow the ISA's layout: with groupID = lane >> 2 and threadID_in_group = lane % 4,
// bit i of a lane's A register is A[groupID][threadID_in_group * 32 + i], bit i of its B
// register is B[threadID_in_group * 32 + i][groupID], and its two accumulators are
// C[groupID][threadID_in_group * 2 + i], i = 0, 1 (and so for D).
#pragma once

#include <bit>
#include <cstdint>

namespace tavrin::gpu_test {

inline constexpr int kMmaLanes = 32;
inline constexpr int kMmaK = 128;

struct MmaElement {
  int row;
  int column;
};

// Element i (bit i, low to high) of a lane's A register.
constexpr MmaElement MmaAElement(int lane, int i) {
  return {lane >> 2, (lane % 4) * 32 + i};
}
// Element i (bit i) of a lane's B register.
constexpr MmaElement MmaBElement(int lane, int i) {
  return {(lane % 4) * 32 + i, lane >> 2};
}
// Accumulator i (0 or 1) of a lane, in C and in D.
constexpr MmaElement MmaDElement(int lane, int i) {
  return {lane >> 2, (lane % 4) * 2 + i};
}

// Accumulator i of `lane` after the MMA of the warp's registers a[] and b[] (one per lane),
// given its value c before.
inline int MmaAndPopcResult(const std::uint32_t (&a)[kMmaLanes],
                            const std::uint32_t (&b)[kMmaLanes], int lane, int i, int c) {
  const MmaElement d = MmaDElement(lane, i);
  // Row d.row of A and column d.column of B as four words of 32 consecutive k each: a
  // register's 32 bits are consecutive k of one row (A) or one column (B).
  std::uint32_t row[kMmaK / 32] = {};
  std::uint32_t column[kMmaK / 32] = {};
  for (int l = 0; l < kMmaLanes; ++l) {
    const MmaElement first_a = MmaAElement(l, 0);
    if (first_a.row == d.row) row[first_a.column / 32] = a[l];
    const MmaElement first_b = MmaBElement(l, 0);
    if (first_b.column == d.column) column[first_b.row / 32] = b[l];
  }
  int sum = c;
  for (int w = 0; w < kMmaK / 32; ++w) sum += std::popcount(row[w] & column[w]);
  return sum;
}

}  // namespace tavrin::gpu_test
