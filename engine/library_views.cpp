#include "engine/library_views.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <vector>

#include "engine/sliced_search.h"
#include "engine/tanimoto.h"
#include "platform/parallel.h"

namespace tavrin::detail {

namespace {

constexpr int kBitmapWords = 32;  // candidate bitmap row: 31 words and one of padding

std::int32_t RoundUp(std::int32_t n, std::int32_t to) {
  return (n + to - 1) / to * to;
}

std::int32_t Slices(std::int32_t count, std::int32_t width) {
  return (count + width - 1) / width;
}

// Slices per piece of work when the threads slice the references: sorted references cost more
// towards the end (more bits to list), so equal halves would leave one thread waiting.
constexpr std::int32_t kSlicesPerChunk = 8;

// fn(first, last) over slices [0, nslices) in small chunks taken by the threads as they finish.
template <class Fn>
void ParallelSlices(std::int32_t nslices, int threads, Fn&& fn) {
  ParallelChunks(nslices, kSlicesPerChunk, threads, nullptr, fn);
}

// Sparse rows that are strictly ascending within 0..991 become bitmap words (word w at
// words[w * word_step]) with the same common count; false for any other content. Bits gather in
// a register until the word changes: or-ing each into memory would chain on the store.
bool SparseToWords(const std::int32_t* entries, std::size_t step, std::int32_t mag,
                   std::uint32_t* words, std::size_t word_step) {
  if (mag < 0) return false;
  std::int32_t last = -1;
  std::int32_t word = 0;
  std::uint32_t bits = 0;
  for (std::int32_t m = 0; m < mag; ++m) {
    const std::int32_t x = entries[static_cast<std::size_t>(m) * step];
    if (x <= last || x >= FP_BITS) return false;
    last = x;
    if (x / 32 != word) {
      words[static_cast<std::size_t>(word) * word_step] |= bits;
      word = x / 32;
      bits = 0;
    }
    bits |= std::uint32_t{1} << (x % 32);
  }
  words[static_cast<std::size_t>(word) * word_step] |= bits;
  return true;
}

// The bit-sliced copy of the references (one row of `width` bits per fingerprint bit and slice
// of `width`), the smallest magnitude of each slice, and the row lists placed by magnitude.
bool AllocateSliced(ReferenceView& view, const std::int32_t* mag, std::int32_t width,
                    const Allocator& allocate) {
  const std::int32_t nslices = Slices(view.count, width);
  const auto row_ints = static_cast<std::size_t>(width / 32);
  view.sliced = allocate(static_cast<std::size_t>(nslices) * kSliceRows * row_ints);
  view.slice_min_mag = allocate(static_cast<std::size_t>(nslices));
  view.start = allocate((static_cast<std::size_t>(view.count) + 1) * 2);
  if (!view.sliced || !view.slice_min_mag || !view.start) return false;
  auto* start = reinterpret_cast<std::uint64_t*>(view.start.get());
  PositionStarts(mag, view.count, start);
  view.pos = allocate((start[view.count] + 1) / 2 + 1);
  if (!view.pos) return false;
  view.refs.sliced = reinterpret_cast<const std::uint64_t*>(view.sliced.get());
  view.refs.slice_min_mag = view.slice_min_mag.get();
  view.refs.slice_refs = width;
  view.position_start = start;
  view.positions = reinterpret_cast<const std::uint16_t*>(view.pos.get());
  return true;
}

std::uint64_t* MutableStart(const ReferenceView& view) {
  return reinterpret_cast<std::uint64_t*>(view.start.get());
}
std::uint16_t* MutablePositions(const ReferenceView& view) {
  return reinterpret_cast<std::uint16_t*>(view.pos.get());
}

// With `slice`, the references go into the bit-sliced copy instead of a dimension-major bitmap.
Plan SparseReferences(const FingerprintLibrary& ref, SliceFn slice, std::int32_t width, int threads,
                      const Allocator& allocate, ReferenceView& view) {
  const std::int32_t stride = RoundUp(ref.nCount, kLaneAlign);
  if (slice != nullptr) {
    // Row lists are placed by magnitude: only lists that can be whole fingerprints.
    for (std::int32_t j = 0; j < ref.nCount; ++j) {
      if (ref.pMagArray[j] < 0 || ref.pMagArray[j] > FP_BITS) return Plan::kDefinition;
    }
    if (!AllocateSliced(view, ref.pMagArray.get(), width, allocate)) return Plan::kOutOfMemory;
  } else {
    view.words = allocate(static_cast<std::size_t>(stride) * FP_WORDS);
    if (!view.words) return Plan::kOutOfMemory;
  }
  view.mag = allocate(static_cast<std::size_t>(stride));
  if (!view.mag) return Plan::kOutOfMemory;
  auto* ref_bits = reinterpret_cast<std::uint32_t*>(view.words.get());
  std::atomic<bool> broken{false};
  const auto ref_step = static_cast<std::size_t>(ref.nPaddedCount);
  if (slice != nullptr) {
    // Slice by slice through a small dimension-major buffer, into the bit-sliced copy: the
    // only form the sliced kernel reads.
    auto* rows = reinterpret_cast<std::uint64_t*>(view.sliced.get());
    ParallelSlices(Slices(ref.nCount, width), threads, [&](std::int32_t first, std::int32_t last) {
      std::vector<std::uint32_t> buffer(static_cast<std::size_t>(FP_WORDS) * width + 16);
      // 64-byte aligned start for the slicer's vector loads.
      auto* words = reinterpret_cast<std::uint32_t*>(
          (reinterpret_cast<std::uintptr_t>(buffer.data()) + 63) / 64 * 64);
      for (std::int32_t t = first; t < last && !broken; ++t) {
        const std::int32_t begin = t * width;
        const std::int32_t count = std::min(ref.nCount - begin, width);
        std::fill_n(words, static_cast<std::size_t>(FP_WORDS) * width, 0u);
        std::int32_t max_mag = 0;
        std::int32_t previous[kWideSliceRefs];
        for (std::int32_t lane = 0; lane < count; ++lane) {
          const std::int32_t b = ref.pMagArray[begin + lane];
          view.mag[begin + lane] = b;
          max_mag = std::max(max_mag, b);
          previous[lane] = -1;
        }
        // Row by row: a sparse reference library is mostly padding, and its rows lie a whole
        // row of the library apart, so reading down each compound would miss the cache per entry.
        for (std::int32_t m = 0; m < max_mag && !broken; ++m) {
          const std::int32_t* entries =
              ref.pMatrix.get() + static_cast<std::size_t>(m) * ref_step + begin;
          for (std::int32_t lane = 0; lane < count; ++lane) {
            if (m >= ref.pMagArray[begin + lane]) continue;
            const std::int32_t x = entries[lane];
            if (x <= previous[lane] || x >= FP_BITS) {
              broken = true;
              break;
            }
            previous[lane] = x;
            words[(x / 32) * width + lane] |= std::uint32_t{1} << (x % 32);
          }
        }
        if (broken) break;
        const KernelRefs piece{words, static_cast<std::size_t>(width), view.mag.get() + begin,
                               FP_WORDS};
        slice(piece, count, 0, 1, width, rows + SliceBytes(width) / 8 * static_cast<std::size_t>(t),
              view.slice_min_mag.get() + t);
        FillPositions(words, static_cast<std::size_t>(width), FP_WORDS, 0, count,
                      MutableStart(view) + begin, MutablePositions(view));
      }
    });
  } else {
    ParallelRanges(ref.nCount, threads, [&](std::int32_t first, std::int32_t last) {
      for (std::int32_t j = first; j < last && !broken; ++j) {
        const std::int32_t b = ref.pMagArray[j];
        view.mag[j] = b;
        if (!SparseToWords(ref.pMatrix.get() + j, ref_step, b, ref_bits + j,
                           static_cast<std::size_t>(stride))) {
          broken = true;
        }
      }
    });
  }
  if (broken) return Plan::kDefinition;
  view.refs.words = ref_bits;
  view.refs.stride = static_cast<std::size_t>(stride);
  view.refs.mag = view.mag.get();
  view.refs.nwords = FP_WORDS;
  return Plan::kBitmap;
}

Plan CompressedReferences(const FingerprintLibrary& ref, SliceFn slice, std::int32_t width,
                          int threads, const Allocator& allocate, ReferenceView& view) {
  // The kernels read whole vectors of references and at most 31 words per compound.
  if (ref.nDim < 1 || ref.nDim > kMaxKernelWords || ref.nPaddedCount % kLaneAlign != 0) {
    return Plan::kDefinition;
  }
  const auto* ref_bits = reinterpret_cast<const std::uint32_t*>(ref.pMatrix.get());
  const auto stride = static_cast<std::size_t>(ref.nPaddedCount);
  // The exact integer ordering and the pruning bound hold when every magnitude is the number
  // of bits that take part.
  std::atomic<bool> miscounted{false};
  ParallelRanges(ref.nCount, threads, [&](std::int32_t first, std::int32_t last) {
    for (std::int32_t j = first; j < last && !miscounted; ++j) {
      if (CountBits(ref_bits + j, stride, ref.nDim) != ref.pMagArray[j]) miscounted = true;
    }
  });
  if (miscounted) return Plan::kDefinition;
  view.mag = allocate(stride);
  if (!view.mag) return Plan::kOutOfMemory;
  std::copy_n(ref.pMagArray.get(), ref.nCount, view.mag.get());
  view.refs.words = ref_bits;
  view.refs.stride = stride;
  view.refs.mag = view.mag.get();
  view.refs.nwords = ref.nDim;
  if (slice == nullptr) return Plan::kBitmap;
  if (!AllocateSliced(view, view.refs.mag, width, allocate)) return Plan::kOutOfMemory;
  auto* sliced = reinterpret_cast<std::uint64_t*>(view.sliced.get());
  ParallelSlices(Slices(view.count, width), threads, [&](std::int32_t first, std::int32_t last) {
    slice(view.refs, view.count, first, last, width, sliced, view.slice_min_mag.get());
    FillPositions(view.refs.words, view.refs.stride, view.refs.nwords, first * width,
                  std::min(view.count, last * width), MutableStart(view), MutablePositions(view));
  });
  return Plan::kBitmap;
}

}  // namespace

ReferenceView MakeReferenceView(const FingerprintLibrary& ref, SliceFn slice, std::int32_t width,
                                int threads, const Allocator& allocate) {
  ReferenceView view;
  view.count = ref.nCount;
  view.library = ref;
  view.plan = ref.nFormat == static_cast<std::int32_t>(SPA_MAGIC)
                  ? SparseReferences(ref, slice, width, threads, allocate, view)
                  : CompressedReferences(ref, slice, width, threads, allocate, view);
  if (view.plan != Plan::kBitmap) {
    // Nothing of a half-made view is kept.
    ReferenceView none;
    none.plan = view.plan;
    none.count = view.count;
    none.library = ref;
    return none;
  }
  view.sorted = std::is_sorted(ref.pMagArray.get(), ref.pMagArray.get() + ref.nCount);
  return view;
}

Plan MakeCandidateView(const ReferenceView& ref, const FingerprintLibrary& cand, int threads,
                       const Allocator& allocate, CandidateView& view) {
  view.mag = cand.pMagArray.get();
  if (cand.nFormat == static_cast<std::int32_t>(IFP_MAGIC)) {
    const auto* bits = reinterpret_cast<const std::uint32_t*>(cand.pMatrix.get());
    for (std::int32_t i = 0; i < cand.nCount; ++i) {
      const std::uint32_t* row = bits + static_cast<std::size_t>(i) * cand.nPaddedDim;
      if (CountBits(row, 1, ref.refs.nwords) != cand.pMagArray[i]) return Plan::kDefinition;
    }
    view.words = bits;
    view.stride = static_cast<std::size_t>(cand.nPaddedDim);
    return Plan::kBitmap;
  }
  view.owned = allocate(static_cast<std::size_t>(cand.nCount) * kBitmapWords);
  if (!view.owned) return Plan::kOutOfMemory;
  auto* bits = reinterpret_cast<std::uint32_t*>(view.owned.get());
  std::atomic<bool> broken{false};
  ParallelRanges(cand.nCount, threads, [&](std::int32_t first, std::int32_t last) {
    for (std::int32_t i = first; i < last && !broken; ++i) {
      if (!SparseToWords(cand.pMatrix.get() + static_cast<std::size_t>(i) * cand.nPaddedDim, 1,
                         cand.pMagArray[i], bits + static_cast<std::size_t>(i) * kBitmapWords, 1)) {
        broken = true;
      }
    }
  });
  if (broken) return Plan::kDefinition;
  view.words = bits;
  view.stride = kBitmapWords;
  return Plan::kBitmap;
}

std::int32_t DefinedCommon(const FingerprintLibrary& ref, std::int32_t j,
                           const FingerprintLibrary& cand, std::int32_t i) {
  const std::int32_t* q = cand.pMatrix.get() + static_cast<std::size_t>(i) * cand.nPaddedDim;
  const std::int32_t* col = ref.pMatrix.get() + j;
  if (ref.nFormat == static_cast<std::int32_t>(SPA_MAGIC)) {
    return SparseCommon(q, cand.pMagArray[i], col, ref.nPaddedCount, ref.pMagArray[j]);
  }
  std::int32_t c = 0;
  for (std::int32_t w = 0; w < ref.nDim; ++w) {
    c += std::popcount(
        static_cast<std::uint32_t>(q[w] & col[static_cast<std::size_t>(w) * ref.nPaddedCount]));
  }
  return c;
}

}  // namespace tavrin::detail
