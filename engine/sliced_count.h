// The counting core of the bit-sliced kernels, written once with the compiler's generic vectors
// so that each instruction set (AVX2, AVX-512, NEON) builds it in its own translation unit.
// A slice holds 256 or 512 compounds (the width of its rows: Row256 or Row512) as one row per
// fingerprint bit; the common counts of one compound from the other library against all of them
// are summed vertically: each of its set bits adds one row into a 10-plane binary counter (bit p
// of every lane's count in plane p). Reference slices have the kernel's width; candidate blocks
// are always 256 lanes, so the per-reference side counts 256-bit rows whatever the kernel.
//
// A translation unit that defines TAVRIN_SLICED_TERNLOG (with the AVX-512 intrinsics in scope,
// native or SIMDe's) gets the 512-bit rows' adders and tests as ternary-logic instructions.
//
// Everything here has internal linkage: each kernel file gets its own copy, built with its
// own instruction set, and no copy can stand in for another at link time.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/host_kernels.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace tavrin::detail {
namespace {

// 256 lanes: two NEON registers or one AVX2 register.
typedef std::uint64_t Row256 __attribute__((vector_size(32)));
// 512 lanes: one AVX-512 register.
typedef std::uint64_t Row512 __attribute__((vector_size(64)));

// 64-bit words of a row.
template <class Row>
constexpr int kRowWords = static_cast<int>(sizeof(Row) / 8);
// Lanes of a row: compounds per slice.
template <class Row>
constexpr int kRowLanes = kRowWords<Row> * 64;
// Row lists hold the offsets of 256-lane rows; wider rows lie this many times further apart.
template <class Row>
constexpr std::uint32_t kRowScale = sizeof(Row) / 32;

constexpr int kCountPlanes = 10;  // counts reach 992 < 2^10

#if defined(TAVRIN_SLICED_TERNLOG)
inline __m512i Zmm(Row512 r) {
  return std::bit_cast<__m512i>(r);
}
inline Row512 FromZmm(__m512i v) {
  return std::bit_cast<Row512>(v);
}
// imm is the truth table of (a, b, c) as bit 4a + 2b + c.
template <int kImm>
inline Row512 Ternary(Row512 a, Row512 b, Row512 c) {
  return FromZmm(_mm512_ternarylogic_epi64(Zmm(a), Zmm(b), Zmm(c), kImm));
}
#endif

template <class Row>
inline Row LoadRow(const std::uint8_t* base, std::uint32_t offset) {
  Row r;
  // Scaled in 64 bits: the address takes the scale, no instruction does.
  std::memcpy(&r, base + std::size_t{offset} * kRowScale<Row>, sizeof r);
  return r;
}

template <class Row>
inline bool Empty(Row r) {
#if defined(__AVX2__)
  if constexpr (sizeof(Row) == 32) {
    const auto v = reinterpret_cast<__m256i>(r);
    return _mm256_testz_si256(v, v) != 0;
  }
#endif
#if defined(TAVRIN_SLICED_TERNLOG)
  if constexpr (sizeof(Row) == 64) return _mm512_test_epi64_mask(Zmm(r), Zmm(r)) == 0;
#endif
  std::uint64_t any = 0;
  for (int w = 0; w < kRowWords<Row>; ++w) any |= r[w];
  return any == 0;
}

// Full adder on all lanes at once: 2 high + low = a + b + c.
template <class Row>
inline void Add3(Row& high, Row& low, Row a, Row b, Row c) {
#if defined(TAVRIN_SLICED_TERNLOG)
  if constexpr (sizeof(Row) == 64) {
    // The sum first, written over c, then the majority from (a, b, sum), written over a:
    // (a == b) ? a : ~sum. Each input dies at its last use, so no register is copied to keep it.
    const Row sum = Ternary<0x96>(c, a, b);
    high = Ternary<0xD4>(a, b, sum);
    low = sum;
    return;
  }
#endif
  const Row u = a ^ b;
  high = (a & b) | (u & c);
  low = u ^ c;
}

// acc + row x + row y into 2 high + acc. The majority is acc ^ ((acc ^ x) & (acc ^ y)), so
// every use of a row is an XOR with it: on x86 each is one instruction with the row as its
// memory operand, which keeps the front end (the limit here) from issuing separate loads.
template <class Row>
inline void AddRows(Row& high, Row& acc, const std::uint8_t* base, std::uint32_t x,
                    std::uint32_t y) {
#if defined(TAVRIN_SLICED_TERNLOG)
  if constexpr (sizeof(Row) == 64) {
    // A ternary-logic instruction takes one memory operand and both results need both rows:
    // two loads, two instructions.
    Add3(high, acc, acc, LoadRow<Row>(base, x), LoadRow<Row>(base, y));
    return;
  }
#endif
#if defined(__AVX2__)
  if constexpr (sizeof(Row) == 32) {
    Row t, w, sum;
    asm("vpxor (%[b],%[x]), %[a], %[t]\n\t"
        "vpxor (%[b],%[y]), %[a], %[w]"
        : [t] "=&x"(t), [w] "=x"(w)
        : [a] "x"(acc), [b] "r"(base), [x] "r"(std::uint64_t{x}), [y] "r"(std::uint64_t{y}));
    asm("vpxor (%[b],%[y]), %[t], %[s]"
        : [s] "=x"(sum)
        : [t] "x"(t), [b] "r"(base), [y] "r"(std::uint64_t{y}));
    high = acc ^ (t & w);
    acc = sum;
    return;
  }
#endif
  const Row rx = LoadRow<Row>(base, x);
  const Row ry = LoadRow<Row>(base, y);
  const Row t = acc ^ rx;
  high = acc ^ (t & (acc ^ ry));
  acc = t ^ ry;
}

template <class Row>
struct Counter {
  Row ones{}, twos{}, fours{}, eights{}, s16{}, s32{}, s64{};
  // Carries of weight 128, summed at the end (at most 7 of them: counts stay below 1024).
  Row c128[40];
  int n128 = 0;

