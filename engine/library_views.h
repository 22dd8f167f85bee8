// The libraries as the host kernels read them: both sides as 992-bit bitmaps whose magnitudes
// are their bit counts (the references dimension-major, and bit-sliced with row lists for the
// bit-sliced kernels; the candidates one row per compound). The reference side is made once
// per library and may serve many candidate blocks; libraries that break the format's promises
// get no view and are compared pair by pair as defined. Internal to the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/host_kernels.h"
#include "library/fingerprint_library.h"

namespace tavrin::detail {

using Allocator = std::function<std::shared_ptr<std::int32_t[]>(std::size_t entries)>;

// How a library pair is compared: on bitmaps, pair by pair as defined, or not at all.
enum class Plan { kBitmap, kDefinition, kOutOfMemory };

struct ReferenceView {
  Plan plan = Plan::kDefinition;  // kBitmap: `refs` is filled in
  KernelRefs refs;                // `words` is null when only the bit-sliced copy was made
  std::int32_t count = 0;
  bool sorted = false;  // ascending magnitudes: what the pruned searches need
  // Set when the bit-sliced copy was made: the row lists, reference j's at
  // positions[position_start[j]] ..
  const std::uint64_t* position_start = nullptr;
  const std::uint16_t* positions = nullptr;
  // Owners of what was made; `library` keeps arrays used in place alive.
  FingerprintLibrary library;
  std::shared_ptr<std::int32_t[]> words, mag, sliced, slice_min_mag, start, pos;
};

struct CandidateView {
  const std::uint32_t* words = nullptr;  // nwords words of candidate i at words + i * stride
  std::size_t stride = 0;
  const std::int32_t* mag = nullptr;
  std::shared_ptr<std::int32_t[]> owned;  // converted rows (null when used in place)
};

// The reference view of `ref` (loaded and checked), bit-sliced by `slice` in slices of `width`
// when it is given (the bit-sliced kernels read only that form). Plan::kDefinition when the
// library breaks the format's promises; kOutOfMemory when an allocation failed.
ReferenceView MakeReferenceView(const FingerprintLibrary& ref, SliceFn slice, std::int32_t width,
                                int threads, const Allocator& allocate);

// The candidates of `cand` as bitmap rows of the reference view's word count (in place for the
// compressed format). kDefinition when a row breaks the format's promises (bits beyond the
// reference's words included); kOutOfMemory when an allocation failed.
Plan MakeCandidateView(const ReferenceView& ref, const FingerprintLibrary& cand, int threads,
                       const Allocator& allocate, CandidateView& view);

// Common counts as defined, for libraries that have no view: the sparse merge of reference j
// and candidate i, or the AND population count over the reference's words.
std::int32_t DefinedCommon(const FingerprintLibrary& ref, std::int32_t j,
                           const FingerprintLibrary& cand, std::int32_t i);

}  // namespace tavrin::detail
