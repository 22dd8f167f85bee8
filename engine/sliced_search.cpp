#include "engine/sliced_search.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

namespace tavrin::detail {

namespace {

// Whether references of magnitudes [blo, bhi] from index `lowest` up could still beat the
// best: their bound at the lowest index would.
bool Reachable(const PairBest& best, std::int32_t a, std::int32_t blo, std::int32_t bhi,
               std::int32_t lowest) {
  const Fraction bound = MagnitudeBound(a, blo, bhi);
  return FractionBeats(bound.c, bound.u, lowest, best.c, best.u, best.j);
}

// Eight row offsets in one 16-byte vector.
typedef std::uint16_t Offsets8 __attribute__((vector_size(16)));

struct alignas(64) BlockWords {
  std::uint32_t w[kMaxKernelWords][kSliceRefs] = {};
};

}  // namespace

void CandidateSlice::Make(SliceFn slicer, const std::uint32_t* cand, std::size_t stride, int nwords,
                          const std::int32_t* cand_mag, std::int32_t block_first,
                          std::int32_t block_count) {
  first = block_first;
  count = block_count;
  mag = cand_mag + first;
  // From a dimension-major copy, the way the references are sliced.
  auto words = std::make_unique<BlockWords>();
  std::int32_t mags[kSliceRefs] = {};
  for (std::int32_t l = 0; l < count; ++l) {
    const std::uint32_t* row = cand + static_cast<std::size_t>(first + l) * stride;
    for (int w = 0; w < nwords; ++w) words->w[w][l] = row[w];
    mags[l] = mag[l];
  }
  if (!rows) rows = std::make_unique<SliceBuffer>();
  std::fill_n(rows->bytes, kSliceBytes, std::uint8_t{0});
  std::int32_t unused_min;
  slicer(KernelRefs{words->w[0], kSliceRefs, mags, nwords}, count, 0, 1, kSliceRefs,
         reinterpret_cast<std::uint64_t*>(rows->bytes), &unused_min);
  PositionStarts(mags, count, start);
  pos.assign(start[count] + 1, 0);
  FillPositions(words->w[0], kSliceRefs, nwords, 0, count, start, pos.data());
}

SlicedCandidates CandidateSlice::Lanes() const {
  SlicedCandidates lanes;
  lanes.first = first;
  lanes.count = count;
  lanes.rows = rows->bytes;
  lanes.pos = pos.data();
  lanes.start = start;
  lanes.mag = mag;
  return lanes;
}

bool CountAlongReferences(const SlicedRefs& refs, std::int32_t t, std::int64_t candidate_rows) {
  const std::int32_t base = t * refs.width;
  const std::int32_t end = std::min(refs.count, base + refs.width);
  const auto reference_rows =
      static_cast<std::int64_t>(refs.start[end] - refs.start[base]) + kUnitRows * (end - base);
  return reference_rows < candidate_rows;
}

void PositionStarts(const std::int32_t* mag, std::int32_t count, std::uint64_t* start) {
  std::uint64_t at = 0;
  for (std::int32_t j = 0; j < count; ++j) {
    start[j] = at;
    at += static_cast<std::uint64_t>((mag[j] + kPositionPad - 1) / kPositionPad * kPositionPad);
  }
  start[count] = at;
}

void FillPositions(const std::uint32_t* words, std::size_t stride, int nwords, std::int32_t first,
                   std::int32_t last, const std::uint64_t* start, std::uint16_t* pos) {
  // A byte at a time through a table of its set bits' row offsets: eight entries are stored
  // whatever the byte holds and the cursor advances by its bit count, so no branch depends on
  // the bits (a loop over the set bits mispredicts about once a word).
  struct ByteRows {
    Offsets8 rows[256];
    std::uint8_t count[256];
  };
  static const ByteRows table = [] {
    ByteRows t{};
    for (int v = 0; v < 256; ++v) {
      int n = 0;
      for (int b = 0; b < 8; ++b) {
        if ((v >> b) & 1) t.rows[v][n++] = static_cast<std::uint16_t>(b * kSliceRefs / 8);
      }
      t.count[v] = static_cast<std::uint8_t>(n);
    }
    return t;
  }();
  for (std::int32_t j = first; j < last; ++j) {
    std::uint64_t cursor = start[j];
    const std::uint64_t stop = start[j + 1];
    // The stores run up to 7 entries past the list; the lists after it, written later, cover
    // them. Near the end of the range (whose neighbour another thread may write) it goes bit
    // by bit.
    if (stop + 8 <= start[last]) {
      for (int w = 0; w < nwords; ++w) {
        const std::uint32_t word = words[static_cast<std::size_t>(w) * stride + j];
        for (int byte = 0; byte < 4; ++byte) {
          const std::uint32_t v = (word >> (8 * byte)) & 0xFF;
          const auto at = static_cast<std::uint16_t>((w * 32 + byte * 8) * kSliceRefs / 8);
          const Offsets8 rows = table.rows[v] + at;
          std::memcpy(pos + cursor, &rows, sizeof rows);
          cursor += table.count[v];
        }
      }
    } else {
      for (int w = 0; w < nwords; ++w) {
        for (std::uint32_t bits = words[static_cast<std::size_t>(w) * stride + j]; bits != 0;
             bits &= bits - 1) {
          pos[cursor++] =
              static_cast<std::uint16_t>((w * 32 + std::countr_zero(bits)) * kSliceRefs / 8);
        }
      }
    }
    for (; cursor < stop; ++cursor) pos[cursor] = kZeroRowOffset;
  }
}

void SliceReferencesPortable(const KernelRefs& refs, std::int32_t ref_count, std::int32_t first,
                             std::int32_t last, std::int32_t width, std::uint64_t* sliced,
                             std::int32_t* slice_min_mag) {
  for (std::int32_t t = first; t < last; ++t) {
    auto* rows =
        reinterpret_cast<std::uint8_t*>(sliced) + static_cast<std::size_t>(t) * SliceBytes(width);
    const std::int32_t base = t * width;
    const std::int32_t count = std::min(ref_count - base, width);
    slice_min_mag[t] = *std::min_element(refs.mag + base, refs.mag + base + count);
    for (int w = 0; w < refs.nwords; ++w) {
      const std::uint32_t* col = refs.words + static_cast<std::size_t>(w) * refs.stride + base;
      for (std::int32_t l = 0; l < count; ++l) {
        for (std::uint32_t bits = col[l]; bits != 0; bits &= bits - 1) {
          const int k = w * 32 + std::countr_zero(bits);
          rows[k * (width / 8) + l / 8] |= static_cast<std::uint8_t>(1u << (l % 8));
        }
      }
    }
  }
}

void SearchCandidateBlock(const SlicedSearch& search, const std::uint32_t* cand, std::size_t stride,
                          int nwords, const std::int32_t* cand_mag, std::int32_t first,
                          std::int32_t count, PairBest* best) {
  const SlicedRefs& refs = search.refs;
  // Every pair has Tc >= 0: reference 0 ties a best of 0.0 at the smallest index, so the
  // kernels only look for pairs that beat what they are given.
  for (std::int32_t l = 0; l < count; ++l) best[l] = PairBest{0, 1, 0};
  if (refs.count == 0 || count == 0) return;

  CandidateSlice slice;
  slice.Make(search.kernel.slice, cand, stride, nwords, cand_mag, first, count);
  const std::uint64_t* start = slice.start;
  SlicedCandidates block = slice.Lanes();
  std::int32_t self[kSliceRefs];
  for (std::int32_t l = 0; l < count; ++l) {
    const std::int64_t j = first + l + search.self_shift;
    self[l] = search.exclude_self && j >= 0 && j < refs.count ? static_cast<std::int32_t>(j) : -1;
  }
  block.self = self;
  block.best = best;

  const std::int32_t width = refs.width;
  const std::int32_t nslices = (refs.count + width - 1) / width;
  std::uint8_t lanes[kSliceRefs];
  std::int64_t counted = 0;
  const bool prune = search.prune && search.refs_sorted;  // magnitude bounds need the order
  // Without pruning every candidate that has a set bit visits every slice.
  int all_lanes = 0;
  std::int64_t all_rows = 0;
  for (std::int32_t l = 0; l < count; ++l) {
    const auto rows_l = static_cast<std::int64_t>(start[l + 1] - start[l]);
    if (rows_l == 0) continue;  // nothing in common with anything: 0.0 at reference 0
    lanes[all_lanes++] = static_cast<std::uint8_t>(l);
    all_rows += rows_l + kUnitRows;
  }

  // Counts slice t for the lanes that need it, along the cheaper side.
  auto visit = [&](std::int32_t t) {
    const std::int32_t base = t * width;
    const std::int32_t end = std::min(refs.count, base + width);
    int n = all_lanes;
    std::int64_t per_candidate = all_rows;
    if (prune) {
      n = 0;
      per_candidate = 0;
      const std::int32_t blo = refs.mag[base];
      const std::int32_t bhi = refs.mag[end - 1];
      for (std::int32_t l = 0; l < count; ++l) {
        const auto rows_l = static_cast<std::int64_t>(start[l + 1] - start[l]);
        if (rows_l == 0 || !Reachable(best[l], block.mag[l], blo, bhi, base)) continue;
        lanes[n++] = static_cast<std::uint8_t>(l);
        per_candidate += rows_l + kUnitRows;
      }
    }
    if (n == 0) return;
    if (CountAlongReferences(refs, t, per_candidate)) {
      search.kernel.per_reference(refs, t, block);
      counted += static_cast<std::int64_t>(count) * (end - base);
    } else {
      search.kernel.per_candidate(refs, t, block, lanes, n);
      counted += static_cast<std::int64_t>(n) * (end - base);
    }
  };

  if (!search.refs_sorted) {
    for (std::int32_t t = 0; t < nslices; ++t) visit(t);
  } else {
    // Outward from the block's middle magnitude, where the best matches are likely: an early
    // high best keeps the threshold tests tight and, with pruning, lets more slices go. Above
    // a candidate's magnitude the bound only falls with the slice, below it only falls too:
    // once no candidate can use the next slice on one side, none can use any further one.
    const std::int32_t middle = block.mag[count / 2];
    const auto split = static_cast<std::int32_t>(
        std::lower_bound(refs.mag, refs.mag + refs.count, middle) - refs.mag);
    std::int32_t up = std::min(split / width, nslices - 1);
    std::int32_t down = up - 1;
    while (up < nslices || down >= 0) {
      if (up < nslices) {
        const std::int32_t base = up * width;
        const std::int32_t b = refs.mag[base];
        bool done = prune;
        for (std::int32_t l = 0; l < count && done; ++l) {
          done = b >= block.mag[l] && !Reachable(best[l], block.mag[l], b, b, base);
        }
        if (done) {
          up = nslices;
        } else {
          visit(up++);
        }
      }
      if (down >= 0) {
        const std::int32_t end = std::min(refs.count, (down + 1) * width);
        const std::int32_t b = refs.mag[end - 1];
        bool done = prune;
        for (std::int32_t l = 0; l < count && done; ++l) {
          // Lower slices hold smaller indices: a tie there would still win unless the best
          // already sits at reference 0.
          done = b <= block.mag[l] && !Reachable(best[l], block.mag[l], b, b, 0);
        }
        if (done) {
          down = -1;
        } else {
          visit(down--);
        }
      }
    }
  }
  if (search.pairs_counted != nullptr) {
    search.pairs_counted->fetch_add(counted, std::memory_order_relaxed);
  }
}

}  // namespace tavrin::detail