  // Adds a lane vector of weight 32.
  void Add32(Row e) {
    const Row c64 = s32 & e;
    s32 ^= e;
    c128[n128++] = s64 & c64;
    s64 ^= c64;
  }
  // Adds a lane vector of weight 16.
  void Add16(Row e) {
    const Row c32 = s16 & e;
    s16 ^= e;
    Add32(c32);
  }
};

// Four rows into twos/ones; returns the weight-4 carry of the pair of twos.
template <class Row>
inline Row Rows4(Counter<Row>& k, const std::uint8_t* base, const std::uint16_t* q) {
  Row ta, tb, f;
  AddRows(ta, k.ones, base, q[0], q[1]);
  AddRows(tb, k.ones, base, q[2], q[3]);
  Add3(f, k.twos, ta, tb, k.twos);
  return f;
}

// Sixteen rows; returns the weight-16 carry.
template <class Row>
inline Row Rows16(Counter<Row>& k, const std::uint8_t* base, const std::uint16_t* q) {
  Row fa, fb, ea, eb, e16;
  fa = Rows4(k, base, q);
  fb = Rows4(k, base, q + 4);
  Add3(ea, k.fours, fa, fb, k.fours);
  fa = Rows4(k, base, q + 8);
  fb = Rows4(k, base, q + 12);
  Add3(eb, k.fours, fa, fb, k.fours);
  Add3(e16, k.eights, ea, eb, k.eights);
  return e16;
}

// Planes of the common counts of one compound (its rows: npos byte offsets into the slice,
// npos a multiple of 4, padding pointing at a zero row) against the slice's lanes.
template <class Row>
inline void CountPlanes(const std::uint8_t* slice, const std::uint16_t* q, int npos, Row* planes) {
  Counter<Row> k;
  const std::uint16_t* end32 = q + (npos & ~31);
  for (; q < end32; q += 32) {
    // Two trees of 16 rows; their weight-16 carries meet in one more full adder.
    const Row a = Rows16(k, slice, q);
    const Row b = Rows16(k, slice, q + 16);
    Row c32;
    Add3(c32, k.s16, a, b, k.s16);
    k.Add32(c32);
  }
  int rem = npos & 31;
  if (rem >= 16) {
    k.Add16(Rows16(k, slice, q));
    q += 16;
    rem -= 16;
  }
  if (rem >= 8) {
    const Row fa = Rows4(k, slice, q);
    const Row fb = Rows4(k, slice, q + 4);
    Row e8;
    Add3(e8, k.fours, fa, fb, k.fours);
    const Row e16 = k.eights & e8;
    k.eights ^= e8;
    k.Add16(e16);
    q += 8;
    rem -= 8;
  }
  if (rem >= 4) {
    const Row f = Rows4(k, slice, q);
    const Row e8 = k.fours & f;
    k.fours ^= f;
    const Row e16 = k.eights & e8;
    k.eights ^= e8;
    k.Add16(e16);
  }
  planes[0] = k.ones;
  planes[1] = k.twos;
  planes[2] = k.fours;
  planes[3] = k.eights;
  planes[4] = k.s16;
  planes[5] = k.s32;
  planes[6] = k.s64;
  Row p7{}, p8{}, p9{};
  for (int i = 0; i < k.n128; ++i) {
    const Row c = k.c128[i];
    const Row c256 = p7 & c;
    p7 ^= c;
    p9 ^= p8 & c256;
    p8 ^= c256;
  }
  planes[7] = p7;
  planes[8] = p8;
  planes[9] = p9;
}

// Lanes whose count is at least thr (1 <= thr <= 1023): the carry out of count + (1024 - thr),
// without a branch on the bits of thr (they change from unit to unit and mispredict).
template <class Row>
inline Row AtLeast(const Row* planes, int thr) {
#if defined(TAVRIN_SLICED_TERNLOG)
  if constexpr (sizeof(Row) == 64) {
    // One majority per plane against a broadcast of the plane's bit of 1024 - thr.
    const std::uint64_t k = static_cast<std::uint64_t>(1024 - thr);
    Row carry{};
    for (int p = 0; p < kCountPlanes; ++p) {
      carry = Ternary<0xE8>(planes[p], carry, Row{} - ((k >> p) & 1));
    }
    return carry;
  }
#endif
#if defined(__AVX2__)
  if constexpr (sizeof(Row) == 32) {
    const __m256i k = _mm256_set1_epi32(1024 - thr);
    __m256i carry = _mm256_setzero_si256();
    for (int p = 0; p < kCountPlanes; ++p) {
      const auto x = reinterpret_cast<__m256i>(planes[p]);
      // Bit p of k at each dword's sign: the blend picks x | carry where it is set.
      const __m256i at_sign = _mm256_sll_epi32(k, _mm_cvtsi32_si128(31 - p));
      carry = _mm256_blendv_epi8(_mm256_and_si256(x, carry), _mm256_or_si256(x, carry),
                                 _mm256_srai_epi32(at_sign, 31));
    }
    return reinterpret_cast<Row>(carry);
  }
#endif
  const std::uint64_t k = static_cast<std::uint64_t>(1024 - thr);
  Row carry{};
  for (int p = 0; p < kCountPlanes; ++p) {
    const Row x = planes[p];
    const Row bit = Row{} - ((k >> p) & 1);  // all ones where bit p of k is set
    carry = (x & carry) | (bit & (x ^ carry));
  }
  return carry;
}

// Lanes whose count is below their own threshold (thresholds bit-sliced in tp): the borrow out
// of count - threshold. Per reference only: 256 lanes.
inline Row256 BelowLanes(const Row256* planes, const Row256* tp) {
  Row256 borrow{};
  for (int p = 0; p < kCountPlanes; ++p) {
    const Row256 x = planes[p] ^ tp[p];
    borrow = (~planes[p] & tp[p]) | (~x & borrow);
  }
  return borrow;
}

// One lane's count from the stored planes.
template <int kWords>
inline int LaneCount(const std::uint64_t (*bits)[kWords], int lane) {
  int c = 0;
  for (int p = 0; p < kCountPlanes; ++p) {
    c |= static_cast<int>((bits[p][lane >> 6] >> (lane & 63)) & 1) << p;
  }
  return c;
}

// The smallest common count c that can beat (strict) or at least tie (!strict) the fraction
// best.c / best.u against a compound of magnitude a and any partner of magnitude >= bmin:
// c (best.u + best.c) >= best.c (a + bmin). Exact in 32 bits (992 x 1984 < 2^21).
inline int Threshold(const PairBest& best, int a, int bmin, bool strict) {
  const auto num = static_cast<std::uint32_t>(best.c) * static_cast<std::uint32_t>(a + bmin);
  const auto den = static_cast<std::uint32_t>(best.u + best.c);
  const auto thr = static_cast<int>(strict ? num / den + 1 : (num + den - 1) / den);
  return thr < 1 ? 1 : thr;
}

inline void Offer(PairBest& best, std::int32_t c, std::int32_t u, std::int32_t j) {
  const PairBest pair{c, std::max(u, 1), j};
  if (Beats(pair, best)) best = pair;
}

// Reads out the lanes of `pass` for one compound of the other side. lane_index(l) is the
// global index of lane l's compound, and offer(l, c) takes its common count.
template <class Row, class Offer>
inline void ReadOut(const Row* planes, Row pass, Offer&& offer) {
  constexpr int kWords = kRowWords<Row>;
  alignas(64) std::uint64_t bits[kCountPlanes][kWords];
  std::memcpy(bits, planes, sizeof bits);
  alignas(64) std::uint64_t words[kWords];
  std::memcpy(words, &pass, sizeof words);
  for (int w = 0; w < kWords; ++w) {
    for (std::uint64_t m = words[w]; m != 0; m &= m - 1) {
      const int lane = w * 64 + __builtin_ctzll(m);
      offer(lane, LaneCount<kWords>(bits, lane));
    }
  }
}

// Lanes set in a mask.
template <class Row>
inline int Lanes(Row mask) {
  int n = 0;
  for (int w = 0; w < kRowWords<Row>; ++w) n += __builtin_popcountll(mask[w]);
  return n;
}

template <class Row>
inline int LowestLane(Row mask) {
  for (int w = 0; w < kRowWords<Row>; ++w) {
    if (mask[w] != 0) return w * 64 + __builtin_ctzll(mask[w]);
  }
  return -1;
}

// The lanes of mask (not empty) that hold its largest count, and that count.
template <class Row>
inline Row Largest(const Row* planes, Row mask, int& count) {
  count = 0;
  for (int p = kCountPlanes - 1; p >= 0; --p) {
    const Row with = mask & planes[p];
    if (!Empty(with)) {
      mask = with;
      count |= 1 << p;
    }
  }
  return mask;
}

// Read-outs beyond this many lanes first raise the threshold with the largest count.
constexpr int kFewLanes = 8;

// Compounds counted before any is compared: the comparisons' dependency chains (division,
// carry chain, test) of different compounds then overlap.
constexpr int kCountBatch = 8;

// Per candidate: each listed lane of the candidate block counted over reference slice t, whose
// rows are Row wide (refs.width lanes).
template <class Row>
inline void SlicedPerCandidate(const SlicedRefs& refs, std::int32_t t, SlicedCandidates& cands,
                               const std::uint8_t* lanes, int nlanes) {
  const std::uint8_t* slice = refs.rows + static_cast<std::size_t>(t) * SliceBytes(kRowLanes<Row>);
  const std::int32_t base = t * kRowLanes<Row>;
  const int bmin = refs.slice_min_mag[t];
  Row planes[kCountBatch][kCountPlanes];
  for (int b0 = 0; b0 < nlanes; b0 += kCountBatch) {
    const int n = std::min(kCountBatch, nlanes - b0);
    for (int k = 0; k < n; ++k) {
      const int l = lanes[b0 + k];
      CountPlanes(slice, cands.pos + cands.start[l],
                  static_cast<int>(cands.start[l + 1] - cands.start[l]), planes[k]);
    }
    for (int k = 0; k < n; ++k) {
      const int l = lanes[b0 + k];
      PairBest& best = cands.best[l];
      const std::int32_t a = cands.mag[l];
      const std::int32_t self = cands.self[l];
      // Lanes past the last reference count 0 and never pass.
      auto offer = [&](int lane, int c) {
        const std::int32_t j = base + lane;
        if (j == self) {
          Offer(best, 0, 1, j);  // the blanked diagonal: Tc 0.0
        } else {
          Offer(best, c, a + refs.mag[j] - c, j);
        }
      };
      Row pass = AtLeast(planes[k], Threshold(best, a, bmin, base > best.j));
      if (Empty(pass)) continue;
      if (best.c == 0 && Lanes(pass) > kFewLanes) {
        // Nothing found yet (a candidate's first slice), so every lane with a common bit
        // passes: the one with the largest count first, whose Tc raises the threshold.
        int top = 0;
        const int lane = LowestLane(Largest(planes[k], pass, top));
        offer(lane, top);
        pass &= AtLeast(planes[k], Threshold(best, a, bmin, false));
        if (Empty(pass)) continue;
      }
      ReadOut(planes[k], pass, offer);
    }
  }
}

// Sets lane l of the bit-sliced thresholds tp (256 lanes: the candidate block).
inline void SetLaneThreshold(std::uint64_t (*tp)[kSliceWords], int l, int thr) {
  const std::uint64_t bit = std::uint64_t{1} << (l & 63);
  for (int p = 0; p < kCountPlanes; ++p) {
    std::uint64_t& w = tp[p][l >> 6];
    w = ((thr >> p) & 1) != 0 ? (w | bit) : (w & ~bit);
  }
}

// The 256 thresholds as 10 bit planes.
inline void SliceThresholds(const std::int16_t* thr, std::uint64_t (*tp)[kSliceWords]) {
#if defined(__AVX2__)
  // 32 lanes at a time: bit p moved to each 16-bit sign, packed to bytes (the pack works per
  // 128-bit half, so the quarters are put back in order) and gathered by movemask.
  for (int g = 0; g < kSliceRefs / 32; ++g) {
    const __m256i lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(thr + 32 * g));
    const __m256i hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(thr + 32 * g + 16));
    for (int p = 0; p < kCountPlanes; ++p) {
      const __m128i shift = _mm_cvtsi32_si128(15 - p);
      const __m256i bytes = _mm256_permute4x64_epi64(
          _mm256_packs_epi16(_mm256_sll_epi16(lo, shift), _mm256_sll_epi16(hi, shift)), 0xD8);
      reinterpret_cast<std::uint32_t*>(tp[p])[g] =
          static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes));
    }
  }
