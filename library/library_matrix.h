// The entries of a library's Matrix, made from packed fingerprints (bit k of a compound at
// value 2^(k % 32) of word k / 32) in either format:
//   .ifp (IFP_MAGIC): 31 entries per compound, entry w being word w;
//   .spa (SPA_MAGIC): nDim entries per compound, entry s being the number (0..991) of its s-th
//        set bit in ascending order, 0 from its magnitude on; nDim is at least every magnitude.
// A file holds the rows back to back; a library in memory spaces them further apart (its
// zero padding). Both are made here, with the distance from one row to the next (`stride`) as
// a parameter, so the file writer and the in-memory builder lay entries out by one rule.
//
// words_of(j) returns the 31 words of compound j; mags[j] is its magnitude.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "library/library_format.h"

namespace tavrin {

// Compound-major rows (a candidate library) of compounds [first, last), `dim` entries each,
// compound `first`'s row at `out` and each next one `stride` entries on. Entries of a row
// past `dim` are not touched.
template <class WordsOf>
void EncodeCompoundRows(std::uint32_t magic, WordsOf words_of, std::size_t first, std::size_t last,
                        std::size_t dim, std::int32_t* out, std::size_t stride) {
  for (std::size_t j = first; j < last; ++j) {
    const std::uint32_t* words = words_of(j);
    std::int32_t* row = out + (j - first) * stride;
    if (magic == IFP_MAGIC) {
      std::memcpy(row, words, FP_WORDS * sizeof(std::uint32_t));
      continue;
    }
    std::size_t s = 0;
    for (int w = 0; w < FP_WORDS; ++w) {
      for (std::uint32_t bits = words[w]; bits != 0; bits &= bits - 1) {
        row[s++] = w * 32 + std::countr_zero(bits);
      }
    }
    std::fill(row + s, row + dim, 0);
  }
}

// Dimension-major rows (a reference library): row s holds entry s of every compound, so the
// rows can be made a band at a time with little memory. Bands must come in order, each
// starting where the previous one ended: a .spa compound's next set bit is looked for where
// the last band left off.
class DimensionRowEncoder {
 public:
  // `count` compounds with magnitudes mags[0..count), which must outlive the encoder. Throws
  // std::bad_alloc (a .spa encoder keeps 5 bytes per compound).
  template <class WordsOf>
  DimensionRowEncoder(std::uint32_t magic, std::size_t count, const std::int32_t* mags,
                      WordsOf words_of)
      : m_sparse(magic == SPA_MAGIC),
        m_count(count),
        m_mags(mags),
        m_ascending(std::is_sorted(mags, mags + count)) {
    if (!m_sparse) return;
    m_word.assign(count, 0);
    m_rest.resize(count);
    for (std::size_t j = 0; j < count; ++j) m_rest[j] = words_of(j)[0];
  }

  // Rows [r0, r1), row r0 at `out` and each next one `stride` entries on; entries past
  // `count` in a row are not touched.
  template <class WordsOf>
  void Rows(WordsOf words_of, std::size_t r0, std::size_t r1, std::int32_t* out,
            std::size_t stride) {
    if (!m_sparse) {
      for (std::size_t j = 0; j < m_count; ++j) {
        const std::uint32_t* words = words_of(j);
        for (std::size_t r = r0; r < r1; ++r) {
          out[(r - r0) * stride + j] = static_cast<std::int32_t>(words[r]);
        }
      }
      return;
    }
    for (std::size_t r = r0; r < r1; ++r) std::fill_n(out + (r - r0) * stride, m_count, 0);
    // In library order the compounds that have an entry r0 are a suffix.
    const std::size_t first =
        m_ascending ? static_cast<std::size_t>(std::upper_bound(m_mags, m_mags + m_count,
                                                                static_cast<std::int32_t>(r0)) -
                                               m_mags)
                    : 0;
    for (std::size_t j = first; j < m_count; ++j) {
      const std::size_t end = std::min(r1, static_cast<std::size_t>(std::max(m_mags[j], 0)));
      if (end <= r0) continue;
      const std::uint32_t* words = words_of(j);
      std::uint32_t word = m_word[j];
      std::uint32_t rest = m_rest[j];
      for (std::size_t r = r0; r < end; ++r) {
        while (rest == 0) rest = words[++word];  // r < magnitude: a set bit remains
        out[(r - r0) * stride + j] = static_cast<std::int32_t>(word * 32) + std::countr_zero(rest);
        rest &= rest - 1;
      }
      m_word[j] = static_cast<std::uint8_t>(word);
      m_rest[j] = rest;
    }
  }

 private:
  bool m_sparse;
  std::size_t m_count;
  const std::int32_t* m_mags;
  bool m_ascending;
  std::vector<std::uint8_t> m_word;   // .spa: word of each compound's next set bit
  std::vector<std::uint32_t> m_rest;  // .spa: bits of that word not yet emitted
};

}  // namespace tavrin
