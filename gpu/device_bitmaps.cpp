#include "gpu/device_bitmaps.h"

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "library/library_format.h"
#include "platform/parallel.h"

namespace tavrin::gpu {

namespace {

// Candidate bitmap rows: 31 words and one of padding.
constexpr int kCandidateRow = 32;

// The positions of one sparse compound (`mag` entries, `step` apart) into its words (word w
// at words[w * word_step]); false when they are not strictly ascending within 0..991.
bool PositionsToWords(const std::int32_t* positions, std::size_t step, std::int32_t mag,
                      std::uint32_t* words, std::size_t word_step) {
  std::int32_t last = -1;
  for (std::int32_t m = 0; m < mag; ++m) {
    const std::int32_t x = positions[static_cast<std::size_t>(m) * step];
    if (x <= last || x >= FP_BITS) return false;
    last = x;
    words[static_cast<std::size_t>(x / 32) * word_step] |= std::uint32_t{1} << (x % 32);
  }
  return true;
}

int BitCount(const std::int32_t* words, std::size_t step, int count) {
  int bits = 0;
  for (int w = 0; w < count; ++w)
    bits += std::popcount(static_cast<std::uint32_t>(words[static_cast<std::size_t>(w) * step]));
  return bits;
}

// Runs check(k) for k in [0, n) on `threads` threads; false when any returns false.
template <class Fn>
bool AllHold(std::int32_t n, int threads, Fn&& check) {
  std::atomic<bool> ok{true};
  ParallelRanges(n, threads, [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t k = first; k < last && ok.load(std::memory_order_relaxed); ++k)
      if (!check(static_cast<std::int32_t>(k))) ok = false;
  });
  return ok;
}

DeviceBitmaps Bitmaps(std::int32_t count, const std::uint32_t* matrix, std::int64_t stride,
                      const FingerprintLibrary& lib, std::shared_ptr<const void> owner,
                      int words = FP_WORDS) {
  DeviceBitmaps bitmaps;
  bitmaps.count = count;
  bitmaps.matrix = matrix;
  bitmaps.stride = stride;
  bitmaps.words = words;
  bitmaps.mags = lib.pMagArray.get();
  bitmaps.owner = std::move(owner);
  return bitmaps;
}

std::optional<BitmapPair> SparseBitmaps(const FingerprintLibrary& ref,
                                        const FingerprintLibrary& cand, int threads) {
  const auto ref_count = static_cast<std::size_t>(ref.nCount);
  const auto cand_count = static_cast<std::size_t>(cand.nCount);
  auto ref_words = std::make_shared<std::vector<std::uint32_t>>(ref_count * FP_WORDS);
  auto cand_words = std::make_shared<std::vector<std::uint32_t>>(cand_count * kCandidateRow);
  const auto ref_step = static_cast<std::size_t>(ref.nPaddedCount);
  // A magnitude beyond the row would read past it; the promise then is broken anyway.
  const bool ok =
      AllHold(ref.nCount, threads,
              [&](std::int32_t j) {
                const std::int32_t b = ref.pMagArray[j];
                return b >= 0 && b <= ref.nDim &&
                       PositionsToWords(ref.pMatrix.get() + j, ref_step, b, ref_words->data() + j,
                                        ref_count);
              }) &&
      AllHold(cand.nCount, threads, [&](std::int32_t i) {
        const std::int32_t a = cand.pMagArray[i];
        return a >= 0 && a <= cand.nDim &&
               PositionsToWords(
                   cand.pMatrix.get() + static_cast<std::size_t>(i) * cand.nPaddedDim, 1, a,
                   cand_words->data() + static_cast<std::size_t>(i) * kCandidateRow, 1);
      });
  if (!ok) return std::nullopt;
  BitmapPair pair;
  pair.reference =
      Bitmaps(ref.nCount, ref_words->data(), static_cast<std::int64_t>(ref_count), ref, ref_words);
  pair.candidate = Bitmaps(cand.nCount, cand_words->data(), kCandidateRow, cand, cand_words);
  return pair;
}

std::optional<BitmapPair> CompressedBitmaps(const FingerprintLibrary& ref,
                                            const FingerprintLibrary& cand, int threads) {
  // The comparison reads the reference's words of each compound.
  const int words = ref.nDim;
  if (words > FP_WORDS || (cand.nCount > 0 && words > cand.nPaddedDim)) return std::nullopt;
  const auto ref_step = static_cast<std::size_t>(ref.nPaddedCount);
  const bool ok =
      AllHold(ref.nCount, threads,
              [&](std::int32_t j) {
                return BitCount(ref.pMatrix.get() + j, ref_step, words) == ref.pMagArray[j];
              }) &&
      AllHold(cand.nCount, threads, [&](std::int32_t i) {
        return BitCount(cand.pMatrix.get() + static_cast<std::size_t>(i) * cand.nPaddedDim, 1,
                        words) == cand.pMagArray[i];
      });
  if (!ok) return std::nullopt;
  BitmapPair pair;
  pair.reference = Bitmaps(ref.nCount, reinterpret_cast<const std::uint32_t*>(ref.pMatrix.get()),
                           ref.nPaddedCount, ref, ref.pMatrix, words);
  pair.candidate = Bitmaps(cand.nCount, reinterpret_cast<const std::uint32_t*>(cand.pMatrix.get()),
                           cand.nPaddedDim, cand, cand.pMatrix, words);
  return pair;
}

}  // namespace

std::optional<BitmapPair> MakeDeviceBitmaps(const FingerprintLibrary& reference,
                                            const FingerprintLibrary& candidate, int threads,
                                            std::string* why) {
  const bool sparse = reference.nFormat == static_cast<std::int32_t>(SPA_MAGIC);
  std::optional<BitmapPair> pair = sparse ? SparseBitmaps(reference, candidate, threads)
                                          : CompressedBitmaps(reference, candidate, threads);
  if (!pair && why != nullptr)
    *why = sparse ? "sparse positions out of order or outside 0..991, or magnitudes that are not "
                    "their position counts"
                  : "more than 31 words per compound, or magnitudes that are not their bit counts";
  return pair;
}

}  // namespace tavrin::gpu