#else
  for (int p = 0; p < kCountPlanes; ++p) {
    for (int w = 0; w < kSliceWords; ++w) {
      std::uint64_t bits = 0;
      for (int l = 0; l < 64; ++l) {
        bits |= static_cast<std::uint64_t>((thr[w * 64 + l] >> p) & 1) << l;
      }
      tp[p][w] = bits;
    }
  }
#endif
}

// Each reference of slice t counted over the candidate block's rows: visit(j, planes, pass) for
// those with lanes at or above the bit-sliced thresholds tp, which visit may raise.
template <class Visit>
inline void PassingReferences(const SlicedRefs& refs, std::int32_t t, const SlicedCandidates& cands,
                              const std::uint64_t (*tp)[kSliceWords], Visit&& visit) {
  const std::int32_t base = t * refs.width;
  const std::int32_t end = std::min(refs.count, base + refs.width);
  Row256 planes[kCountBatch][kCountPlanes];
  for (std::int32_t j0 = base; j0 < end; j0 += kCountBatch) {
    const int n = std::min<int>(kCountBatch, end - j0);
    for (int k = 0; k < n; ++k) {
      const std::int32_t j = j0 + k;
      CountPlanes(cands.rows, refs.pos + refs.start[j],
                  static_cast<int>(refs.start[j + 1] - refs.start[j]), planes[k]);
    }
    for (int k = 0; k < n; ++k) {
      Row256 thresholds[kCountPlanes];
      std::memcpy(thresholds, tp, sizeof thresholds);
      const Row256 pass = ~BelowLanes(planes[k], thresholds);
      if (!Empty(pass)) visit(j0 + k, planes[k], pass);
    }
  }
}

