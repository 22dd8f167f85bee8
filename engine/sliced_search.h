// The search of the bit-sliced kernels: candidates in blocks of 256 against the references in
// slices of the kernel's width (256 or 512), each block of pairs counted along the side that adds
// fewer rows, and (with pruning) each candidate deciding for itself which reference slices it still
// needs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/host_kernels.h"

namespace tavrin::detail {

// Row lists of references [first, last) from their dimension-major words (word w of reference
// j at words[w * stride + j]); start[] must already hold each list's place (PositionStarts).
void FillPositions(const std::uint32_t* words, std::size_t stride, int nwords, std::int32_t first,
                   std::int32_t last, const std::uint64_t* start, std::uint16_t* pos);

// start[j] for magnitudes mag[0..count): each list padded to kPositionPad; start[count] total.
void PositionStarts(const std::int32_t* mag, std::int32_t count, std::uint64_t* start);

// Work of one counted unit besides its rows (threshold, test, planes), in rows: what the choice
// of orientation adds to each compound's row count.
inline constexpr std::int64_t kUnitRows = 24;

// Whether counting reference slice t along its references adds fewer rows than along the
// candidates that need it (`candidate_rows`: their rows plus kUnitRows each).
bool CountAlongReferences(const SlicedRefs& refs, std::int32_t t, std::int64_t candidate_rows);

struct alignas(64) SliceBuffer {
  std::uint8_t bytes[kSliceBytes];
};

// A block of up to 256 candidates as one slice with its row lists: what the kernels count
// reference slices against. Reusable from block to block.
struct CandidateSlice {
  // Candidates [first, first + count) (count <= kSliceRefs) of bitmap rows (nwords words of
  // candidate i at cand + i * stride) with their magnitudes (equal to their bits), sliced by
  // `slicer`.
  void Make(SliceFn slicer, const std::uint32_t* cand, std::size_t stride, int nwords,
            const std::int32_t* cand_mag, std::int32_t first, std::int32_t count);
  // The lanes as the kernels take them (without self or best).
  SlicedCandidates Lanes() const;
  // Rows of lane l.
  std::int64_t Rows(int l) const { return static_cast<std::int64_t>(start[l + 1] - start[l]); }

  std::int32_t first = 0;
  std::int32_t count = 0;
  const std::int32_t* mag = nullptr;  // per lane
  std::unique_ptr<SliceBuffer> rows;
  std::vector<std::uint16_t> pos;
  std::uint64_t start[kSliceRefs + 1] = {};
};

struct SlicedSearch {
  SlicedKernel kernel;
  SlicedRefs refs;
  bool prune = true;         // skip, per candidate, slices whose magnitudes cannot reach its best
  bool refs_sorted = false;  // references in ascending magnitude (needed for pruning)
  bool exclude_self = false;
  std::int64_t self_shift = 0;  // candidate i's own reference is i + self_shift
  // Counted pairs (statistics for benchmarks), or null.
  std::atomic<std::int64_t>* pairs_counted = nullptr;
};

// Candidates [first, first + count) (count <= kSliceRefs) given as bitmap rows (nwords words of
// candidate i at cand + i * stride) with their magnitudes (equal to their bits): the best pair
// of each over all references into best[0..count).
void SearchCandidateBlock(const SlicedSearch& search, const std::uint32_t* cand, std::size_t stride,
                          int nwords, const std::int32_t* cand_mag, std::int32_t first,
                          std::int32_t count, PairBest* best);

}  // namespace tavrin::detail