// Per reference: each reference of slice t counted over the candidate block's rows, against
// one threshold per candidate lane, kept bit-sliced and raised as soon as a lane improves.
inline void SlicedPerReference(const SlicedRefs& refs, std::int32_t t, SlicedCandidates& cands) {
  const std::int32_t base = t * refs.width;
  const int bmin = refs.slice_min_mag[t];
  alignas(32) std::int16_t thr[kSliceRefs];
  for (int l = 0; l < kSliceRefs; ++l) {
    // 1023 never passes: lanes without a candidate.
    thr[l] = static_cast<std::int16_t>(
        l < cands.count ? Threshold(cands.best[l], cands.mag[l], bmin, base > cands.best[l].j)
                        : 1023);
  }
  alignas(32) std::uint64_t tp[kCountPlanes][kSliceWords];
  SliceThresholds(thr, tp);
  PassingReferences(refs, t, cands, tp, [&](std::int32_t j, const Row256* planes, Row256 pass) {
    const std::int32_t b = refs.mag[j];
    ReadOut(planes, pass, [&](int l, int c) {
      PairBest& best = cands.best[l];
      const std::int32_t a = cands.mag[l];
      if (j == cands.self[l]) {
        Offer(best, 0, 1, j);
        return;
      }
      const PairBest before = best;
      Offer(best, c, a + b - c, j);
      // Later references of the slice have larger indices: only a strict gain counts.
      if (best.j != before.j) SetLaneThreshold(tp, l, Threshold(best, a, bmin, true));
    });
  });
}

// The first n lanes of a row.
template <class Row>
inline Row FirstLanes(int n) {
  Row r{};
  for (int w = 0; w < kRowWords<Row>; ++w) {
    const int bits = std::clamp(n - 64 * w, 0, 64);
    r[w] = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  }
  return r;
}

// Search, per candidate: each listed lane counted over reference slice t; the references whose
// count reaches the lane's threshold are offered in index order.
template <class Row>
inline void SlicedSearchPerCandidate(const SlicedRefs& refs, std::int32_t t,
                                     const SlicedCandidates& cands, const std::uint8_t* lanes,
                                     int nlanes, SearchLanes& search) {
  const std::uint8_t* slice = refs.rows + static_cast<std::size_t>(t) * SliceBytes(kRowLanes<Row>);
  const std::int32_t base = t * kRowLanes<Row>;
  // A threshold of 0 passes every lane: only those that hold a reference.
  const Row present = FirstLanes<Row>(std::min(refs.count - base, kRowLanes<Row>));
  Row planes[kCountBatch][kCountPlanes];
  for (int b0 = 0; b0 < nlanes; b0 += kCountBatch) {
    const int n = std::min(kCountBatch, nlanes - b0);
    for (int k = 0; k < n; ++k) {
      const int l = lanes[b0 + k];
      CountPlanes(slice, cands.pos + cands.start[l],
                  static_cast<int>(cands.start[l + 1] - cands.start[l]), planes[k]);
    }
    for (int k = 0; k < n; ++k) {
      const int l = lanes[b0 + k];
      int thr = search.thr[l];
      if (thr >= kNoCount) continue;
      const Row pass = thr == 0 ? present : AtLeast(planes[k], thr);
      if (Empty(pass)) continue;
      ReadOut(planes[k], pass, [&](int lane, int c) {
        if (c < thr) return;  // raised by a pair read out before it
        const int raised = search.offer(search.context, l, c, base + lane);
        if (raised >= 0) thr = raised;
      });
      search.thr[l] = static_cast<std::int16_t>(thr);
    }
  }
}

// Search, per reference: each reference of slice t counted over the candidate block's rows
// against the lanes' thresholds, kept bit-sliced and raised as the offers answer.
inline void SlicedSearchPerReference(const SlicedRefs& refs, std::int32_t t,
                                     const SlicedCandidates& cands, SearchLanes& search) {
  alignas(32) std::uint64_t tp[kCountPlanes][kSliceWords];
  SliceThresholds(search.thr, tp);
  PassingReferences(refs, t, cands, tp, [&](std::int32_t j, const Row256* planes, Row256 pass) {
    ReadOut(planes, pass, [&](int l, int c) {
      const int raised = search.offer(search.context, l, c, j);
      if (raised < 0) return;
      search.thr[l] = static_cast<std::int16_t>(raised);
      SetLaneThreshold(tp, l, raised);
    });
  });
}

}  // namespace
}  // namespace tavrin::detail
